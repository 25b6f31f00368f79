// The deferred status check: a page program returns before the chip has finished, and the next
// flash operation learns of a failure; the check happens once, for the failed operation's block;
// an erase failure is reported by the erase itself. Until the FTL replaces blocks, a failure is
// printed and the caller's PSN stays where it was.
#include <gtest/gtest.h>

#include <cstdio>

#include "board.h"
#include "kernel_control.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

using namespace cxtest;

namespace {

class DeferredStatus : public BoardTest {
protected:
    void Prepare() override
    {
        block_ = ErasedDataBlock(1);
        ErasedDataBlock(2);
        cx::kernel::clear_log();
    }
    uint32_t block_ = 0;
};

TEST_P(DeferredStatus, FailedProgramIsReportedByTheNextWaitOnce)
{
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t psn = block_ + spp;
    board_->FailProgram(psn);
    std::vector<uint8_t> data = Pattern(psn, spp, 1);
    ASSERT_EQ(FlashProgEnhanced(psn, data.data(), nullptr, 0), 0) << "the failure is not known yet";
    EXPECT_FALSE(cx::kernel::log_contains("FlashProgError"));
    EXPECT_EQ(gFlashInfo.pendValid, 1);

    u32 inout = psn + spp;
    EXPECT_EQ(FlashWaitBusy(psn + spp, &inout), -1);
    EXPECT_EQ(cx::kernel::log_count("FlashProgError at addr=" + Hex(psn)), 1u);
    EXPECT_EQ(inout, psn + spp) << "no replacement block before the FTL: the PSN stays";
    EXPECT_EQ(FlashWaitBusy(psn + spp, &inout), 0) << "the status is checked once";
    EXPECT_EQ(cx::kernel::log_count("FlashProgError"), 1u);
}

TEST_P(DeferredStatus, ReadOfAnotherBlockCompletesTheCheckFirst)
{
    const uint32_t spp = gFlashInfo.secPerPage;
    board_->FailProgram(block_);
    std::vector<uint8_t> data = Pattern(block_, spp, 1);
    ASSERT_EQ(FlashProgEnhanced(block_, data.data(), nullptr, 0), 0);
    std::vector<uint8_t> buf(spp * 512);
    const uint32_t other = board_->DataBlock(2);
    u32 inout = other;
    EXPECT_EQ(
        FlashReadEnhanced(other, buf.data(), nullptr, static_cast<u8>(spp), FLASH_NO_READ_AHEAD),
        0);
    EXPECT_TRUE(cx::kernel::log_contains("FlashProgError at addr=" + Hex(block_)));
    EXPECT_EQ(gFlashInfo.pendValid, 0);
    EXPECT_EQ(FlashWaitBusy(other, &inout), 0);
    EXPECT_EQ(inout, other);
}

TEST_P(DeferredStatus, SuccessfulProgramsAreNotReported)
{
    const uint32_t spp = gFlashInfo.secPerPage;
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t i = 0; i < 3; i++) {
        data.push_back(Pattern(block_ + i * spp, spp, 2));
        ASSERT_EQ(FlashProgEnhanced(block_ + i * spp, data.back().data(), nullptr, 0), 0);
    }
    EXPECT_EQ(FlashWaitBusy(block_, nullptr), 0);
    EXPECT_FALSE(cx::kernel::log_contains("FlashProgError"));
}

// Every physical page of a logical page counts: a failure of the first of two small physical
// pages is not hidden by the second page's good status.
TEST_P(DeferredStatus, FailureOfAnyPhysicalPageOfTheLogicalPageIsReported)
{
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t phy = gFlashInfo.secPerPhyPage;
    board_->FailProgram(block_); // the first physical page only
    std::vector<uint8_t> data = Pattern(block_, spp, 3);
    ASSERT_EQ(FlashProgEnhanced(block_, data.data(), nullptr, 0), 0);
    EXPECT_EQ(FlashWaitBusy(block_ + spp, nullptr), -1)
        << spp / phy << " physical pages per logical page";
    EXPECT_TRUE(cx::kernel::log_contains("FlashProgError at addr=" + Hex(block_)));
}

TEST_P(DeferredStatus, EraseFailureIsReportedByTheErase)
{
    const uint32_t other = board_->DataBlock(3);
    board_->FailErase(other);
    u32 out = 0;
    EXPECT_EQ(FlashBlockErase(other, &out), -1);
    EXPECT_EQ(out, other);
    EXPECT_EQ(cx::kernel::log_count("FlashProgError at addr=" + Hex(other)), 1u);
    EXPECT_EQ(FlashWaitBusy(other, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(AllBoards, DeferredStatus, ::testing::ValuesIn(AllBoards()),
    [](const auto& info) { return SpecName(info.param); });

} // namespace

namespace {

// 512-byte pages: one logical block is eight physical blocks, erased in turn; the first failing
// one ends the erase with -1.
TEST(SmallBlockErase, EightPhysicalBlocksUpToTheFirstFailure)
{
    Board board({"samsung-k9f1208-512-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    ASSERT_EQ(gFlashInfo.secPerPhyPage, 1);
    const uint32_t block = board.DataBlock(1);
    uint64_t before = board.Erases();
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    EXPECT_EQ(board.Erases() - before, 8u);

    board.FailErase(block + 2 * gFlashInfo.secPerPhyBlock);
    before = board.Erases();
    EXPECT_EQ(FlashBlockErase(block, nullptr), -1);
    EXPECT_EQ(board.Erases() - before, 3u) << "stops at the failing third block";
}

// Generation 2 checks each sector of a chunk separately: a read that starts on the odd sector is
// not failed by a bad even sector it does not deliver.
TEST(OddStartOnGenerationTwo, TheSkippedEvenSectorDoesNotFailTheRead)
{
    Board board({"samsung-k9f1g08-f1-small", 2});
    ASSERT_TRUE(board.ok()) << board.error();
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t block = board.DataBlock(1);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    std::vector<uint8_t> data = Pattern(block, spp, 8);
    ASSERT_EQ(FlashProgEnhanced(block, data.data(), nullptr, 0), 0);
    ASSERT_EQ(FlashWaitBusy(block, nullptr), 0);
    cx::hw::NandPageAddress page = board.PageOf(block);
    cx::hw::BitFlipFault flips;
    flips.chip_select = page.chip_select;
    flips.block = page.block;
    flips.page = page.page;
    flips.byte_count = 512; // sector 0 only
    flips.flips = gFlashInfo.eccBits + 2;
    board.system().faults().add_bit_flips(flips);

    std::vector<uint8_t> back(3 * 512);
    EXPECT_EQ(FlashReadEnhanced(block + 1, back.data(), nullptr, 3, FLASH_NO_READ_AHEAD), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 512));
    EXPECT_EQ(FlashReadEnhanced(block, back.data(), nullptr, 2, FLASH_NO_READ_AHEAD), -1);
}

} // namespace
