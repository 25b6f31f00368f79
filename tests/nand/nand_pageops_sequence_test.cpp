// Sequences of page operations that cross paths: a read-ahead followed by a program that system
// protection refuses, a small-page program followed by a large-page program of the system area,
// two-plane reads that start inside a page pair, and streaming reads of 512-byte pages.
#include <gtest/gtest.h>

#include <cstdio>

#include "board.h"
#include "kernel_control.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand/page_read.h"
#include "nand_faults.h"

using namespace cxtest;

namespace {

// A program refused by system protection still reads its chip's status first; the page the
// previous read requested ahead on that chip must be read with a fresh command afterwards.
class RefusedProgramAfterReadAhead : public BoardTest { };

TEST_P(RefusedProgramAfterReadAhead, TheAheadPageIsReadAgain)
{
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t phy = gFlashInfo.secPerPhyPage;
    const uint32_t block = board_->DataBlock(1);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t i = 0; i < 2; i++) {
        data.push_back(Pattern(block + i * spp, spp, 4));
        ASSERT_EQ(FlashProgEnhanced(block + i * spp, data.back().data(), nullptr, 0), 0);
    }
    ASSERT_EQ(FlashWaitBusy(block, nullptr), 0);

    std::vector<uint8_t> buf(phy * 512);
    ASSERT_EQ(
        FlashReadEnhanced(block, buf.data(), nullptr, static_cast<u8>(phy), 0), 0); // page 1 ahead
    const uint32_t sysPage = gFlashInfo.sysInfo.sysProtAddr + 1 - phy;
    const std::vector<uint8_t> refused = Pattern(sysPage, spp, 5);
    cx::kernel::clear_log();
    ASSERT_EQ(FlashProgEnhanced(sysPage, refused.data(), nullptr, 0), 0);
    ASSERT_TRUE(cx::kernel::log_contains("FlashSysProtChk")) << "refused by the large-page path";

    ASSERT_EQ(FlashReadEnhanced(
                  block + phy, buf.data(), nullptr, static_cast<u8>(phy), FLASH_NO_READ_AHEAD),
        0);
    const auto& page = data[phy / spp];
    const uint32_t offset = (phy % spp) * 512;
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), page.begin() + offset));
}

INSTANTIATE_TEST_SUITE_P(LargePages, RefusedProgramAfterReadAhead,
    ::testing::ValuesIn(LargePageBoards()), [](const auto& info) { return SpecName(info.param); });

// On single-plane chips with 2 KiB pages a data page is two physical pages programmed by the
// small-page path, while the system area is programmed by the large-page path. A failure of the
// first physical page must not be lost when the next program is one of the system area.
class SmallThenLargeProgram : public ::testing::TestWithParam<BoardSpec> { };

TEST_P(SmallThenLargeProgram, EarlierPhysicalPageFailureIsStillReported)
{
    Board board(GetParam());
    ASSERT_TRUE(board.ok()) << board.error();
    ASSERT_EQ(gFlashInfo.planeNum, 1);
    ASSERT_LT(gFlashInfo.secPerPhyPage, gFlashInfo.secPerPage);
    ASSERT_EQ(gFlashInfo.largePage, 1);
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t phy = gFlashInfo.secPerPhyPage;
    gFlashInfo.sysInfo.sysProtOff = FLASH_SYS_PROT_OFF;
    const uint32_t sysBlock = gFlashInfo.sysInfo.sysProtAddr + 1 - gFlashInfo.secPerPhyBlock;
    ASSERT_EQ(FlashBlockErase(sysBlock, nullptr), 0);
    const uint32_t block = board.DataBlock(1);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);

    board.FailProgram(block);
    const std::vector<uint8_t> data = Pattern(block, spp, 6), sysData = Pattern(sysBlock, spp, 7);
    cx::kernel::clear_log();
    ASSERT_EQ(FlashProgEnhanced(block, data.data(), nullptr, 0), 0);
    ASSERT_EQ(FlashProgEnhanced(sysBlock, sysData.data(), nullptr, 0), 0);
    FlashWaitBusy(sysBlock, nullptr);
    EXPECT_EQ(cx::kernel::log_count("FlashProgError at addr=" + Hex(block)), 1u)
        << spp / phy << " physical pages per data page";
    EXPECT_FALSE(cx::kernel::log_contains("FlashProgError at addr=" + Hex(sysBlock)));
}

INSTANTIATE_TEST_SUITE_P(SinglePlane, SmallThenLargeProgram,
    ::testing::Values(BoardSpec{"samsung-k9f1g08-f1-small", 2},
        BoardSpec{"samsung-k9f1g08-f1-small", 3}, BoardSpec{"samsung-k9f1g08-f1-small", 4},
        BoardSpec{"samsung-k9f2g16-ca-small", 4}),
    [](const auto& info) { return SpecName(info.param); });

// Two-plane reads: a read that starts on the plane-1 page or inside a page delivers the sectors
// asked for.
TEST(TwoPlaneReadInsideThePair, DeliversTheRequestedSectors)
{
    Board board({"samsung-k9f2g08-da-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t phy = gFlashInfo.secPerPhyPage;
    ASSERT_EQ(gFlashInfo.planeNum, 2);
    const uint32_t block = board.DataBlock(1);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 3; i++) {
        std::vector<uint8_t> page = Pattern(block + i * spp, spp, 8);
        ASSERT_EQ(FlashProgEnhanced(block + i * spp, page.data(), nullptr, 0), 0);
        ASSERT_EQ(FlashWaitBusy(block, nullptr), 0);
        data.insert(data.end(), page.begin(), page.end());
    }
    gFlashInfo.twoPlaneRead = 1;
    struct Case {
        uint32_t start, n, hint;
    };
    const Case cases[] = {{phy, phy, FLASH_NO_READ_AHEAD}, {3, 4, FLASH_NO_READ_AHEAD},
        {phy + 2, 2 * spp - phy - 2, FLASH_NO_READ_AHEAD}, {2, 2, 0}, {4, 4, 0}, {spp + 1, spp, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> back(c.n * 512);
        EXPECT_EQ(
            FlashReadEnhanced(block + c.start, back.data(), nullptr, static_cast<u8>(c.n), c.hint),
            0);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + c.start * 512))
            << "start " << c.start << " n " << c.n;
    }
    gFlashInfo.twoPlaneRead = 0;
}

// The system area has no two-plane addressing: a read over two of its physical pages reads each
// page by itself even with two-plane reads switched on.
TEST(TwoPlaneReadInsideThePair, SystemAreaPagesAreReadOneByOne)
{
    Board board({"samsung-k9f2g08-da-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t phy = gFlashInfo.secPerPhyPage;
    gFlashInfo.sysInfo.sysProtOff = FLASH_SYS_PROT_OFF;
    const uint32_t sysBlock = gFlashInfo.sysInfo.sysProtAddr + 1 - gFlashInfo.secPerPhyBlock;
    ASSERT_EQ(FlashBlockErase(sysBlock, nullptr), 0);
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 2; i++) {
        std::vector<uint8_t> page = Pattern(sysBlock + i * phy, spp, 9); // one physical page each
        ASSERT_EQ(FlashProgEnhanced(sysBlock + i * phy, page.data(), nullptr, 0), 0);
        ASSERT_EQ(FlashWaitBusy(sysBlock, nullptr), 0);
        data.insert(data.end(), page.begin(), page.begin() + phy * 512);
    }
    gFlashInfo.twoPlaneRead = 1;
    std::vector<uint8_t> back(2 * phy * 512);
    EXPECT_EQ(FlashReadEnhanced(
                  sysBlock, back.data(), nullptr, static_cast<u8>(2 * phy), FLASH_NO_READ_AHEAD),
        0);
    EXPECT_EQ(back, data);
    gFlashInfo.twoPlaneRead = 0;
}

} // namespace

namespace {

// 512-byte pages: one read command streams the following pages; a read of several sectors gets
// each page's data in order.
class StreamingRead : public ::testing::TestWithParam<BoardSpec> { };

TEST_P(StreamingRead, SeveralSectorsAfterOneCommand)
{
    Board board(GetParam());
    ASSERT_TRUE(board.ok()) << board.error();
    ASSERT_EQ(gFlashInfo.largePage, 0);
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t block = board.DataBlock(1);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    const std::vector<uint8_t> data = Pattern(block, spp, 3), spare = SparePattern(block, spp, 3);
    ASSERT_EQ(FlashProgEnhanced(block, data.data(), spare.data(), 0), 0);
    ASSERT_EQ(FlashWaitBusy(block, nullptr), 0);
    std::vector<uint8_t> back(spp * 512), backSpare(spp * 16);
    EXPECT_EQ(FlashReadPage(block, back.data(), backSpare.data(), spp, FLASH_NO_READ_AHEAD), 0);
    EXPECT_EQ(back, data);
    for (uint32_t s = 0; s < spp; s++)
        EXPECT_EQ(SpareWord(backSpare, s), SpareWord(spare, s)) << "sector " << s;
}

INSTANTIATE_TEST_SUITE_P(SmallPages, StreamingRead,
    ::testing::Values(BoardSpec{"samsung-k9f1208-512-small", 2},
        BoardSpec{"samsung-k9f1208-512-small", 3}, BoardSpec{"samsung-k9f1208-512-small", 4}),
    [](const auto& info) { return SpecName(info.param); });

} // namespace
