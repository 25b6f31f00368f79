// The write cache: partial pages, short whole pages and their logging into the ring of cache
// blocks survive a power loss (full scan and replay newest first) and a clean restart (the saved
// locations); a whole-page write over a cached page leaves a tombstone so that the older cached
// sectors do not come back; the ring recycles its oldest block, writing its live slots through
// first; power cuts anywhere in such a script leave every sector old or new.
#include <gtest/gtest.h>

#include "ftl/ftl.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "ftl_script.h"
#include "kernel_control.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kProfile{"samsung-k9f1g08-f1-small", 4};

struct CacheScript {
    const char* name;
    std::vector<Step> (*steps)(const Geometry& g);
};

// First LBA of logical page i.
uint32_t P(const Geometry& g, uint32_t i) { return i * g.spp; }

std::vector<Step> LoggedTwice(const Geometry& g)
{
    return {{P(g, 3) + 2, 2}, {P(g, 3), 2}, {P(g, 3) + 1, 5}, {P(g, 9) + g.spp - 1, 1}};
}
std::vector<Step> WholePageOverCachedPage(const Geometry& g)
{
    return {{P(g, 5) + 2, 3}, {P(g, 5), 2 * g.spp}};
}
std::vector<Step> ShortWholePage(const Geometry& g)
{
    return {{P(g, 40), g.spp}, {P(g, 40) + 3, 1}, {P(g, 41), g.spp}};
}
std::vector<Step> LongWriteInsideCachedPage(const Geometry& g)
{
    return {{P(g, 7) + 1, 2}, {P(g, 7) + 4, 3 * g.spp + 2}};
}
// More pages than slots: eviction writes runs and least recently used pages through.
std::vector<Step> MorePagesThanSlots(const Geometry& g)
{
    std::vector<Step> steps;
    for (uint32_t i = 0; i < 40; i++)
        steps.push_back({P(g, 60 + (i * 7) % 45) + 1 + i % 3, 2});
    return steps;
}
// Around the ring more than once: a slot logged once at the start still lives in the oldest
// block when the ring is full.
std::vector<Step> AroundTheRing(const Geometry& g)
{
    std::vector<Step> steps{{P(g, 100) + 1, 1}};
    const uint32_t logs = 17 * (g.spb / g.spp);
    for (uint32_t i = 0; i < logs; i++)
        steps.push_back({P(g, 200 + i % 8) + i % g.spp, 1});
    return steps;
}

void PrintTo(const CacheScript& s, std::ostream* os) { *os << s.name; }

const CacheScript kScripts[] = {
    {"PartialPageLoggedTwice", LoggedTwice},
    {"WholePageOverCachedPage", WholePageOverCachedPage},
    {"ShortWholePage", ShortWholePage},
    {"LongWriteInsideCachedPage", LongWriteInsideCachedPage},
    {"MorePagesThanSlots", MorePagesThanSlots},
    {"AroundTheRing", AroundTheRing},
};

class FtlCache : public ::testing::TestWithParam<CacheScript> {
protected:
    void SetUp() override
    {
        FtlImage image(kProfile);
        ASSERT_TRUE(image.ok()) << image.error();
        geo_ = GeometryOf(image);
        ASSERT_NE(geo_.spp, 0u);
        steps_ = GetParam().steps(geo_);
    }
    Geometry geo_;
    std::vector<Step> steps_;
};

TEST_P(FtlCache, SurvivesAPowerLoss)
{
    EXPECT_TRUE(CutAndCheck(kProfile, steps_, 0, 0, cx::hw::PowerLossOn::program));
}

TEST_P(FtlCache, SurvivesACleanRestart)
{
    EXPECT_TRUE(CutAndCheck(kProfile, steps_, 0, 0, cx::hw::PowerLossOn::program, nullptr,
        [](BootContext&) { FtlClose(); }));
}

// Cuts spread over the whole script, at programs and at erases.
TEST_P(FtlCache, EveryCutLeavesSectorsOldOrNew)
{
    const uint64_t total
        = OperationsOfSteps(kProfile, steps_, 0, steps_.size(), cx::hw::PowerLossOn::program);
    ASSERT_GT(total, 0u);
    for (uint64_t k : {uint64_t(1), total / 3, total / 2, total - 1, total}) {
        if (k == 0)
            continue;
        EXPECT_TRUE(CutAndCheck(kProfile, steps_, 0, k, cx::hw::PowerLossOn::program));
    }
    EXPECT_TRUE(CutAndCheck(kProfile, steps_, 0, 1, cx::hw::PowerLossOn::erase));
}

INSTANTIATE_TEST_SUITE_P(Scripts, FtlCache, ::testing::ValuesIn(kScripts),
    [](const ::testing::TestParamInfo<CacheScript>& info) { return std::string(info.param.name); });

// A cut early in the program of a cache page leaves the ring's next page reading erased, but a
// second program of it before an erase would come back unreadable: the recovered ring logs its
// next page behind it, and a partial page written after the recovery and a clean close reads back.
TEST(FtlCacheRing, APageTheCutStoppedEarlyIsNotProgrammedAgain)
{
    const Profile mlc{"samsung-k9gbg08-d7-small", 4};
    for (double fraction : {0.2, 0.25}) {
        auto&& [image, g] = ScriptImage(mlc);
        ASSERT_TRUE(Ready(image, g));
        const uint32_t a = 3 * g.spb + 2, b = 5 * g.spb + 7, c = 9 * g.spb + 1;
        BootResult first = Boot(image, [&](BootContext& ctx) {
            FtlDelayWriteCacheEn(0);
            FtlWrite(0, a, 3, Pattern(a, 3, 1).data());
            cx::hw::PowerCutPlan plan;
            plan.on = cx::hw::PowerLossOn::program;
            plan.busy_fraction = fraction;
            ctx.system().faults().schedule_power_cut(plan);
            FtlWrite(0, b, 2, Pattern(b, 2, 2).data());
            FlashWaitBusy(0, nullptr);
        });
        ASSERT_EQ(first.exitCode, cx::hw::kPowerLossExitCode) << first.failure;
        BootResult second = Boot(image, [&](BootContext&) {
            FtlDelayWriteCacheEn(0);
            FtlWrite(0, c, 4, Pattern(c, 4, 3).data());
            FtlClose();
        });
        ASSERT_TRUE(second.ok()) << second.failure;
        BootResult third = Boot(image, [&](BootContext& ctx) {
            for (const Step& s : {Step{a, 3}, Step{c, 4}}) {
                std::vector<uint8_t> buf(s.n * 512);
                const std::vector<uint8_t> want = Pattern(s.lba, s.n, s.lba == a ? 1 : 3);
                if (FtlRead(0, s.lba, s.n, buf.data()) != 0 || buf != want)
                    ctx.Fail("sectors " + std::to_string(s.lba) + "+" + std::to_string(s.n));
            }
        });
        EXPECT_TRUE(third.ok()) << "cut at " << fraction << " of the program: " << third.failure;
    }
}

// On 8 KiB pages a cache page spans two physical pages, and a clean restart reads the second one
// only for a slot whose mask names a sector there: slots with sectors only in the first, only in
// the second, and in both come back with their data.
TEST(FtlCacheLargePage, SlotsComeBackAfterACleanRestart)
{
    const Profile mlc{"samsung-k9gbg08-d7-small", 4};
    FtlImage image(mlc);
    ASSERT_TRUE(image.ok()) << image.error();
    const Geometry g = GeometryOf(image);
    ASSERT_EQ(g.spp, 32u);
    const std::vector<Step> steps = {{P(g, 3) + 2, 2}, {P(g, 5) + 20, 3}, {P(g, 7) + 14, 4},
        {P(g, 9) + 31, 1}, {P(g, 3) + 17, 1}};
    EXPECT_TRUE(CutAndCheck(
        mlc, steps, 0, 0, cx::hw::PowerLossOn::program, nullptr, [](BootContext&) { FtlClose(); }));
}

// The counters of the status report: a held partial page counts as delayed until the next write
// logs it; every logged page counts once.
TEST(FtlCacheDelay, HeldPageIsLoggedByTheNextWrite)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        const uint32_t spp = gFtlInfo.secPerPage;
        if (gFtlInfo.delayWriteEn != 1)
            ctx.Fail("delayed writes are on after start-up");
        const uint32_t programs = (uint32_t)ctx.Programs();
        FtlWrite(0, 4, spp / 2, Pattern(4, spp / 2, 1).data());
        ctx.Put("delayed", CacheDelayCount);
        ctx.Put("logged", CacheWriteCount);
        ctx.Put("held_programs", ctx.Programs() - programs);
        FtlWrite(0, spp, spp, Pattern(spp, spp, 2).data());
        ctx.Put("delayed_after", CacheDelayCount);
        ctx.Put("logged_after", CacheWriteCount);
        std::vector<uint8_t> buf(spp / 2 * 512);
        FtlRead(0, 4, spp / 2, buf.data());
        if (buf != Pattern(4, spp / 2, 1))
            ctx.Fail("the held page reads back");
    });
    ASSERT_TRUE(r.ok()) << r.failure << " exit " << r.exitCode;
    EXPECT_EQ(r.Value("delayed"), 1u);
    EXPECT_EQ(r.Value("logged"), 0u);
    EXPECT_EQ(r.Value("held_programs"), 0u) << "a held page costs no program";
    EXPECT_EQ(r.Value("delayed_after"), 0u);
    EXPECT_GE(r.Value("logged_after"), 1u);
}

// Switching delayed writes off, and the write-back entry, log a held page: it survives a power
// loss right after; the entry prints its text.
TEST(FtlCacheDelay, SwitchOffAndWriteBackLogTheHeldPage)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        const uint32_t spp = gFtlInfo.secPerPage;
        FtlWrite(0, 2, 3, Pattern(2, 3, 1).data());
        FtlWriteCacheEn(0);
        ctx.Put("held_after_off", gFtlInfo.delayedCache != nullptr);
        FtlWriteCacheEn(1);
        FtlWrite(0, 5 * spp + 1, 2, Pattern(5 * spp + 1, 2, 2).data());
        cx::kernel::clear_log();
        FtlCacheWriteBack();
        ctx.Put("printed", cx::kernel::log_contains("FtlCacheWriteBack"));
        ctx.Put("held_after_writeback", gFtlInfo.delayedCache != nullptr);
        ctx.Put("spp", spp);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("held_after_off"), 0u);
    EXPECT_EQ(first.Value("printed"), 1u);
    EXPECT_EQ(first.Value("held_after_writeback"), 0u);
    const uint32_t spp = (uint32_t)first.Value("spp");
    const std::vector<Step> steps{{2, 3}, {5 * spp + 1, 2}};
    BootResult second = Boot(image,
        [&](BootContext& ctx) { CheckSectors(ctx, AllowedAfter(steps, steps.size(), false)); });
    EXPECT_TRUE(second.ok()) << second.failure;
}

const Profile kSmallPages{"samsung-k9f1208-512-small", 4};

// Reads the sectors of `newest` (sector -> generation) and fails at the first that differs.
void CheckNewest(BootContext& ctx, const std::map<uint32_t, uint32_t>& newest, const char* when)
{
    std::vector<uint8_t> buf(512);
    for (const auto& [lba, gen] : newest) {
        FtlRead(0, lba, 1, buf.data());
        if (buf != Pattern(lba, 1, gen)) {
            ctx.Fail(std::string(when) + ": sector " + std::to_string(lba));
            return;
        }
    }
}

// The 512-byte-page chip's pool is small: 24 blocks for 16 logical blocks, the metadata blocks,
// the cache ring and the exchanges. Boots of scattered partial-page writes, each made durable,
// ended alternately by a power loss and a clean shutdown: every write is accepted, the pool keeps
// a free block, and every sector reads back after every boot. The ring stops growing before it
// takes the last free block (without one no page is logged and no exchange opens), and a clean
// shutdown after a scan finds the blocks for the erase counts and page maps outside the pool's
// reserve, so that the next boot still has free blocks.
TEST(FtlCacheSmallPool, ScatteredPartialWritesStayDurable)
{
    FtlImage image(kSmallPages);
    ASSERT_TRUE(image.ok()) << image.error();
    const Geometry geo = GeometryOf(image);
    ASSERT_GT(geo.capacity, 0u);
    const uint32_t pages = (geo.capacity - 2 * geo.spb) / geo.spp;
    auto lbaOf = [&](uint32_t g) { return 2 * geo.spb + (g * 131 % pages) * geo.spp + g % 5; };
    const uint32_t perBoot = 100;
    std::map<uint32_t, uint32_t> newest; // sector -> generation, as the boots before left it
    for (uint32_t boot = 0; boot < 4; boot++) {
        BootResult r = Boot(image, [&](BootContext& ctx) {
            FtlSetSysProtAddr(2 * geo.spb);
            CheckNewest(ctx, newest, ("boot " + std::to_string(boot)).c_str());
            if (boot == 0) {
                std::vector<uint8_t> all(geo.capacity * 512);
                FtlRead(0, 0, geo.capacity, all.data()); // maps every logical block
            }
            for (uint32_t g = boot * perBoot + 1; g <= (boot + 1) * perBoot; g++) {
                const uint32_t lba = lbaOf(g);
                if (FtlWrite(0, lba, 2, Pattern(lba, 2, g).data()) != 0)
                    ctx.Fail("write of generation " + std::to_string(g));
                FtlWriteCacheEn(0); // a sync: the held page is logged
                FtlWriteCacheEn(1);
                // With no free block left, a page that needs a new cache block or a merge is
                // not written at all.
                if (gFtlInfo.freeCount == 0) {
                    ctx.Fail("no free block after the write of generation " + std::to_string(g));
                    return;
                }
            }
            if (boot % 2 == 1)
                FtlClose();
        });
        ASSERT_TRUE(r.ok()) << r.failure;
        for (uint32_t g = boot * perBoot + 1; g <= (boot + 1) * perBoot; g++)
            for (uint32_t k = 0; k < 2; k++)
                newest[lbaOf(g) + k] = g;
    }
    BootResult last = Boot(image, [&](BootContext& ctx) { CheckNewest(ctx, newest, "last"); });
    EXPECT_TRUE(last.ok()) << last.failure;
}

// On that small pool the ring gives up its oldest block early: the live slot logged there is
// written through without a tombstone, and a later whole-page write over its page goes straight
// to an exchange. The block given up holds the version just before the ring's oldest, so a scan
// after a power loss would take it for part of the ring and lay the slot over the newer data: it
// is erased before it goes back to the free queue.
TEST(FtlCacheSmallPool, ABlockTheRingGaveUpEarlyDoesNotComeBack)
{
    FtlImage image(kSmallPages);
    ASSERT_TRUE(image.ok()) << image.error();
    const Geometry geo = GeometryOf(image);
    ASSERT_GT(geo.capacity, 0u);
    const uint32_t p = 2 * geo.spb; // its slot's newest copy stays in the first ring block
    const uint32_t q = 5 * geo.spb; // logged over and over
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        FtlSetSysProtAddr(2 * geo.spb);
        std::vector<uint8_t> all(geo.capacity * 512);
        FtlRead(0, 0, geo.capacity, all.data());
        FtlWrite(0, p + 1, 2, Pattern(p + 1, 2, 1).data());
        FtlWriteCacheEn(0);
        FtlWriteCacheEn(1);
        const u16 oldest = f.cacheBlk[0];
        for (uint32_t g = 2; f.cacheBlk[0] == oldest && g < 2000; g++) {
            FtlWrite(0, q + 1 + g % 2, 2, Pattern(q + 1 + g % 2, 2, g).data());
            FtlWriteCacheEn(0);
            FtlWriteCacheEn(1);
        }
        ctx.Put("moved", f.cacheBlk[0] != oldest);
        ctx.Put("ringBlocks", f.curBlkAddr + 1);
        // The first slot's page, written whole straight to its exchange.
        FtlWrite(0, p, 2 * geo.spp, Pattern(p, 2 * geo.spp, 3000).data());
        // The power goes.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    ASSERT_EQ(first.Value("moved"), 1u);
    EXPECT_LT(first.Value("ringBlocks"), 16u) << "the ring gave its oldest block up early";
    BootResult second = Boot(image, [&](BootContext& ctx) {
        std::vector<uint8_t> buf(2 * geo.spp * 512);
        FtlRead(0, p, 2 * geo.spp, buf.data());
        if (buf != Pattern(p, 2 * geo.spp, 3000))
            ctx.Fail("the whole-page write is overlaid by the slot of a block given up");
    });
    EXPECT_TRUE(second.ok()) << second.failure;
}

// A long write replaces two cached pages; the tombstone of the first fills the ring's current
// block and the ring gives up its oldest block early, which holds the second page's only logged
// copy. That slot is stale, not live: the ring must not write its old sectors through over the
// page the write has just put down.
TEST(FtlCacheSmallPool, TheRingsMoveDoesNotWriteAStaleSlotThrough)
{
    FtlImage image(kSmallPages);
    ASSERT_TRUE(image.ok()) << image.error();
    const Geometry geo = GeometryOf(image);
    ASSERT_GT(geo.capacity, 0u);
    const uint32_t base = 2 * geo.spb;
    const uint32_t q = base + geo.spp, p = base + 8 * geo.spp, r = 5 * geo.spb;
    BootResult boot = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        auto logged = [](uint32_t lba, uint32_t gen) {
            FtlWrite(0, lba, 2, Pattern(lba, 2, gen).data());
            FtlWriteCacheEn(0);
            FtlWriteCacheEn(1);
        };
        FtlSetSysProtAddr(2 * geo.spb);
        std::vector<uint8_t> all(geo.capacity * 512);
        FtlRead(0, 0, geo.capacity, all.data());
        logged(p + 1, 1); // the first page of the ring's first block
        const u16 oldest = f.cacheBlk[0];
        for (uint32_t g = 2;
             g < 2000 && !(f.curBlkAddr == 1 && f.curPageOffset + geo.spp == geo.spb); g++)
            logged(r + 1 + g % 2, g);
        logged(q + 1, 2000); // fills the second block
        ctx.Put("full", f.curBlkAddr == 1 && f.curPageOffset >= geo.spb);
        FtlWrite(0, base, 16 * geo.spp, Pattern(base, 16 * geo.spp, 3000).data());
        ctx.Put("moved", f.cacheBlk[0] != oldest);
        std::vector<uint8_t> buf(geo.spp * 512);
        FtlRead(0, p, geo.spp, buf.data());
        if (buf != Pattern(p, geo.spp, 3000))
            ctx.Fail("the long write's page holds the stale slot's sectors");
    });
    ASSERT_TRUE(boot.ok()) << boot.failure;
    EXPECT_EQ(boot.Value("full"), 1u) << "the second page's tombstone moves the ring on";
    EXPECT_EQ(boot.Value("moved"), 1u) << "the ring gave up its oldest block";
}

} // namespace
} // namespace ftltest
