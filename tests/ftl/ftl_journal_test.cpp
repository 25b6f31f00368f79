// Power-loss recovery: exchanges cut while open are reopened from the spare words of their pages
// (in order, and out of order in page-remap mode), a merge of a page-remapped exchange cut at any
// of its programs is redone from the exchange journal, and a pending block copy of the copy
// journal is repeated by the next start-up over exactly the pages it covered.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_journal.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_scan.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "ftl_script.h"
#include "kernel_control.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kProfile{"samsung-k9f1g08-f1-small", 4};

// Pages (first logical page, count) written to logical block kBlock in one write each.
struct PageRun {
    uint32_t page, pages;
};
constexpr uint32_t kBlock = 6;

std::vector<Step> StepsOf(const Geometry& g, const std::vector<PageRun>& runs)
{
    std::vector<Step> steps;
    for (const PageRun& r : runs)
        steps.push_back({kBlock * g.spb + r.page * g.spp, r.pages * g.spp});
    return steps;
}

// Empties the free queue and returns up to three blocks of the erase count most free blocks
// share, in ascending order (run in a boot): queued again, they are handed out in that order.
std::vector<u16> ThreeOfOneEraseCount()
{
    std::map<u16, std::vector<u16>> byCount;
    for (u16 b; (b = QueueOut()) != 0;)
        byCount[FtlEcOf(b)].push_back(b);
    auto largest = std::max_element(byCount.begin(), byCount.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    std::vector<u16> kept = largest->second;
    std::sort(kept.begin(), kept.end());
    kept.resize(std::min<size_t>(kept.size(), 3));
    return kept;
}

// Forty rewrites of two pages inside kBlock, up to the one that merges its page-remapped
// exchange (the step with by far the most programs).
std::vector<Step> RewritesUpToAMerge(const Geometry& g)
{
    std::vector<PageRun> runs;
    for (uint32_t i = 0; i < 40; i++)
        runs.push_back({(i * 5) % 9, 2});
    return StepsOf(g, runs);
}

struct ReopenCase {
    const char* name;
    std::vector<PageRun> runs;
    uint32_t writePage; // next page of the reopened exchange (behind the filler of its first
                        // erased page, which a cut may have left unfit for a program)
    uint32_t pageRemap; // its mode (page remap: the filler holds none of the block's pages)
    std::map<uint32_t, uint32_t> pageMap; // logical page -> page in the exchange block
};
void PrintTo(const ReopenCase& c, std::ostream* os) { *os << c.name; }

class ReopenedExchange : public ::testing::TestWithParam<ReopenCase> { };

TEST_P(ReopenedExchange, CarriesOnWhereThePowerLossLeftIt)
{
    const ReopenCase& c = GetParam();
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const std::vector<Step> steps = StepsOf(g, c.runs);
    BootResult first = Boot(image, [&](BootContext& ctx) { RunSteps(ctx, steps); });
    ASSERT_TRUE(first.ok()) << first.failure;

    BootResult second = Boot(image, [&](BootContext& ctx) {
        for (const ExchBlkInfo& e : gFtlInfo.exchBlk) {
            if (e.inUse != 1 || e.logicBlk != kBlock)
                continue;
            ctx.Put("found", 1);
            ctx.Put("writePage", (e.writePos % g.spb) / g.spp);
            ctx.Put("pageRemap", e.pageRemap);
            for (uint32_t p = 0; p < g.spb / g.spp; p++)
                ctx.Put("map" + std::to_string(p), ExchPageMap(&e)[p]);
        }
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
        // The reopened exchange takes the next page as if nothing had happened.
        const Step next{kBlock * g.spb + 7 * g.spp, 2 * g.spp};
        FtlWrite(0, next.lba, next.n, Pattern(next.lba, next.n, 50).data());
        std::vector<uint8_t> buf(next.n * 512);
        FtlRead(0, next.lba, next.n, buf.data());
        if (buf != Pattern(next.lba, next.n, 50))
            ctx.Fail("a write after the recovery reads back");
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    ASSERT_EQ(second.Value("found"), 1u) << "the exchange is open again";
    EXPECT_EQ(second.Value("writePage"), c.writePage);
    EXPECT_EQ(second.Value("pageRemap"), c.pageRemap);
    for (uint32_t p = 0; p < g.spb / g.spp; p++) {
        auto it = c.pageMap.find(p);
        EXPECT_EQ(
            second.Value("map" + std::to_string(p)), it == c.pageMap.end() ? 0xFFFFu : it->second)
            << "logical page " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReopenedExchange,
    ::testing::Values(
        ReopenCase{"FivePagesInOrder", {{0, 5}}, 6, 1, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        ReopenCase{"OutOfOrder", {{3, 2}, {1, 2}}, 5, 1, {{3, 0}, {4, 1}, {1, 2}, {2, 3}}}),
    [](const ::testing::TestParamInfo<ReopenCase>& info) { return std::string(info.param.name); });

// Rewrites inside one logical block until its page-remapped exchange is full and merged; the
// merge is cut at its journal records, its first, middle and last target pages.
TEST(ExchangeMerge, ACutMergeIsRedoneFromTheJournal)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const std::vector<Step> steps = RewritesUpToAMerge(g);
    // The merge is the step with by far the most programs.
    const auto [at, most] = BusiestStepOf(kProfile, steps, cx::hw::PowerLossOn::program);
    ASSERT_GT(most, g.spb / g.spp) << "a merge copies a whole block";
    for (uint64_t k : {uint64_t(1), uint64_t(2), uint64_t(3), most / 2, most - 2, most - 1, most})
        EXPECT_TRUE(CutAndCheck(kProfile, steps, at, k, cx::hw::PowerLossOn::program))
            << "cut at program " << k << " of " << most;
}

// The 33rd logical block closes the least recently used exchange, which copies the rest of its
// source behind its five pages; a cut in the middle of that copy reopens the exchange from the
// pages on the flash, the copied ones included, and every sector reads back.
TEST(ExchangeClose, ACutCopyOfTheSourceRestIsReopenedPageByPage)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<Step> steps{{kBlock * g.spb, 5 * g.spp}};
    for (uint32_t lb = 20; lb < 52; lb++)
        steps.push_back({lb * g.spb, 2 * g.spp});
    const size_t at = steps.size() - 1; // the 33rd block: closes kBlock's exchange
    const uint64_t ops
        = OperationsOfSteps(kProfile, steps, at, at + 1, cx::hw::PowerLossOn::program);
    ASSERT_GT(ops, g.spb / g.spp / 2) << "the close copies the rest of the source";
    for (uint64_t k : {uint64_t(2), ops / 3, ops / 2, ops - 3})
        EXPECT_TRUE(CutAndCheck(kProfile, steps, at, k, cx::hw::PowerLossOn::program))
            << "cut at program " << k << " of " << ops;
}

// On a large-page MLC chip with two planes, a batch of whole pages runs through cache programs:
// a cut at the confirm of one page catches the page before it early in its program, so that it
// reads erased and clean, followed by a page that cannot be read. The reopened exchange (page
// remapped: its first page holds logical page 8) names its logical block by the pages that hold
// data, the erased one holds none, and every acknowledged sector reads back after the merge.
TEST(ExchangeReopen, AnErasedPageBeforeAnUnreadableOneNamesNoLogicalPage)
{
    const Profile mlc{"samsung-k9gbg08-d7-small", 4};
    auto&& [image, g] = ScriptImage(mlc);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t lb = 3;
    const std::vector<Step> steps{
        {lb * g.spb + 8 * g.spp, 4 * g.spp}, {lb * g.spb + 12 * g.spp, 6 * g.spp}};
    const uint64_t ops = OperationsOfSteps(mlc, steps, 1, 2, cx::hw::PowerLossOn::program);
    ASSERT_GE(ops, 12u) << "six two-plane pages";
    for (uint64_t k = 1; k <= 8; k++)
        EXPECT_TRUE(CutAndCheck(mlc, steps, 1, k, cx::hw::PowerLossOn::program))
            << "cut at program " << k << " of " << ops;
}

// On a chip whose FTL page is two physical pages of 16 sectors each, the only page of an open
// exchange reads whole in its first physical page (the full scan reads the block's kind, logical
// block and age there) and cannot be read in its second (a kill in the middle of the page's
// program leaves it so). The start-up reopens the exchange for that logical block and merges it.
// The exchange record, empty at a start-up, names no logical block, so the logical block is the
// one the scan gave the exchange block: taken from the record, logical block 0 would get the
// merge and lose its own data and block, and the exchange block would stay mapped and queued.
TEST(ExchangeReopen, AFirstPageUnreadableInItsSecondHalfIsMergedForItsOwnLogicalBlock)
{
    const Profile profile{"samsung-k9gbg08-d7-small", 4};
    auto&& [image, g] = ScriptImage(profile);
    ASSERT_TRUE(Ready(image, g));
    const std::vector<Step> steps{{0, g.spb}, {3 * g.spb, g.spp}};
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps);
        for (const ExchBlkInfo& e : gFtlInfo.exchBlk)
            if (e.inUse == 1 && e.logicBlk == 3)
                ctx.Put("exchange", (e.endPos - g.spb) / g.spb);
        ctx.Put("perFtlBlock", g.spb / gFlashInfo.secPerPhyBlock);
        // The power goes.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    ASSERT_NE(first.Value("exchange"), 0u) << "logical block 3 has an open exchange";
    ASSERT_EQ(first.Value("perFtlBlock"), 2u) << "an FTL page of two physical pages";
    BootOptions options;
    options.beforeStartUp = [&](cx::hw::NandSystem& system) {
        const uint32_t plane1 = uint32_t(first.Value("exchange")) * 2 + 1;
        const std::string err = system.faults().add_bit_flips({0, plane1, 0, 0, 1024, 300});
        ASSERT_TRUE(err.empty()) << err;
    };
    BootResult second = Boot(image, options, [&](BootContext& ctx) {
        // Its first page is lost with the damage: logical block 3 reads old or new.
        CheckSectors(ctx, AllowedAfter(steps, 1, true));
    });
    EXPECT_EQ(second.initResult, 0);
    EXPECT_TRUE(second.ok()) << second.failure;
}

// A cut early in the program of an exchange's next page leaves it reading erased, but a second
// program of it before an erase would come back unreadable: the reopened exchange writes its
// next page behind it, and the page written after the recovery and a clean close reads back.
TEST(ExchangeReopen, APageTheCutStoppedEarlyIsNotProgrammedAgain)
{
    const Profile mlc{"samsung-k9gbg08-d7-small", 4};
    for (double fraction : {0.2, 0.25}) {
        auto&& [image, g] = ScriptImage(mlc);
        ASSERT_TRUE(Ready(image, g));
        const uint32_t base = 3 * g.spb, page4 = base + 4 * g.spp;
        BootResult first = Boot(image, [&](BootContext& ctx) {
            FtlDelayWriteCacheEn(0);
            FtlWrite(0, base, 4 * g.spp, Pattern(base, 4 * g.spp, 1).data());
            cx::hw::PowerCutPlan plan;
            plan.on = cx::hw::PowerLossOn::program;
            plan.busy_fraction = fraction;
            ctx.system().faults().schedule_power_cut(plan);
            FtlWrite(0, page4, g.spp, Pattern(page4, g.spp, 2).data());
            FlashWaitBusy(0, nullptr);
        });
        ASSERT_EQ(first.exitCode, cx::hw::kPowerLossExitCode) << first.failure;
        std::vector<uint8_t> want = Pattern(base, 4 * g.spp, 1);
        const std::vector<uint8_t> later = Pattern(page4, 2 * g.spp, 3);
        want.insert(want.end(), later.begin(), later.end());
        BootResult second = Boot(image, [&](BootContext&) {
            FtlDelayWriteCacheEn(0);
            FtlWrite(0, page4, 2 * g.spp, later.data());
            FtlClose();
        });
        ASSERT_TRUE(second.ok()) << second.failure;
        BootResult third = Boot(image, [&](BootContext& ctx) {
            std::vector<uint8_t> buf(want.size());
            if (FtlRead(0, base, 6 * g.spp, buf.data()) != 0)
                ctx.Fail("FtlRead failed");
            else if (buf != want)
                ctx.Fail("sector " + std::to_string(base + FirstDifference(buf, want)));
        });
        EXPECT_TRUE(third.ok()) << "cut at " << fraction << " of the program: " << third.failure;
    }
}

// Exchanges with one erased page left (which the filler takes) are merged by the start-up that
// reopens them, after it has redone a merge the power loss cut. The redone merge gives its
// exchange and source to the free queue, and the reopened merges take their targets from it: no
// target may be queued as free again once the recovery is done, or the next block handed out
// would overwrite an acknowledged logical block.
TEST(ExchangeReopen, AMergeAtStartUpKeepsItsTargetOutOfTheFreeQueue)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t pages = g.spb / g.spp;
    // Rewrites inside kBlock up to the one that merges its page-remapped exchange.
    std::vector<Step> steps;
    for (uint32_t i = 0; i < 40; i++)
        steps.push_back({kBlock * g.spb + ((i * 5) % 9) * g.spp, 2 * g.spp});
    const size_t merge = BusiestStepOf(kProfile, steps, cx::hw::PowerLossOn::program).at;
    // The other exchanges are written just before the merge.
    steps.resize(merge + 1);
    std::vector<Step> others;
    for (uint32_t lb = kBlock + 1; lb < kBlock + 25; lb++)
        others.push_back({lb * g.spb, (pages - 2) * g.spp});
    steps.insert(steps.begin() + static_cast<long>(merge), others.begin(), others.end());
    const size_t at = steps.size() - 1;
    const uint64_t most
        = OperationsOfSteps(kProfile, steps, at, at + 1, cx::hw::PowerLossOn::program);
    ASSERT_GT(most, pages) << "a merge copies a whole block";
    BootResult cut = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, at);
        ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program, most / 2);
        RunSteps(ctx, steps, at);
    });
    ASSERT_EQ(cut.exitCode, cx::hw::kPowerLossExitCode) << cut.failure;
    const Allowed allowed = AllowedAfter(steps, at, true);
    BootResult after = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        for (u32 i = 0; i < f.freeCount; i++) {
            const u16 b = f.freeQueue[(f.freeHead + i) % FTL_FREE_QUEUE];
            if (GetUnremap(b * f.secPerBlk) < f.totalLogicBlk)
                ctx.Fail("block " + std::to_string(b) + " is mapped and queued as free");
        }
        // The free blocks handed out now go to logical blocks never written.
        for (uint32_t lb = kBlock + 25; lb < f.totalLogicBlk; lb++)
            FtlWrite(0, lb * g.spb, g.spp, Pattern(lb * g.spb, g.spp, 9).data());
        CheckSectors(ctx, allowed);
    });
    EXPECT_TRUE(after.ok()) << after.failure;
}

// The merge's target fails the program of its last page, and the power goes while the
// replacement copies the target's pages (the replacement is journalled as the target). The next
// start-up redoes the merge into the replacement; the failed target, complete up to its failed
// page and as old as the redone merge, must not come back for the logical block at the start-up
// after that. The queue hands out the target, the exchange journal's first block and the
// replacement in this order, from three blocks of one erase count in ascending order: the failed
// target is then the block the scan meets first.
TEST(ExchangeMerge, ATargetWhoseLastPageFailedStaysOutAfterTheRedoneMerge)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<Step> steps = RewritesUpToAMerge(g);
    const auto [at, most] = BusiestStepOf(kProfile, steps, cx::hw::PowerLossOn::program_or_erase);
    ASSERT_GT(most, g.spb / g.spp) << "a merge copies a whole block";
    steps.resize(at + 1);
    BootResult cut = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, at);
        std::vector<u16> kept = ThreeOfOneEraseCount();
        for (u16 b : kept)
            QueueIn(b);
        ctx.Put("target", kept[0]);
        ctx.Put("replacement", kept.size() > 2 ? kept[2] : 0);
        const u32 perFtlBlock = gFtlInfo.secPerBlk / gFlashInfo.secPerPhyBlock;
        const u32 lastPage = gFlashInfo.secPerPhyBlock / gFlashInfo.secPerPhyPage - 1;
        // The last physical page of the FTL block only: the page's first sectors (and their
        // spare words) reach the flash whole.
        ctx.system().faults().fail_program(0, kept[0] * perFtlBlock + perFtlBlock - 1, lastPage);
        // Well inside the replacement's copy of the target's pages.
        ctx.system().faults().power_loss_at(
            cx::hw::PowerLossOn::program_or_erase, most + g.spb / g.spp / 2);
        RunSteps(ctx, steps, at);
        ctx.Fail("the power cut did not come");
    });
    ASSERT_EQ(cut.exitCode, cx::hw::kPowerLossExitCode) << cut.failure;
    const u16 target = (u16)cut.Value("target"), replacement = (u16)cut.Value("replacement");
    ASSERT_LT(target, replacement);
    const Allowed allowed = AllowedAfter(steps, at, true);
    BootResult redone = Boot(image, [&](BootContext& ctx) {
        ctx.Put("mapped", GetRemapBlk(kBlock, 0));
        CheckSectors(ctx, allowed);
    });
    ASSERT_TRUE(redone.ok()) << redone.failure;
    ASSERT_EQ(redone.Value("mapped"), replacement) << "the merge is redone into the replacement";
    BootResult after = Boot(image, [&](BootContext& ctx) {
        ctx.Put("mapped", GetRemapBlk(kBlock, 0));
        CheckSectors(ctx, allowed);
    });
    EXPECT_TRUE(after.ok()) << after.failure;
    EXPECT_EQ(after.Value("mapped"), replacement);
}

// The merge's target is a free block that still holds an old cache block, and the power goes at
// one of the merge's first erases before it begins: once at the target's, after the journal
// record of the merge.
// The next start-up must redo the merge into the target without keeping the target in the cache
// ring or in the free queue as well (the self-check after the start-up names a second role).
TEST(ExchangeMerge, ATargetHoldingAnOldCacheBlockIsOnlyTheMergesAfterACut)
{
    auto&& [probe, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(probe, g));
    std::vector<Step> steps = RewritesUpToAMerge(g);
    const auto [at, most] = BusiestStepOf(kProfile, steps, cx::hw::PowerLossOn::program);
    ASSERT_GT(most, g.spb / g.spp) << "a merge copies a whole block";
    steps.resize(at + 1);
    // The merge's first erases: the exchange journal's new block, then the target.
    int redone = 0;
    for (uint64_t k = 1; k <= 3; k++) {
        FtlImage image(kProfile);
        ASSERT_TRUE(image.ok()) << image.error();
        BootResult cut = Boot(image, [&](BootContext& ctx) {
            FtlDelayWriteCacheEn(0);
            RunSteps(ctx, steps, 0, at);
            std::vector<u16> kept = ThreeOfOneEraseCount();
            // An old cache block in each (the program of a first page erases the block and
            // counts the erase: the three keep one erase count, and their order).
            std::vector<uint8_t> data(g.spp * 512, 0x5A);
            u8 spare[FTL_SPARE_BYTES];
            for (u16 b : kept) {
                for (u32 off : {0u, g.spb - g.spp}) {
                    memset(spare, 0xFF, sizeof spare);
                    FtlSpareCache(spare, gFtlInfo.cacheVer + 7, 100 * g.spb, 0xFF);
                    Ftl2FlashProg(b * g.spb + off, data.data(), spare, 0);
                }
            }
            FlashWaitBusy(0, nullptr);
            for (u16 b : kept)
                QueueIn(b);
            ctx.Put("target", kept[0]);
            // The erase not begun: the block keeps what it held.
            CutAsItBegins(ctx, cx::hw::PowerLossOn::erase, k);
            RunSteps(ctx, steps, at);
            ctx.Fail("the power cut did not come");
        });
        ASSERT_EQ(cut.exitCode, cx::hw::kPowerLossExitCode) << "erase " << k << ": " << cut.failure;
        const Allowed allowed = AllowedAfter(steps, at, true);
        BootResult after = Boot(image, [&](BootContext& ctx) {
            ctx.Put("mapped", GetRemapBlk(kBlock, 0));
            CheckSectors(ctx, allowed);
        });
        EXPECT_TRUE(after.ok()) << "erase " << k << ": " << after.failure;
        redone += after.Value("mapped") == cut.Value("target") ? 1 : 0;
    }
    EXPECT_GT(redone, 0) << "no cut came between the merge's journal record and its target's erase";
}

// The write before the merge programs the exchange's last pages; the program of the last one
// fails, which the NAND layer finds only at the next wait, inside the merge. The merge's begin
// record must name the block that holds the exchange's pages when the power goes in the middle
// of the merge (its replacement, not the failed block): the next start-up redoes the merge from
// it, and every sector reads back.
TEST(ExchangeMerge, AnExchangePageFailingLateIsInTheBlockTheJournalNames)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<PageRun> runs;
    for (uint32_t i = 0; i < 40; i++)
        runs.push_back({(i * 5) % 9, 2});
    std::vector<Step> steps = StepsOf(g, runs);
    size_t at = 0;
    uint64_t most = 0;
    for (size_t i = 0; i < steps.size(); i++) {
        const uint64_t ops
            = OperationsOfSteps(kProfile, steps, i, i + 1, cx::hw::PowerLossOn::program);
        if (ops > most) {
            most = ops;
            at = i;
        }
    }
    ASSERT_GT(most, g.spb / g.spp) << "a merge copies a whole block";
    ASSERT_GT(at, 1u);
    steps.resize(at + 1);
    BootResult cut = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, at - 1);
        const FtlInfo& f = gFtlInfo;
        const ExchBlkInfo* x = nullptr;
        for (const ExchBlkInfo& e : f.exchBlk)
            if (e.inUse == 1 && e.logicBlk == kBlock)
                x = &e;
        if (x == nullptr) {
            ctx.Fail("no exchange of the block before the merge");
            return;
        }
        // The second physical page of the last page an exchange in page-remap mode takes (the
        // block's last page stays unwritten).
        const u32 page = f.secPerBlk / f.secPerPage - 2;
        const u32 per = f.secPerBlk / gFlashInfo.secPerPhyBlock;
        const u32 phyPages = f.secPerPage / gFlashInfo.secPerPhyPage;
        const u32 phyPerBlock = gFlashInfo.secPerPhyBlock / gFlashInfo.secPerPhyPage;
        const u32 phy = page * phyPages + phyPages - 1;
        const u16 blk = static_cast<u16>((x->endPos - f.secPerBlk) / f.secPerBlk);
        ctx.system().faults().fail_program(0, blk * per + phy / phyPerBlock, phy % phyPerBlock);
        ctx.Put("failed", blk);
        RunSteps(ctx, steps, at - 1, at);
        // Behind the replacement's copy of the exchange block, in the middle of the merge.
        ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program, most + g.spb / g.spp);
        RunSteps(ctx, steps, at);
        ctx.Fail("the power cut did not come");
    });
    ASSERT_EQ(cut.exitCode, cx::hw::kPowerLossExitCode) << cut.failure;
    const u16 failed = (u16)cut.Value("failed");
    const Allowed allowed = AllowedAfter(steps, at, true);
    BootResult after = Boot(image, [&](BootContext& ctx) {
        ctx.Put("bad", FtlIsBadBlk(failed));
        CheckSectors(ctx, allowed);
    });
    EXPECT_TRUE(after.ok()) << after.failure;
    EXPECT_EQ(after.Value("bad"), 1u) << "the failed exchange block is recorded bad";
}

// A pending copy of three pages: the next start-up copies them again from the staging block and
// records that nothing is pending; the rest of the target stays erased.
TEST(CopyJournal, PendingCopyIsRepeatedOverItsPagesOnly)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        const uint32_t spb = gFtlInfo.secPerBlk, spp = gFtlInfo.secPerPage;
        const u16 staging = QueueOut(), target = QueueOut();
        for (uint32_t p = 0; p < 3; p++) {
            std::vector<uint8_t> spare(FTL_SPARE_BYTES, 0xFF);
            FtlSpareData(spare.data(), 7, 99, staging, staging, (u16)p);
            Ftl2FlashProg(
                staging * spb + p * spp, Pattern(p * spp, spp, 9).data(), spare.data(), 0);
        }
        FlashWaitBusy(0, nullptr);
        LostPwrHandleCount(FTL_MODE_SET, staging * spb, target * spb, 3 * spp);
        ctx.Put("target", target);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    const uint32_t target = (uint32_t)first.Value("target");

    BootResult second = Boot(image, [target](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk, spp = gFtlInfo.secPerPage;
        std::vector<uint8_t> buf(spp * 512);
        for (uint32_t p = 0; p < 3; p++) {
            FlashReadEnhanced(target * spb + p * spp, buf.data(), nullptr, (u8)spp, 0xFFFFFFFFu);
            if (buf != Pattern(p * spp, spp, 9))
                ctx.Fail("page " + std::to_string(p) + " copied back");
        }
        ctx.Put("written", FFFPage(target * spb));
        const uint32_t j = gFtlInfo.journalBlk * spb;
        const uint32_t next = FFFPage(j);
        std::vector<uint8_t> record(512), spare(16);
        FlashReadEnhanced(j + next - spp, record.data(), spare.data(), 1, 0xFFFFFFFFu);
        ctx.Put("word0", record[0] | record[1] << 8 | record[2] << 16 | (uint32_t)record[3] << 24);
        ctx.Put("w0", FtlSpareGet(spare.data(), 0));
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("written"), 3u * 8u) << "only the three pages are programmed";
    EXPECT_EQ(second.Value("word0"), 0u) << "nothing pending any more";
    EXPECT_EQ(second.Value("w0"), FTL_TAG_COPY_JOURNAL);
}

// Closing an exchange at the block's end. Written in order, it stays open with one page left and
// closes without a copy when its last page is written; written out of order (page-remap mode), it
// is merged once only its last page is left, which stays unwritten (a page-remapped exchange with
// no erased page could not be told open after a power loss). The block reads back after a power
// loss.
struct CloseCase {
    const char* name;
    std::vector<PageRun> (*runs)(uint32_t pages);
    bool closed;    // the exchange is closed afterwards
    bool sameBlock; // the logical block ends in the exchange block itself (no merge)
};

const CloseCase kCloseCases[] = {
    {"InOrderOnePageLeftStaysOpen",
        [](uint32_t pages) {
            return std::vector<PageRun>{{0, pages - 1}};
        },
        false, true},
    {"InOrderLastPageClosesWithoutACopy",
        [](uint32_t pages) {
            return std::vector<PageRun>{{0, pages - 1}, {pages - 1, 2}};
        },
        true, true},
    {"OutOfOrderOnePageLeftIsMerged",
        [](uint32_t pages) {
            return std::vector<PageRun>{{1, 2}, {3, pages - 3}};
        },
        true, false},
};

class FtlExchangeClose : public ::testing::TestWithParam<CloseCase> { };

TEST_P(FtlExchangeClose, AtTheBlocksEnd)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<Step> steps{{kBlock * g.spb, g.spb}};
    for (const Step& st : StepsOf(g, GetParam().runs(g.spb / g.spp)))
        steps.push_back({st.lba, std::min(st.n, kBlock * g.spb + g.spb - st.lba)});
    BootResult first = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, 1);
        u16 exch = 0;
        for (size_t i = 1; i < steps.size(); i++) {
            RunSteps(ctx, steps, i, i + 1);
            for (const ExchBlkInfo& e : f.exchBlk)
                if (exch == 0 && e.inUse == 1 && e.logicBlk == kBlock)
                    exch = static_cast<u16>((e.endPos - f.secPerBlk) / f.secPerBlk);
        }
        bool open = false;
        for (const ExchBlkInfo& e : f.exchBlk)
            open = open || (e.inUse == 1 && e.logicBlk == kBlock);
        ctx.Put("closed", !open);
        ctx.Put("sameBlock", exch != 0 && GetRemapBlk(kBlock, 0) == exch);
        ctx.Put("exchWritten", FFFPage(exch * f.secPerBlk));
        // The power goes.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("closed"), GetParam().closed ? 1u : 0u);
    EXPECT_EQ(first.Value("sameBlock"), GetParam().sameBlock ? 1u : 0u);
    if (!GetParam().sameBlock) {
        EXPECT_EQ(first.Value("exchWritten"), g.spb - g.spp) << "the merged exchange's last page";
    }
    EXPECT_TRUE(
        HoldsAfterBoot(image, AllowedAfter(steps, steps.size(), false), "after a power loss"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlExchangeClose, ::testing::ValuesIn(kCloseCases),
    [](const ::testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.name); });

// The copy journal end to end: an image block near its ECC limit is refreshed in place through a
// staging copy, and the power goes while the block is being copied back. The next start-up must
// finish the copy from the staging copy, whichever path it takes: after a clean close (the refresh
// changes no table, so the snapshot is loaded) and after a power loss (the full scan). The image
// reads back whole, the journal names nothing pending any more, and a later start-up is clean.
struct CopyBackCase {
    const char* name;
    bool cleanStart;
};

class CopyJournalEndToEnd : public ::testing::TestWithParam<CopyBackCase> { };

TEST_P(CopyJournalEndToEnd, ACopyBackCutByAPowerLossIsFinishedAtStartUp)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t area = 2 * g.spb;
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlWriteImage(0, area, Pattern(0, area, 1).data());
        FtlSetSysProtAddr(area);
        ctx.Put("row", GetRemapBlk(1, 0));
        if (GetParam().cleanStart)
            FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    const u16 row = (u16)first.Value("row");
    BootOptions stated;
    stated.systemArea = area;
    // The refresh's programs: the staging copy, the journal record, the copy back and the record
    // that clears it (measured on a copy of the image in a boot of its own).
    uint64_t programs = 0;
    {
        FtlImage dry(kProfile);
        ASSERT_TRUE(dry.ok());
        BootResult a = Boot(dry, [&](BootContext& ctx) {
            FtlWriteImage(0, area, Pattern(0, area, 1).data());
            FtlSetSysProtAddr(area);
            const u64 before = ctx.Programs();
            FlashRefreshRec((u32)GetRemapBlk(1, 0) * g.spb);
            std::vector<uint8_t> one(512);
            FtlRead(0, 0, 1, one.data());
            ctx.Put("programs", ctx.Programs() - before);
        });
        ASSERT_TRUE(a.ok()) << a.failure;
        programs = a.Value("programs");
    }
    ASSERT_GT(programs, 8u);
    BootResult cut = Boot(image, stated, [&](BootContext& ctx) {
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        // Three quarters in: past the staging copy and its record, inside the copy back.
        ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program, programs * 3 / 4);
        FlashRefreshRec((u32)row * g.spb);
        std::vector<uint8_t> one(512);
        FtlRead(0, 0, 1, one.data());
        ctx.Fail("the power cut did not come");
    });
    ASSERT_EQ(cut.exitCode, cx::hw::kPowerLossExitCode) << cut.failure;
    EXPECT_EQ(cut.Value("scanned"), GetParam().cleanStart ? 0u : 1u);
    auto check = [&](BootContext& ctx) {
        std::vector<uint8_t> buf(area * 512);
        FtlRead(0, 0, area, buf.data());
        const int64_t bad = FirstDifference(buf, Pattern(0, area, 1));
        if (bad != -1)
            ctx.Fail("image sector " + std::to_string(bad) + " differs");
        if (GetRemapBlk(1, 0) != row)
            ctx.Fail("the image block moved");
        const uint32_t j = gFtlInfo.journalBlk * g.spb;
        std::vector<uint8_t> record(512), spare(16);
        FlashReadEnhanced(j + FFFPage(j) - g.spp, record.data(), spare.data(), 1, 0xFFFFFFFFu);
        ctx.Put(
            "pending", record[0] | record[1] << 8 | record[2] << 16 | (uint32_t)record[3] << 24);
        FtlClose();
    };
    BootResult repaired = Boot(image, stated, check);
    ASSERT_EQ(repaired.initResult, 0);
    EXPECT_TRUE(repaired.ok()) << repaired.failure;
    EXPECT_EQ(repaired.Value("pending"), 0u) << "the journal still names a pending copy";
    BootResult again = Boot(image, stated, check);
    EXPECT_TRUE(again.ok()) << "after the repair and a clean close: " << again.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyJournalEndToEnd,
    ::testing::Values(
        CopyBackCase{"AfterACleanStart", true}, CopyBackCase{"AfterAPowerLoss", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ftltest

namespace ftltest {
namespace {

// A full exchange journal moves on to another free block even when the full one is the least
// worn: given back first, it would come straight back and be erased for the next record, and a
// power loss between that erase and the record would leave a merge in progress with no begin
// record to redo it from. The full block keeps its records until the next one is on the flash.
TEST(ExchangeJournal, AFullJournalMovesToAnotherBlock)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        FtlInfo& f = gFtlInfo;
        ExchBlkInfo* e = &f.exchBlk[0];
        ExchLostPwrHandle(e, 0, FTL_MODE_CLEAR);
        const u16 full = f.exchJournalBlk;
        while ((u32)f.exchJournalOffset + f.secPerPage <= f.secPerBlk)
            ExchLostPwrHandle(e, 0, FTL_MODE_CLEAR);
        // One other free block, more worn than the journal's.
        std::vector<u16> taken;
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        const u16 other = taken.back();
        EcTbl[other] = static_cast<u16>(FtlEcOf(full) + 10);
        QueueIn(other);
        ExchLostPwrHandle(e, 0, FTL_MODE_CLEAR);
        ctx.Put("moved", f.exchJournalBlk == other);
        ctx.Put("queued", FreeQueueHolds(full));
        for (u16 b : taken)
            QueueIn(b);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("moved"), 1u);
    EXPECT_EQ(r.Value("queued"), 1u);
}

} // namespace
} // namespace ftltest
