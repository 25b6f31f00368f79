// Wear levelling: the erase-count table survives a clean restart, a static move at maxLevelEc
// moves the coldest logical block into another block without losing a sector, a due check with
// no mapped logical block leaves everything as it was, and the thresholds follow the minimum.
#include <gtest/gtest.h>

#include "ftl/ftl.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_state.h"
#include "ftl/ftl_wear.h"
#include "ftl_board.h"
#include "ftl_script.h"

namespace ftltest {
namespace {

const Profile kProfile{"samsung-k9f1g08-f1-small", 4};

// A hash of the erase counts of every block but the info block: the snapshot that ends a close
// is itself programmed after the table was saved, so its own erase is counted only in memory.
uint64_t EcHash()
{
    uint64_t h = 1469598103934665603ull;
    for (uint32_t b = 0; b < gFtlInfo.ecTblEntries; b++)
        if (b != gFtlInfo.infoBlk)
            h = (h ^ EcTbl[b]) * 1099511628211ull;
    return h;
}

TEST(WearLevelling, EraseCountTableSurvivesACleanRestart)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk;
        for (uint32_t i = 0; i < 6; i++)
            FtlWrite(0, (i % 3) * spb, spb, Pattern((i % 3) * spb, spb, i + 1).data());
        FtlClose();
        ctx.Put("hash", EcHash());
        ctx.Put("max", gFtlInfo.maxEc);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootResult second = Boot(image, [](BootContext& ctx) {
        ctx.Put("hash", EcHash());
        ctx.Put("max", gFtlInfo.maxEc);
        ctx.Put("clean", gFtlInfo.tablesClean);
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("clean"), 1u) << "loaded from the snapshot";
    EXPECT_EQ(second.Value("hash"), first.Value("hash"));
    EXPECT_EQ(second.Value("max"), first.Value("max"));
    EXPECT_GT(first.Value("max"), 0u);
}

// Three logical blocks written whole; the thresholds brought down to the worn end so that the
// next write's check is due: the coldest block moves, every sector reads back, also after a
// power loss.
TEST(WearLevelling, StaticMoveAtMaxLevelEcKeepsEverySector)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    const Geometry g = GeometryOf(image);
    ASSERT_NE(g.spb, 0u);
    std::vector<Step> steps;
    for (uint32_t i = 0; i < 3; i++)
        steps.push_back({(10 + i) * g.spb, g.spb});
    steps.push_back({20 * g.spb + 1, 2});
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, 3);
        u16 before[3];
        for (u16 i = 0; i < 3; i++)
            before[i] = GetRemapBlk(10 + i, 0);
        gFtlInfo.maxLevelEc = gFtlInfo.maxEc;
        gFtlInfo.minLevelEc = gFtlInfo.maxEc;
        gFtlInfo.wlRequest = 1;
        RunSteps(ctx, steps, 3);
        uint32_t moved = 0;
        for (u16 i = 0; i < 3; i++)
            moved += GetRemapBlk(10 + i, 0) != before[i];
        ctx.Put("moved", moved);
        ctx.Put("moves", gFtlInfo.totalOverhead);
        ctx.Put("wlEnable", gFtlInfo.wlEnable);
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("moves"), 1u);
    EXPECT_EQ(first.Value("moved"), 1u) << "one cold block moved";
    EXPECT_EQ(first.Value("wlEnable"), 1u);
    BootResult second = Boot(image,
        [&](BootContext& ctx) { CheckSectors(ctx, AllowedAfter(steps, steps.size(), false)); });
    EXPECT_TRUE(second.ok()) << second.failure;
}

TEST(WearLevelling, DueCheckWithNothingMappedChangesNothing)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        gFtlInfo.maxLevelEc = gFtlInfo.maxEc;
        const u16 minLevel = gFtlInfo.minLevelEc, maxLevel = gFtlInfo.maxLevelEc;
        const u16 minEc = gFtlInfo.minEc;
        gFtlInfo.wlRequest = 1;
        FtlWrite(0, 3, 1, Pattern(3, 1, 1).data()); // a partial page: cached, nothing mapped
        ctx.Put("moves", gFtlInfo.totalOverhead);
        ctx.Put("request", gFtlInfo.wlRequest);
        if (gFtlInfo.minLevelEc != minLevel || gFtlInfo.maxLevelEc != maxLevel)
            ctx.Fail("the thresholds moved");
        if (gFtlInfo.minEc != minEc)
            ctx.Fail("the minimum count changed");
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("moves"), 0u);
    EXPECT_EQ(r.Value("request"), 0u) << "the request is consumed";
}

// The thresholds: raised together, the upper one pulled back to maxEc + 1 when the gap exceeds 64.
TEST(WearLevelling, ThresholdsFollowTheMinimum)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        gFtlInfo.minLevelEc = 100;
        gFtlInfo.maxLevelEc = 200;
        gFtlInfo.maxEc = 150;
        AdjNewThreshold(10);
        ctx.Put("min", gFtlInfo.minLevelEc);
        ctx.Put("max", gFtlInfo.maxLevelEc);
        gFtlInfo.minLevelEc = 10;
        gFtlInfo.maxLevelEc = 70;
        AdjNewThreshold(4);
        ctx.Put("min2", gFtlInfo.minLevelEc);
        ctx.Put("max2", gFtlInfo.maxLevelEc);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("min"), 110u);
    EXPECT_EQ(r.Value("max"), 151u);
    EXPECT_EQ(r.Value("min2"), 14u);
    EXPECT_EQ(r.Value("max2"), 74u) << "a gap of 60 stays";
}

} // namespace
} // namespace ftltest
