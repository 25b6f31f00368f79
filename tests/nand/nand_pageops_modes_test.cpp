// Page-operation modes that only a flash-info record switches on (cache programming, two-plane
// reads), and the result of a multi-page read in which read retry rescues one page but not
// another.
#include <gtest/gtest.h>

#include <cstdio>

#include "board.h"
#include "kernel_control.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand_chip.h"
#include "nand_faults.h"

using namespace cxtest;

namespace {

// Cache programming: the 0x15 confirm inside a block, 0x10 for the block's last page, data intact.
TEST(CacheProgram, ConfirmsInsideTheBlockAndAtItsEnd)
{
    Board board({"samsung-k9f2g08-da-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    gFlashInfo.cacheProgEn = 1;
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t block = board.DataBlock(1);
    const uint32_t pages = board.BlockSec() / spp;
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    std::vector<std::vector<uint8_t>> data;
    const uint64_t cacheBefore = board.system().counters().ops.cache_programs;
    for (uint32_t i = 0; i < pages; i++) {
        data.push_back(Pattern(block + i * spp, spp, 7));
        ASSERT_EQ(FlashProgEnhanced(block + i * spp, data.back().data(), nullptr, 1), 0);
    }
    EXPECT_EQ(board.system().counters().ops.cache_programs - cacheBefore, pages - 1)
        << "every page but the block's last uses the cache confirm";
    EXPECT_EQ(gFlashInfo.cacheProgCnt, pages);
    EXPECT_EQ(FlashWaitBusy(block, nullptr), 0);
    std::vector<uint8_t> back(spp * 512);
    for (uint32_t i = 0; i < pages; i += pages / 4) {
        ASSERT_EQ(
            FlashReadEnhanced(block + i * spp, back.data(), nullptr, static_cast<u8>(spp), 0), 0);
        EXPECT_EQ(back, data[i]) << "page " << i;
    }
    EXPECT_EQ(gFlashInfo.cacheProgCnt, 0) << "a large-page read ends the cache sequence";
}

// Without the cache flag (or without cacheProgEn) every confirm is 0x10.
TEST(CacheProgram, NotUsedWithoutFlagOrEnable)
{
    Board board({"samsung-k9f2g08-da-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t block = board.DataBlock(1);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    std::vector<uint8_t> data = Pattern(block, spp, 1);
    const uint64_t before = board.system().counters().ops.cache_programs;
    gFlashInfo.cacheProgEn = 0; // as on a flash whose record does not allow it
    ASSERT_EQ(FlashProgEnhanced(block, data.data(), nullptr, 1), 0);
    gFlashInfo.cacheProgEn = 1;
    ASSERT_EQ(FlashProgEnhanced(block + spp, data.data(), nullptr, 0), 0);
    EXPECT_EQ(board.system().counters().ops.cache_programs, before);
    gFlashInfo.cacheProgEn = 0;
    EXPECT_EQ(FlashWaitBusy(block, nullptr), 0);
}

// A failing page in a cache-program sequence is reported whenever its status is final: a page
// closed by the plain confirm (the block's last page, or a program without the cache flag) is
// checked with bit 0, alone or after cache confirms.
TEST(CacheProgram, FailureOfAPlainConfirmIsReported)
{
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> programs; // (page, cache flag), in order
        uint32_t failing;                                    // page whose program fails
    };
    const uint32_t last = 63;
    const Case cases[] = {
        {"the block's last page alone, with the cache flag", {{last, 1}}, last},
        {"a plain program after one cache program", {{0, 1}, {1, 0}}, 1},
        {"the block's last page closing a cache sequence",
            {{last - 2, 1}, {last - 1, 1}, {last, 1}}, last},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board({"samsung-k9f2g08-da-small", 4});
        ASSERT_TRUE(board.ok()) << board.error();
        gFlashInfo.cacheProgEn = 1;
        const uint32_t spp = gFlashInfo.secPerPage;
        ASSERT_EQ(board.BlockSec() / spp, last + 1);
        const uint32_t block = board.DataBlock(1);
        ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
        board.FailProgram(block + c.failing * spp);
        cx::kernel::clear_log();
        std::vector<std::vector<uint8_t>> data;
        for (const auto& [page, flag] : c.programs) {
            data.push_back(Pattern(block + page * spp, spp, 2));
            ASSERT_EQ(FlashProgEnhanced(block + page * spp, data.back().data(), nullptr, flag), 0);
        }
        FlashWaitBusy(block, nullptr);
        EXPECT_EQ(
            cx::kernel::log_count("FlashProgError at addr=" + Hex(block + c.failing * spp)), 1u);
        EXPECT_EQ(cx::kernel::log_count("FlashProgError"), 1u);
    }
}

// With twoPlaneRead the read unit is the page pair: one two-plane read command loads both
// planes and the chunks of both come out in order.
TEST(TwoPlaneRead, OneCommandReadsThePagePair)
{
    Board board({"samsung-k9f2g08-da-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    const uint32_t spp = gFlashInfo.secPerPage;
    ASSERT_EQ(gFlashInfo.planeNum, 2);
    const uint32_t block = board.DataBlock(1);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t i = 0; i < 3; i++) {
        data.push_back(Pattern(block + i * spp, spp, 3));
        ASSERT_EQ(FlashProgEnhanced(block + i * spp, data.back().data(), nullptr, 0), 0);
    }
    ASSERT_EQ(FlashWaitBusy(block, nullptr), 0);
    gFlashInfo.twoPlaneRead = 1;
    const uint64_t before = board.system().counters().ops.two_plane_reads;
    std::vector<uint8_t> back(spp * 512);
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_EQ(
            FlashReadEnhanced(block + i * spp, back.data(), nullptr, static_cast<u8>(spp), 0), 0);
        EXPECT_EQ(back, data[i]) << "page pair " << i;
    }
    EXPECT_EQ(board.system().counters().ops.two_plane_reads - before, 4u)
        << "three pairs and one ahead";
    gFlashInfo.twoPlaneRead = 0;
}

// On 8 KiB two-plane chips plane 0's chunks do not fill its page and spare, so the chip's plane 1
// output would not start where the controller's next chunk does: a record asking for two-plane
// reads there must still read every page pair right (with single-page reads).
class TwoPlaneReadUnfit : public ::testing::TestWithParam<const char*> { };

TEST_P(TwoPlaneReadUnfit, WholePairReadsReturnTheirData)
{
    Board board({GetParam(), 4});
    ASSERT_TRUE(board.ok()) << board.error();
    const uint32_t spp = gFlashInfo.secPerPage;
    ASSERT_EQ(gFlashInfo.planeNum, 2);
    ASSERT_EQ(gFlashInfo.secPerPhyPage, 16);
    const uint32_t block = board.DataBlock(1);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t i = 0; i < 2; i++) {
        data.push_back(Pattern(block + i * spp, spp, 5));
        std::vector<uint8_t> spare = SparePattern(block + i * spp, spp, 5);
        ASSERT_EQ(FlashProgEnhanced(block + i * spp, data.back().data(), spare.data(), 0), 0);
    }
    ASSERT_EQ(FlashWaitBusy(block, nullptr), 0);
    gFlashInfo.twoPlaneRead = 1;
    const uint64_t before = board.system().counters().ops.two_plane_reads;
    std::vector<uint8_t> back(spp * 512);
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_GE(FlashReadEnhanced(block + i * spp, back.data(), nullptr, static_cast<u8>(spp),
                      FLASH_NO_READ_AHEAD),
            0);
        EXPECT_EQ(back, data[i]) << "page pair " << i;
    }
    EXPECT_EQ(board.system().counters().ops.two_plane_reads, before);
    gFlashInfo.twoPlaneRead = 0;
}

INSTANTIATE_TEST_SUITE_P(EightKiBTwoPlane, TwoPlaneReadUnfit,
    ::testing::Values("samsung-k9gbg08-d7-small", "hynix-h27ubg8t2b-de-small"),
    [](const auto& info) { return TestName(info.param); });

// A read over two pages: the first is beyond rescue, the second reads after a retry. The call
// must still report the failure of the first.
TEST(ReadRetryResult, AFailedPageIsNotHiddenByALaterRescuedOne)
{
    Board board({"hynix-h27ubg8t2b-de-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    ASSERT_NE(FlashReadRetryRoutine(gFlashInfo.readRetry), nullptr);
    const uint32_t phy = gFlashInfo.secPerPhyPage;
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t block = board.DataBlock(1);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    std::vector<uint8_t> data = Pattern(block, spp, 5);
    ASSERT_EQ(FlashProgEnhanced(block, data.data(), nullptr, 0), 0);
    ASSERT_EQ(FlashWaitBusy(block, nullptr), 0);

    cx::hw::NandPageAddress lost = board.PageOf(block), rescued = board.PageOf(block + phy);
    cx::hw::BitFlipFault flips;
    flips.chip_select = lost.chip_select;
    flips.block = lost.block;
    flips.page = lost.page;
    flips.byte_count = 512;
    flips.flips = 100;
    board.system().faults().add_bit_flips(flips);
    std::vector<uint8_t> level3 = board.system().chip(rescued.chip_select).retry_defaults();
    const int offsets[4] = {0, 8, 11, 8}; // Hynix level 3
    for (int j = 0; j < 4; j++)
        level3[j] = static_cast<uint8_t>(level3[j] + offsets[j]);
    board.system().faults().require_retry_setting(
        rescued.chip_select, rescued.block, rescued.page, level3);

    cx::kernel::clear_log();
    std::vector<uint8_t> back(2 * phy * 512);
    EXPECT_EQ(FlashReadEnhanced(
                  block, back.data(), nullptr, static_cast<u8>(2 * phy), FLASH_NO_READ_AHEAD),
        -1);
    EXPECT_TRUE(cx::kernel::log_contains("FlashReadRetry error!!,row = " + Hex(block)));
    EXPECT_FALSE(cx::kernel::log_contains("FlashReadRetry error!!,row = " + Hex(block + phy)));
    EXPECT_TRUE(std::equal(back.begin() + phy * 512, back.end(), data.begin() + phy * 512))
        << "the second page was read at the retry level";
}

} // namespace
