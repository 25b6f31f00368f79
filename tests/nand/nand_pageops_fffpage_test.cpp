// FFFPage finds the first unwritten page of an FTL block from the spare words alone: 0 on an
// erased block, k x secPerPage after k pages, the block size on a full block; a page that fails
// its read is not unwritten.
#include <gtest/gtest.h>

#include "board.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

using namespace cxtest;

namespace {

class FirstFreePage : public BoardTest {
protected:
    void Prepare() override
    {
        block_ = ErasedDataBlock(1);
        pages_ = board_->BlockSec() / gFlashInfo.secPerPage;
    }
    void ProgramPages(uint32_t count)
    {
        const uint32_t spp = gFlashInfo.secPerPage;
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t psn = block_ + i * spp;
            data_ = Pattern(psn, spp, 1);
            spare_ = SparePattern(psn, spp, 1);
            ASSERT_EQ(FlashProgEnhanced(psn, data_.data(), spare_.data(), 0), 0);
        }
        ASSERT_EQ(FlashWaitBusy(block_, nullptr), 0);
    }
    uint32_t block_ = 0, pages_ = 0;
    std::vector<uint8_t> data_, spare_;
};

TEST_P(FirstFreePage, ErasedBlockGivesZero) { EXPECT_EQ(FFFPage(block_), 0); }

TEST_P(FirstFreePage, PartlyWrittenBlocksGiveTheWrittenSectors)
{
    uint32_t written = 0;
    for (uint32_t target : {1u, 2u, 3u, pages_ / 2, pages_ - 1}) {
        if (target <= written)
            continue;
        const uint32_t spp = gFlashInfo.secPerPage;
        for (uint32_t i = written; i < target; i++) {
            const uint32_t psn = block_ + i * spp;
            data_ = Pattern(psn, spp, 2);
            spare_ = SparePattern(psn, spp, 2);
            ASSERT_EQ(FlashProgEnhanced(psn, data_.data(), spare_.data(), 0), 0);
        }
        written = target;
        EXPECT_EQ(FFFPage(block_), written * spp) << written << " pages written";
    }
}

TEST_P(FirstFreePage, FullBlockGivesTheBlockSize)
{
    ProgramPages(pages_);
    EXPECT_EQ(FFFPage(block_), board_->BlockSec());
}

// A program cut short after its first bytes leaves a page that fails its check while its first
// spare word still reads erased: it counts as written, so that nothing is programmed over it.
TEST_P(FirstFreePage, APageThatFailsItsReadCountsAsWritten)
{
    ProgramPages(2);
    const cx::hw::NandPageAddress at = board_->PageOf(block_ + 2 * gFlashInfo.secPerPage);
    cx::hw::BitFlipFault flips;
    flips.chip_select = at.chip_select;
    flips.block = at.block;
    flips.page = at.page;
    flips.byte_count = 512;
    flips.flips = 100;
    ASSERT_EQ(board_->system().faults().add_bit_flips(flips), "");
    EXPECT_EQ(FFFPage(block_), 3 * gFlashInfo.secPerPage);
}

// Boards whose blocks are small enough to fill in a test.
INSTANTIATE_TEST_SUITE_P(Boards, FirstFreePage,
    ::testing::Values(BoardSpec{"samsung-k9f1208-512-small", 4},
        BoardSpec{"samsung-k9f1g08-f1-small", 2}, BoardSpec{"samsung-k9f2g08-da-small", 4},
        BoardSpec{"samsung-tlc-d7-192-small", 4}, BoardSpec{"samsung-k9gbg08-d7-small", 3}),
    [](const auto& info) { return SpecName(info.param); });

} // namespace
