// Layout of the FTL's start, the capacity rule and the bad-block table page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader_bbt.h"
#include "loader_settings.h"

namespace cxloader {
namespace {

std::vector<bool> Flash(uint32_t blocks, std::initializer_list<uint32_t> badBlocks)
{
    std::vector<bool> bad(blocks, false);
    for (uint32_t b : badBlocks)
        bad[b] = true;
    return bad;
}

struct LayoutCase {
    const char* what;
    uint32_t blocks;
    std::vector<uint32_t> bad;
    uint16_t first;
    uint16_t a, b, journal, info;
};

TEST(Layout, TakesTheFirstFourGoodBlocksAfterTheSystemArea)
{
    const LayoutCase cases[] = {
        {"clean", 1024, {}, 8, 8, 9, 10, 11},
        {"bad first", 1024, {8}, 8, 9, 10, 11, 12},
        {"bad between", 1024, {9, 11, 12}, 8, 8, 10, 13, 14},
        {"bad in system area only", 1024, {0, 3}, 8, 8, 9, 10, 11},
    };
    for (const LayoutCase& c : cases) {
        std::vector<bool> bad(c.blocks, false);
        for (uint32_t b : c.bad)
            bad[b] = true;
        LoaderFtlLayout l;
        std::string error;
        ASSERT_TRUE(LoaderPlanFtlLayout(bad, c.first, l, error)) << c.what << ": " << error;
        EXPECT_EQ(l.bbtBlkA, c.a) << c.what;
        EXPECT_EQ(l.bbtBlkB, c.b) << c.what;
        EXPECT_EQ(l.journalBlk, c.journal) << c.what;
        EXPECT_EQ(l.infoBlk, c.info) << c.what;
        EXPECT_EQ(l.firstFtlBlk, c.first);
        EXPECT_EQ(l.totalPhyBlk, c.blocks);
        std::vector<uint16_t> listed(c.bad.begin(), c.bad.end());
        EXPECT_EQ(l.badBlocks, listed) << c.what;
    }
}

TEST(Layout, CapacityStaysWithinWhatTheModuleAccepts)
{
    for (uint32_t blocks : {32u, 64u, 512u, 1024u, 2048u, 2732u, 8192u, 65535u}) {
        const std::vector<bool> bad(blocks, false);
        const uint16_t first = uint16_t(std::max<uint32_t>(4, std::min<uint32_t>(16, blocks / 16)));
        LoaderFtlLayout l;
        std::string error;
        ASSERT_TRUE(LoaderPlanFtlLayout(bad, first, l, error)) << blocks << ": " << error;
        EXPECT_LT(l.totalLogicBlk, l.totalPhyBlk) << blocks;
        EXPECT_GE(l.totalLogicBlk, l.totalPhyBlk / 2) << blocks;
        EXPECT_LE(l.totalLogicBlk, kMaxLogicalBlocks) << blocks;
        // The FTL's working set stays free whenever the flash is large enough for it.
        const uint32_t pool = blocks - (l.infoBlk + 1u);
        if (pool >= kMinSpareBlocks + (blocks + 1) / 2) {
            EXPECT_GE(pool - l.totalLogicBlk, kMinSpareBlocks) << blocks;
        }
    }
}

TEST(Layout, BadBlocksReduceTheCapacity)
{
    LoaderFtlLayout clean, worn;
    std::string error;
    ASSERT_TRUE(LoaderPlanFtlLayout(Flash(1024, {}), 8, clean, error));
    ASSERT_TRUE(LoaderPlanFtlLayout(Flash(1024, {100, 200, 300}), 8, worn, error));
    EXPECT_EQ(worn.totalLogicBlk, clean.totalLogicBlk - 3);
}

TEST(Layout, RefusesWhatTheModuleWouldRefuse)
{
    LoaderFtlLayout l;
    std::string error;
    // More than 1/16 of the blocks bad.
    std::vector<bool> many(256, false);
    for (uint32_t b = 100; b < 117; ++b)
        many[b] = true;
    EXPECT_FALSE(LoaderPlanFtlLayout(many, 8, l, error));
    EXPECT_NE(error.find("bad blocks"), std::string::npos) << error;
    // No second table copy within the 50 searched blocks.
    std::vector<bool> gap(4096, false);
    for (uint32_t b = 9; b < 8 + 60; ++b)
        gap[b] = true;
    EXPECT_FALSE(LoaderPlanFtlLayout(gap, 8, l, error));
    // Too small to present half of the flash with any block to spare; no FTL area at all; a
    // system area of 0 blocks (block 0 means "none" to the FTL).
    EXPECT_FALSE(LoaderPlanFtlLayout(Flash(16, {}), 4, l, error));
    EXPECT_FALSE(LoaderPlanFtlLayout(Flash(16, {}), 16, l, error));
    EXPECT_FALSE(LoaderPlanFtlLayout(Flash(1024, {}), 0, l, error));
    EXPECT_FALSE(LoaderPlanFtlLayout({}, 4, l, error));
}

TEST(SystemArea, RoundsTheLoaderAreaUpAndKeepsMoreThanTwoBlocks)
{
    // 2 MiB in 128 KiB blocks, in 256 KiB blocks, and in 2 MiB blocks (at least 4).
    EXPECT_EQ(LoaderSystemAreaBlocks(512, 256), 16u);
    EXPECT_EQ(LoaderSystemAreaBlocks(512, 512), 8u);
    EXPECT_EQ(LoaderSystemAreaBlocks(2048, 4096), kMinReservedBlocks);
    // A small test flash gives the area at most 1/16 of its blocks, but never 2 or fewer.
    EXPECT_EQ(LoaderSystemAreaBlocks(128, 256), 8u);
    EXPECT_EQ(LoaderSystemAreaBlocks(32, 256), kMinReservedBlocks);
    EXPECT_GT(LoaderSystemAreaBlocks(16, 256), 2u);
}

TEST(BbtPage, CarriesTheListAndTheEightWords)
{
    LoaderFtlLayout l;
    l.bbtBlkA = 16;
    l.bbtBlkB = 18;
    l.journalBlk = 19;
    l.infoBlk = 20;
    l.totalLogicBlk = 0x1234;
    l.badBlocks = {17, 0x0102, 900};
    const BbtPage p = LoaderBuildBbtPage(l, 0x0428, 16);
    ASSERT_EQ(p.data.size(), 16u * 512);
    ASSERT_EQ(p.spare.size(), 16u);
    const std::vector<uint16_t> words(p.spare.begin(), p.spare.begin() + 8);
    EXPECT_EQ(words, (std::vector<uint16_t>{0xF000, 0x0428, 0x1234, 0, 16, 18, 19, 20}));
    const std::vector<uint8_t> head(p.data.begin(), p.data.begin() + 8);
    EXPECT_EQ(head, (std::vector<uint8_t>{17, 0, 0x02, 0x01, 0x84, 0x03, 0xFF, 0xFF}));
    for (size_t i = 6; i < 4096; ++i)
        ASSERT_EQ(p.data[i], 0xFF) << i;
}

} // namespace
} // namespace cxloader
