// Synced data survives a power cut during later writes elsewhere and over it.
//
// The writes of a sync phase (the first 512 sectors whole, then rewrites inside them) are
// flushed as the front end's sync does; later writes run until the cut. Afterwards every synced
// sector holds its synced data, or the data of a later write to it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "ftl/ftl.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "nand/nand_api.h"
#include "nand_faults.h"
#include "torture/shadow.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};
constexpr uint32_t kSynced = 512; // sectors of the sync phase

struct Write {
    uint32_t lba, n, g; // g: the generation, unique per write
};

struct Workload {
    std::vector<Write> before; // the sync phase
    std::vector<Write> after;  // the writes cut by the power loss
};

// The sync phase drawn from rng, then `later` writes of 1 to 32 sectors in sectors 256 .. 1023.
Workload RandomWorkload(std::mt19937& rng, int later)
{
    Workload w;
    uint32_t g = 1;
    for (uint32_t lba = 0; lba < kSynced;) {
        uint32_t n = 1 + rng() % 64;
        if (lba + n > kSynced)
            n = kSynced - lba;
        w.before.push_back({lba, n, g++});
        lba += n;
    }
    for (int i = 0; i < 60; i++) {
        uint32_t n = 1 + rng() % 24, lba = rng() % (kSynced - n);
        w.before.push_back({lba, n, g++});
    }
    for (int i = 0; i < later; i++) {
        uint32_t n = 1 + rng() % 32, lba = 256 + rng() % (768 - n);
        w.after.push_back({lba, n, g++});
    }
    return w;
}

// The first logical block written whole, synced, then written whole again and again: each
// rewrite fills an exchange block to its last page.
Workload WholeBlockWorkload()
{
    Workload w;
    w.before.push_back({0, kSynced, 1});
    for (uint32_t g = 2; g < 12; g++)
        w.after.push_back({0, kSynced, g});
    return w;
}

void Flush()
{
    FtlDelayWriteCacheEn(0);
    FtlDelayWriteCacheEn(1);
}

// The durability contract over the synced sectors: what each held when the sync completed, and
// the generations later writes, acknowledged or cut, may have left instead.
cxboard::torture::Shadow Expected(const Workload& w)
{
    cxboard::torture::Shadow shadow;
    shadow.start(kSynced, 0);
    for (uint32_t lba = 0; lba < kSynced; lba++)
        shadow.record_initial(lba, {});
    for (const Write& x : w.before) {
        shadow.write_sent(x.g, x.lba, x.n, false);
        shadow.write_acked(x.g, x.lba, x.n, false);
    }
    shadow.sync_completed();
    for (const Write& x : w.after)
        if (x.lba < kSynced)
            shadow.write_sent(x.g, x.lba, std::min(x.n, kSynced - x.lba), false);
    shadow.power_cut();
    return shadow;
}

// "lba 12 gen 3", or "no written pattern".
std::string Described(const std::optional<PatternTag>& tag)
{
    if (!tag)
        return "no written pattern";
    return "lba " + std::to_string(tag->lba) + " gen " + std::to_string(tag->generation);
}

// A block the start-up queued as free although a logical block, an open exchange, a cache block
// or a journal still uses it: its next allocation erases what it holds. Empty when none.
std::string LiveBlockInFreeQueue()
{
    const FtlInfo& f = gFtlInfo;
    for (uint32_t i = 0; i < f.freeCount; i++) {
        const uint16_t q = f.freeQueue[(f.freeHead + i) % FTL_FREE_QUEUE];
        const std::string free = "free block " + std::to_string(q);
        for (uint32_t lb = 0; lb < f.totalLogicBlk; lb++)
            if (GetRemapBlk(static_cast<uint16_t>(lb), 0) == q)
                return free + " is mapped to logical block " + std::to_string(lb);
        for (const ExchBlkInfo& x : f.exchBlk)
            if (x.inUse && (x.srcStart / f.secPerBlk == q || (x.endPos - 1) / f.secPerBlk == q))
                return free + " belongs to an open exchange";
        for (uint16_t c : f.cacheBlk)
            if (c == q)
                return free + " is a cache block";
        if (q == f.exchJournalBlk || q == f.journalBlk)
            return free + " is a journal block";
    }
    return {};
}

// Writes the sync phase, flushes, arms the cut and writes on until it lands; then checks every
// synced sector in the next boot. Returns the first violation, empty when none.
std::string CutAndCheck(const Workload& w, const std::function<void(cx::hw::NandFaults&)>& arm)
{
    FtlImage image(kSlc);
    if (!image.ok())
        return "image: " + image.error();
    BootResult a = Boot(image, [&](BootContext& ctx) {
        for (const Write& x : w.before)
            FtlWrite(0, x.lba, x.n, Pattern(x.lba, x.n, x.g).data());
        Flush();
        arm(ctx.system().faults());
        for (const Write& x : w.after) {
            FtlWrite(0, x.lba, x.n, Pattern(x.lba, x.n, x.g).data());
            if (x.g % 3 == 0) // the write-back thread's flush when its queue runs empty
                Flush();
        }
        ctx.Fail("the writes ended before the cut");
    });
    if (a.exitCode != cx::hw::kPowerLossExitCode)
        return "first boot: " + a.failure;
    cxboard::torture::Shadow e = Expected(w);
    BootResult b = Boot(image, [&](BootContext& ctx) {
        const std::string live = LiveBlockInFreeQueue();
        if (!live.empty())
            ctx.Fail(live);
        std::vector<uint8_t> buf(512);
        for (uint32_t lba = 0; lba < kSynced; lba++) {
            FtlRead(0, lba, 1, buf.data());
            std::string why;
            if (e.check_after_boot(lba, IdentifyPattern(lba, buf.data()), why)
                != cxboard::torture::Verdict::ok) {
                ctx.Fail("LBA " + std::to_string(lba) + " holds "
                    + Described(ReadPattern(buf.data())) + ": " + why);
                return;
            }
        }
    });
    return b.ok() ? std::string() : b.failure;
}

TEST(FtlSyncCut, SyncedSectorsSurviveACutDuringLaterWrites)
{
    const int seeds = getenv("CX_FTL_SYNC_SEEDS") ? atoi(getenv("CX_FTL_SYNC_SEEDS")) : 6;
    for (int seed = 1; seed <= seeds; seed++) {
        FtlImage image(kSlc);
        ASSERT_TRUE(image.ok()) << image.error();
        std::mt19937 rng(seed);
        const Workload w = RandomWorkload(rng, 1500);
        // The contract right after the sync, and after a cut during the later writes (which may
        // also end before the cut: a power loss after the last of them).
        const cxboard::torture::Shadow synced = Expected({w.before, {}});
        const cxboard::torture::Shadow cut = Expected(w);
        const uint64_t at = 1 + rng() % 3000;
        // Checks every synced sector against the contract; "" when all keep it.
        auto check = [](cxboard::torture::Shadow shadow) -> std::string {
            std::vector<uint8_t> buf(512);
            for (uint32_t lba = 0; lba < kSynced; lba++) {
                FtlRead(0, lba, 1, buf.data());
                std::string why;
                if (shadow.check_after_boot(lba, IdentifyPattern(lba, buf.data()), why)
                    != cxboard::torture::Verdict::ok)
                    return "LBA " + std::to_string(lba) + " holds "
                        + Described(ReadPattern(buf.data())) + ": " + why;
            }
            return {};
        };
        BootResult a = Boot(image, [&](BootContext& ctx) {
            for (const Write& x : w.before)
                FtlWrite(0, x.lba, x.n, Pattern(x.lba, x.n, x.g).data());
            Flush();
            if (const std::string bad = check(synced); !bad.empty())
                ctx.Fail("read-back after the sync: " + bad);
            ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program_or_erase, at);
            for (const Write& x : w.after) {
                FtlWrite(0, x.lba, x.n, Pattern(x.lba, x.n, x.g).data());
                if (x.g % 3 == 0) // the write-back thread's flush when its queue runs empty
                    Flush();
            }
        });
        ASSERT_TRUE(a.failure.empty()) << a.failure;
        BootResult b = Boot(image, [&](BootContext& ctx) {
            if (const std::string bad = check(cut); !bad.empty())
                ctx.Fail(
                    "seed " + std::to_string(seed) + " cut " + std::to_string(at) + ": " + bad);
        });
        ASSERT_TRUE(b.ok()) << b.failure;
    }
}

// A program's status is checked at the next flash operation. The flush of a sync must not leave
// the last one unchecked: when it failed, the block replacement must repair it before the sync
// returns, from data still at hand. Here every program of the current cache block fails from the
// sync on, so the held-back page logged by the flush fails, and the power goes right after.
TEST(FtlSyncCut, AFailedLastProgramOfASyncIsRepairedBeforeItReturns)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult a = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        FtlWrite(0, 1000, 3, Pattern(1000, 3, 1).data());
        Flush();                                          // the ring now has a current block
        FtlWrite(0, 2000, 3, Pattern(2000, 3, 2).data()); // held back
        const u32 cur = f.cacheBlk[f.curBlkAddr];
        FailBlockPrograms(ctx, cur);
        Flush();
    });
    ASSERT_TRUE(a.ok()) << a.failure;
    BootResult b = Boot(image, [&](BootContext& ctx) {
        std::vector<uint8_t> buf(3 * 512);
        FtlRead(0, 1000, 3, buf.data());
        if (buf != Pattern(1000, 3, 1))
            ctx.Fail("the first synced write");
        FtlRead(0, 2000, 3, buf.data());
        if (buf != Pattern(2000, 3, 2))
            ctx.Fail("the write whose page the sync logged");
    });
    EXPECT_TRUE(b.ok()) << b.failure;
}

// On this chip a logical page (8 sectors) is two 2 KiB physical pages, programmed one after the
// other. A power cut between the two, as a kill of the board leaves it, writes the first half of
// the page (its first spare words, which name its kind, block and age) and leaves the second
// half erased. Such a page must count as never written wherever the start-up rebuilds state from
// the flash. Each row cuts the power just before the nth program or erase after the sync, which
// lands on the second half of a page of the kind the row names.
struct TornCase {
    const char* name;
    int seed; // 0: the whole-block workload
    std::vector<uint64_t> cuts;
};

void PrintTo(const TornCase& c, std::ostream* os) { *os << c.name; }

class FtlTornPage : public ::testing::TestWithParam<TornCase> { };

TEST_P(FtlTornPage, SyncedSectorsSurviveAPageCutBetweenItsPhysicalPages)
{
    const TornCase& c = GetParam();
    std::mt19937 rng(c.seed);
    const Workload w = c.seed == 0 ? WholeBlockWorkload() : RandomWorkload(rng, 3000);
    for (uint64_t cut : c.cuts) {
        const std::string failure = CutAndCheck(w, [cut](cx::hw::NandFaults& faults) {
            faults.schedule_power_cut({cx::hw::PowerLossOn::program_or_erase, cut, 0.0});
        });
        EXPECT_TRUE(failure.empty()) << "cut " << cut << ": " << failure;
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, FtlTornPage,
    ::testing::Values(
        // A cache page (or tombstone) read back with its mask words erased: no copy, so no mask
        // of erased sectors is laid over the synced data.
        TornCase{"cache_page", 1, {4, 8}},
        // A page of a reopened exchange whose page index reads erased: no logical page, so it is
        // not taken for the block's last one, whose synced data stays.
        TornCase{"exchange_page", 1, {2, 6}},
        // The first page of a fresh exchange block: the block does not claim its logical block
        // with the larger age, so it is never mapped without its source.
        TornCase{"exchange_first_page", 2, {688}},
        // The last page of a full exchange block: the block does not count as complete, so its
        // source, the only copy of that page's synced data, is kept.
        TornCase{"exchange_last_page", 0, {130}}),
    [](const ::testing::TestParamInfo<TornCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace ftltest
