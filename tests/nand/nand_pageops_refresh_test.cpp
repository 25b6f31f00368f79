// Refresh recording (large pages): a read whose chunk needed at least eccBits - 3 corrections remembers its
// block once (the read itself succeeds), fewer corrections record nothing, more than the level
// fail the read with the error texts; at most ten blocks are remembered.
#include <gtest/gtest.h>

#include <cstdio>

#include "board.h"
#include "kernel_control.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

using namespace cxtest;

namespace {

// Looks at every slot, since a freed entry can leave a hole in front of entries still in use.
uint32_t RecordedBlocks()
{
    uint32_t n = 0;
    for (u32 entry : gFlashInfo.refreshBlk)
        n += entry != FLASH_REFRESH_FREE;
    return n;
}

// Matches the stored value exactly, so pass the first sector of a block; a sector further inside
// it is not found.
bool Recorded(uint32_t block)
{
    for (u32 entry : gFlashInfo.refreshBlk)
        if (entry == block)
            return true;
    return false;
}

// Gives each test two erased blocks with a programmed first page and an empty refresh table. The
// contents of block_ are kept in data_[0], those of other_ in data_[1], for comparison after
// corrected reads.
class RefreshRecording : public BoardTest {
protected:
    void Prepare() override
    {
        ASSERT_EQ(FlashReadRetryRoutine(gFlashInfo.readRetry), nullptr)
            << "boards without read retry";
        ASSERT_EQ(RecordedBlocks(), 0u);
        block_ = board_->DataBlock(1);
        other_ = board_->DataBlock(2);
        for (uint32_t b : {block_, other_}) {
            ASSERT_EQ(FlashBlockErase(b, nullptr), 0);
            // The comparison serves as the index: 0 for block_, 1 for other_. The buffer lives in
            // the fixture because the layer holds the last program's buffer until the next
            // operation.
            data_[b == other_] = Pattern(b, gFlashInfo.secPerPage, 1);
            ASSERT_EQ(FlashProgEnhanced(b, data_[b == other_].data(), nullptr, 0), 0);
        }
        // A program's status is checked only by the next operation, so this wait settles the last
        // one before a test's first read.
        ASSERT_EQ(FlashWaitBusy(block_, nullptr), 0);
        cx::kernel::clear_log();
    }
    // Puts `flips` bit errors into the first sector of the first page of `block`.
    void Flip(uint32_t block, uint32_t flips)
    {
        cx::hw::NandPageAddress page = board_->PageOf(block);
        cx::hw::BitFlipFault fault;
        fault.chip_select = page.chip_select;
        fault.block = page.block;
        fault.page = page.page;
        fault.first_byte = 0;
        fault.byte_count = 512;
        fault.flips = flips;
        board_->system().faults().add_bit_flips(fault);
    }
    s32 ReadFirstChunk(uint32_t block, std::vector<uint8_t>& buf)
    {
        // Two sectors make up one chunk, and Flip damages its first sector, so this read meets all
        // the flips.
        buf.assign(2 * 512, 0);
        return FlashReadEnhanced(block, buf.data(), nullptr, 2, FLASH_NO_READ_AHEAD);
    }
    uint32_t block_ = 0, other_ = 0;
    std::vector<uint8_t> data_[2];
};

TEST_P(RefreshRecording, ThresholdOfCorrections)
{
    const uint32_t level = gFlashInfo.eccBits;
    std::vector<uint8_t> buf;
    // The two blocks sit on either side of the threshold: were eccBits 16, block_ would need 12
    // corrections and stay unrecorded, while other_ would need 13 and be recorded.
    Flip(block_, level - 4);
    Flip(other_, level - 3);
    EXPECT_EQ(ReadFirstChunk(block_, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data_[0].begin())) << "corrected data";
    EXPECT_EQ(RecordedBlocks(), 0u) << level - 4 << " corrections are not near the limit";

    EXPECT_EQ(ReadFirstChunk(other_, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data_[1].begin())) << "corrected data";
    EXPECT_EQ(RecordedBlocks(), 1u);
    EXPECT_TRUE(Recorded(other_));

    EXPECT_EQ(ReadFirstChunk(other_, buf), 0);
    EXPECT_EQ(RecordedBlocks(), 1u) << "the block is recorded once";
    EXPECT_FALSE(cx::kernel::log_contains("error"));
}

TEST_P(RefreshRecording, BeyondTheLevelTheReadFailsWithTheTexts)
{
    Flip(block_, gFlashInfo.eccBits + 1);
    std::vector<uint8_t> buf;
    EXPECT_EQ(ReadFirstChunk(block_, buf), -1);
    EXPECT_TRUE(cx::kernel::log_contains("FlashReadPage error!!,row = " + Hex(block_)));
    EXPECT_TRUE(cx::kernel::log_contains("data:"));
    EXPECT_TRUE(cx::kernel::log_contains("[stack dump]"));
}

TEST_P(RefreshRecording, TenEntriesAtMost)
{
    const uint32_t blockSec = board_->BlockSec();
    // The eleventh call finds the table full and must be dropped. The offset varies the sector, so
    // i = 3 passes sector 3 of DataBlock(13), yet the entry must hold the start of that block.
    for (uint32_t i = 0; i < 11; i++)
        FlashRefreshRec(board_->DataBlock(10 + i) + i % blockSec); // any sector of the block
    EXPECT_EQ(RecordedBlocks(), 10u);
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(gFlashInfo.refreshBlk[i], board_->DataBlock(10 + i));
    EXPECT_FALSE(Recorded(board_->DataBlock(20)));
    // A freed entry takes the next block.
    gFlashInfo.refreshBlk[4] = FLASH_REFRESH_FREE;
    FlashRefreshRec(board_->DataBlock(20) + 1);
    EXPECT_EQ(gFlashInfo.refreshBlk[4], board_->DataBlock(20));
}

// Slot 0 is free while slot 1 still holds DataBlock(11). Recording must search the whole table
// before it takes a free slot; stopping at the hole would store the block again in slot 0 and make
// the count 2.
TEST_P(RefreshRecording, ABlockBehindAFreedEntryIsNotRecordedTwice)
{
    FlashRefreshRec(board_->DataBlock(10));
    FlashRefreshRec(board_->DataBlock(11));
    gFlashInfo.refreshBlk[0] = FLASH_REFRESH_FREE; // the refresh of the first block is done
    FlashRefreshRec(board_->DataBlock(11) + 1);
    EXPECT_EQ(RecordedBlocks(), 1u);
    EXPECT_EQ(gFlashInfo.refreshBlk[1], board_->DataBlock(11));
}

TEST_P(RefreshRecording, SystemAreaRecordsPhysicalBlocks)
{
    // The entry is rounded down to a physical block: if secPerPhyBlock were 256, sector 259 would
    // be recorded as 256.
    const uint32_t psn = gFlashInfo.secPerPhyBlock + 3; // second physical block of the area
    FlashRefreshRec(psn);
    EXPECT_TRUE(Recorded(gFlashInfo.secPerPhyBlock));
}

// Only boards without a read retry routine fit here, as Prepare asserts that there is none.
INSTANTIATE_TEST_SUITE_P(Boards, RefreshRecording,
    ::testing::Values(BoardSpec{"samsung-k9f1g08-f1-small", 2},
        BoardSpec{"samsung-k9f1g08-f1-small", 4}, BoardSpec{"samsung-k9f2g08-da-small", 4},
        BoardSpec{"samsung-k9gbg08-d7-small", 3}),
    [](const auto& info) { return SpecName(info.param); });

} // namespace
