// Randomized power cuts against a reference model of the sector contents.
//
// A seed makes a script: an image written into the system area, then writes of every size and
// alignment (rewrites of a hot range, sequential runs, scattered pages), reads, switches of
// delayed writes, and a clean close at the end of some scripts; program and erase failures are
// on. The first boot runs the script and is cut at a random program or erase; after every step
// it reports that the step returned and which partial page the FTL still holds back in RAM. The
// next boot checks the whole written range: each sector holds the data of the newest write to it
// that returned before the cut, except that the sectors of a page still held back may hold what
// they held before the hold, and each sector of the cut write is old or new. The first violation
// names its seed and cut, so that it replays.
//
// The scripts run on a one-plane 2 KiB chip and, with a few seeds, on a two-plane one, whose FTL
// pages are programmed as two physical pages. CX_FTL_TORTURE_SEEDS sets the number of seeds of
// the one-plane run (default 60, 10 under the address sanitizer; three cuts each);
// CX_FTL_TORTURE_SEED and CX_FTL_TORTURE_CUT replay one seed, and one cut of it, on both chips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <set>
#include <utility>

#include "ftl/ftl.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "ftl_script.h"
#include "nand/flash_info.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kProfile{"samsung-k9f1g08-f1-small", 4};
const Profile kTwoPlaneProfile{"samsung-k9f2g08-da-small", 4};

// Seeds of one suite run: fewer under the address sanitizer, whose boots are several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kDefaultSeeds = 10;
#else
constexpr uint32_t kDefaultSeeds = 60;
#endif

enum class Op { image, write, read, delayOn, delayOff, close };
struct TortureStep {
    Op op;
    uint32_t lba = 0, n = 0;
};

std::vector<TortureStep> MakeScript(uint32_t seed, const Geometry& g)
{
    std::mt19937 rng(seed);
    auto below = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    std::vector<TortureStep> s;
    const uint32_t imageSec = 2 * g.spb;
    for (uint32_t lba = 0; lba < imageSec; lba += 8 * g.spp)
        s.push_back({Op::image, lba, std::min(8 * g.spp, imageSec - lba)});
    const uint32_t hot = imageSec + g.spb; // a hot range of a few logical blocks
    const uint32_t hotLen = 4 * g.spb;
    const uint32_t steps = 40 + below(40);
    for (uint32_t i = 0; i < steps; i++) {
        const uint32_t kind = below(100);
        TortureStep t{Op::write};
        if (kind < 45) { // small writes of any alignment in the hot range
            t.lba = hot + below(hotLen);
            t.n = 1 + below(2 * g.spp);
        } else if (kind < 65) { // whole pages, rewrites
            t.lba = hot + below(hotLen / g.spp) * g.spp;
            t.n = g.spp * (1 + below(4));
        } else if (kind < 80) { // a sequential run
            t.lba = hot + below(4) * g.spb + below(2) * g.spp;
            t.n = g.spb / 2 + below(g.spb / 2);
        } else if (kind < 88) { // scattered
            t.lba = hot + hotLen + below(g.capacity - hot - hotLen - 64);
            t.n = 1 + below(40);
        } else if (kind < 93) {
            t = {Op::read, hot + below(hotLen), 1 + below(30)};
        } else if (kind < 97) {
            t = {Op::delayOff};
        } else {
            t = {Op::delayOn};
        }
        t.n = std::min(t.n, g.capacity - t.lba);
        s.push_back(t);
    }
    if (below(4) == 0)
        s.push_back({Op::close});
    return s;
}

// Runs the script, reporting "acked" and the held-back page ("held<i>", 0 = none, else page LBA
// + 1) after each step.
void RunTorture(
    BootContext& ctx, const std::vector<TortureStep>& script, const uint64_t* opsBefore = nullptr)
{
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < script.size(); i++) {
        const TortureStep& t = script[i];
        if (opsBefore && t.op != Op::image && (i == 0 || script[i - 1].op == Op::image))
            ctx.Put("image_ops", ctx.Programs() + ctx.Erases() - *opsBefore);
        const uint32_t gen = (uint32_t)i + 1;
        switch (t.op) {
        case Op::image:
            if (FtlWriteImage(t.lba, t.n, Pattern(t.lba, t.n, gen).data()) != 0)
                ctx.Fail("FtlWriteImage " + std::to_string(t.lba));
            break;
        case Op::write:
            if (FtlWrite(0, t.lba, t.n, Pattern(t.lba, t.n, gen).data()) != 0)
                ctx.Fail("FtlWrite " + std::to_string(t.lba));
            break;
        case Op::read:
            buf.resize(t.n * 512);
            FtlRead(0, t.lba, t.n, buf.data());
            break;
        case Op::delayOn:
            FtlDelayWriteCacheEn(1);
            break;
        case Op::delayOff:
            FtlDelayWriteCacheEn(0);
            break;
        case Op::close:
            FtlClose();
            break;
        }
        const CacheSlot* held = gFtlInfo.delayedCache;
        ctx.Put("held" + std::to_string(i), held ? held->pageLba + 1 : 0);
        ctx.Put("acked", i + 1);
    }
}

// What each sector may hold after `acked` steps returned and step `acked` (if any) was cut.
Allowed Expected(const std::vector<TortureStep>& script, const BootResult& run, uint32_t spp)
{
    const uint64_t ackedValue = run.Value("acked");
    const size_t acked = ackedValue == ~0ull ? 0 : (size_t)ackedValue;
    Allowed allowed;
    uint64_t heldBefore = 0;
    for (size_t i = 0; i < script.size() && i <= acked; i++) {
        const TortureStep& t = script[i];
        const bool cut = i == acked;
        const uint64_t heldAfter = cut ? heldBefore : run.Value("held" + std::to_string(i));
        if (t.op == Op::image || t.op == Op::write) {
            for (uint32_t s = 0; s < t.n; s++) {
                const uint32_t lba = t.lba + s;
                std::vector<uint32_t>& gens = allowed[lba];
                const bool heldNow = heldAfter != 0 && lba - lba % spp + 1 == heldAfter;
                if (gens.empty())
                    gens.push_back(0);
                if (cut || heldNow)
                    gens.push_back((uint32_t)i + 1); // old or new
                else
                    gens.assign(1, (uint32_t)i + 1);
            }
        }
        // A page no longer held back has been logged: its sectors hold their newest data.
        if (!cut && heldBefore != 0 && heldBefore != heldAfter)
            for (uint32_t s = 0; s < spp; s++) {
                auto it = allowed.find((uint32_t)heldBefore - 1 + s);
                if (it != allowed.end())
                    it->second.assign(1, it->second.back());
            }
        heldBefore = heldAfter;
    }
    return allowed;
}

uint64_t Ops(BootContext& ctx) { return ctx.Programs() + ctx.Erases(); }

// Program and erase failures at rates that leave the bad-block table within what a start-up
// accepts (a sixteenth of the blocks) over one script; and bit flips close to the ECC limit in the
// first chunk of a few pages, which the reads correct and report for refresh.
void Faults(BootContext& ctx, uint32_t seed)
{
    cx::hw::NandFaults& faults = ctx.system().faults();
    faults.set_failure_rates(0.0005, 0.001);
    const cx::hw::ChipProfile& chip = ctx.system().profile();
    std::mt19937 rng(seed * 104729u);
    const uint32_t flips = gFlashInfo.eccBits > 3 ? gFlashInfo.eccBits - 2u : 1u;
    std::set<std::pair<uint32_t, uint32_t>> used;
    for (int i = 0; i < 12; i++) {
        cx::hw::BitFlipFault f;
        f.block = 2 + (uint32_t)(rng() % (chip.blocks - 2));
        f.page = (uint32_t)(rng() % chip.pages_per_block);
        // Two faults on one page would add up beyond the ECC limit: data the flash itself lost.
        if (!used.insert({f.block, f.page}).second)
            continue;
        f.first_byte = 0;
        f.byte_count = 1024;
        f.flips = flips;
        faults.add_bit_flips(f);
    }
}

// Seeds 1 .. seeds, then the kept ones beyond that range; only the replayed seed when one is
// named.
std::vector<uint32_t> SeedsToRun(uint32_t seeds, std::initializer_list<uint32_t> kept)
{
    if (const char* env = std::getenv("CX_FTL_TORTURE_SEED"))
        return {(uint32_t)std::max(1, std::atoi(env))};
    std::vector<uint32_t> runSeeds;
    for (uint32_t seed = 1; seed <= seeds; seed++)
        runSeeds.push_back(seed);
    for (uint32_t seed : kept)
        if (seed > seeds)
            runSeeds.push_back(seed);
    return runSeeds;
}

void RunSeeds(const Profile& profile, const std::vector<uint32_t>& runSeeds)
{
    auto&& [geoImage, g] = ScriptImage(profile);
    ASSERT_TRUE(Ready(geoImage, g));
    const char* replayCut = std::getenv("CX_FTL_TORTURE_CUT");
    for (uint32_t seed : runSeeds) {
        const std::vector<TortureStep> script = MakeScript(seed, g);
        // A dry run measures the script's programs and erases.
        uint64_t total = 0, imageOps = 0;
        {
            FtlImage image(profile);
            ASSERT_TRUE(image.ok());
            BootResult dry = Boot(image, [&](BootContext& ctx) {
                Faults(ctx, seed);
                const uint64_t before = Ops(ctx);
                RunTorture(ctx, script, &before);
                ctx.Put("ops", Ops(ctx) - before);
            });
            ASSERT_TRUE(dry.ok()) << profile.chip << " seed " << seed
                                  << " without a cut: " << dry.failure;
            total = dry.Value("ops");
            imageOps = dry.Value("image_ops");
        }
        std::mt19937 rng(seed * 7919u);
        for (int c = 0; c < (replayCut ? 1 : 3); c++) {
            // The image download is no power-safe phase (pages are programmed in place): cuts
            // land after it.
            uint64_t k = imageOps + 1 + rng() % std::max<uint64_t>(total - imageOps, 1);
            if (replayCut != nullptr)
                k = (uint64_t)std::atoll(replayCut);
            FtlImage image(profile);
            ASSERT_TRUE(image.ok());
            BootResult run = Boot(image, [&](BootContext& ctx) {
                Faults(ctx, seed);
                ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program_or_erase, k);
                RunTorture(ctx, script);
            });
            ASSERT_TRUE(run.failure.empty())
                << profile.chip << " seed " << seed << " cut " << k << ": " << run.failure;
            const Allowed allowed = Expected(script, run, g.spp);
            BootResult check = Boot(image, [&](BootContext& ctx) { CheckSectors(ctx, allowed); });
            ASSERT_EQ(check.initResult, 0) << profile.chip << " seed " << seed << " cut " << k;
            ASSERT_TRUE(check.ok())
                << profile.chip << " seed " << seed << " cut at operation " << k << " of " << total
                << " (" << run.Value("acked") << " steps acknowledged): " << check.failure;
        }
    }
}

TEST(FtlTorture, RandomPowerCutsKeepEveryAcknowledgedSector)
{
    uint32_t seeds = kDefaultSeeds;
    if (const char* env = std::getenv("CX_FTL_TORTURE_SEEDS"))
        seeds = (uint32_t)std::max(1, std::atoi(env));
    // Seeds beyond the default range, kept for what they reach: 119 (a failed program of the
    // tags of a newly mapped block, a program without data), 430 (the same failure while an
    // exchange opens on that block with the failed block as its source).
    RunSeeds(kProfile, SeedsToRun(seeds, {119u, 430u}));
}

// A few seeds on two planes, and 84, which reaches a power loss that cuts the exchange-journal
// record naming the replacement of a merge target whose program failed: the start-up finds no
// readable record and must not take the half-written target for an ordinary exchange of the
// merge's source (completing it from that source would lose the pages of the exchange block).
TEST(FtlTorture, TwoPlanePowerCutsKeepEveryAcknowledgedSector)
{
    RunSeeds(kTwoPlaneProfile, SeedsToRun(4, {84u}));
}

} // namespace
} // namespace ftltest
