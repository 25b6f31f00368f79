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
        FtlImage image(mlc);
        ASSERT_TRUE(image.ok()) << image.error();
        const Geometry g = GeometryOf(image);
        ASSERT_NE(g.spp, 0u);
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

} // namespace
} // namespace ftltest
