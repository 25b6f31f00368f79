// Round trips through the page operations on every controller generation and page kind: erase a
// block, program its pages with data and spare words that name each sector, read them back whole,
// from odd sectors, across page boundaries and spare-only, then erase again and read 0xFF.
#include <gtest/gtest.h>

#include <cstring>

#include "board.h"
#include "kernel_control.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand/page_read.h"

using namespace cxtest;

namespace {

class PageOpsRoundTrip : public BoardTest {
protected:
    void TearDown() override { board_.reset(); }

    // Programs the first `pages` logical pages of the block at `block` with salt; keeps the data
    // alive (the layer holds the last program's buffer until the next operation).
    void ProgramPages(uint32_t block, uint32_t pages, uint32_t salt)
    {
        const uint32_t spp = gFlashInfo.secPerPage;
        for (uint32_t i = 0; i < pages; i++) {
            uint32_t psn = block + i * spp;
            data_.push_back(Pattern(psn, spp, salt));
            spare_.push_back(SparePattern(psn, spp, salt));
            ASSERT_EQ(FlashProgEnhanced(psn, data_.back().data(), spare_.back().data(), 0), 0)
                << psn;
        }
        ASSERT_EQ(FlashWaitBusy(block, nullptr), 0);
    }

    std::vector<std::vector<uint8_t>> data_, spare_;
};

TEST_P(PageOpsRoundTrip, ProgrammedPagesReadBackWithTheirSpareWords)
{
    const uint32_t block = board_->DataBlock(1);
    const uint32_t spp = gFlashInfo.secPerPage;
    u32 out = 0;
    cx::kernel::clear_log();
    ASSERT_EQ(FlashBlockErase(block, &out), 0);
    EXPECT_EQ(out, block);
    ProgramPages(block, 3, 1);

    for (uint32_t i = 0; i < 3; i++) {
        uint32_t psn = block + i * spp;
        std::vector<uint8_t> data(spp * 512, 0), spare(spp * 16, 0);
        ASSERT_EQ(FlashReadEnhanced(psn, data.data(), spare.data(), spp, FLASH_NO_READ_AHEAD), 0);
        EXPECT_EQ(data, Pattern(psn, spp, 1)) << "page " << i;
        for (uint32_t s = 0; s < spp; s++)
            EXPECT_EQ(SpareWord(spare, s), SpareWord(SparePattern(psn, spp, 1), s))
                << "sector " << s;
    }
    EXPECT_FALSE(cx::kernel::log_contains("error")) << "no read or program error expected";
}

TEST_P(PageOpsRoundTrip, EraseReturnsThePagesToErased)
{
    const uint32_t block = board_->DataBlock(1);
    const uint32_t spp = gFlashInfo.secPerPage;
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    ProgramPages(block, 2, 2);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);

    std::vector<uint8_t> data(spp * 512, 0), spare(spp * 16, 0);
    ASSERT_EQ(
        FlashReadEnhanced(block + spp, data.data(), spare.data(), spp, FLASH_NO_READ_AHEAD), 0);
    EXPECT_EQ(data, std::vector<uint8_t>(spp * 512, 0xFF));
    for (uint32_t s = 0; s < spp; s++)
        EXPECT_EQ(SpareWord(spare, s), 0xFFFF);
}

// Reads that start on an odd sector, end inside a chunk, or cross physical and logical page
// boundaries deliver exactly the requested sectors and nothing beyond them.
TEST_P(PageOpsRoundTrip, UnalignedReadsDeliverExactlyTheRequestedSectors)
{
    const uint32_t block = board_->DataBlock(2);
    const uint32_t spp = gFlashInfo.secPerPage;
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    ProgramPages(block, 3, 3);
    std::vector<uint8_t> all;
    std::vector<uint8_t> allSpare;
    for (uint32_t i = 0; i < 3; i++) {
        all.insert(all.end(), data_[i].begin(), data_[i].end());
        allSpare.insert(allSpare.end(), spare_[i].begin(), spare_[i].end());
    }

    struct Case {
        uint32_t first, count;
    };
    const Case cases[]
        = {{1, 1}, {1, 2}, {3, 1}, {0, 1}, {1, spp - 1}, {spp - 1, 2}, {1, 2 * spp + 1}, {2, spp}};
    for (const Case& c : cases) {
        if (c.first + c.count > 3 * spp)
            continue;
        SCOPED_TRACE(::testing::Message() << "first " << c.first << " count " << c.count);
        std::vector<uint8_t> data((c.count + 1) * 512, 0xA5), spare((c.count + 1) * 16, 0xA5);
        ASSERT_EQ(FlashReadEnhanced(
                      block + c.first, data.data(), spare.data(), static_cast<u8>(c.count), 0),
            0);
        EXPECT_TRUE(
            std::equal(data.begin(), data.begin() + c.count * 512, all.begin() + c.first * 512));
        for (uint32_t s = 0; s < c.count; s++)
            EXPECT_EQ(SpareWord(spare, s), SpareWord(allSpare, c.first + s)) << "sector " << s;
        // Nothing written past the request.
        EXPECT_EQ(
            std::vector<uint8_t>(data.end() - 512, data.end()), std::vector<uint8_t>(512, 0xA5));
        EXPECT_EQ(
            std::vector<uint8_t>(spare.end() - 16, spare.end()), std::vector<uint8_t>(16, 0xA5));
    }
}

// Spare-only reads (no data buffer) return the spare words; data-only reads leave spare alone.
TEST_P(PageOpsRoundTrip, SpareOnlyAndDataOnlyReads)
{
    const uint32_t block = board_->DataBlock(1);
    const uint32_t spp = gFlashInfo.secPerPage;
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    ProgramPages(block, 1, 4);

    std::vector<uint8_t> spare(spp * 16, 0);
    ASSERT_EQ(FlashReadEnhanced(block, nullptr, spare.data(), spp, FLASH_NO_READ_AHEAD), 0);
    for (uint32_t s = 0; s < spp; s++)
        EXPECT_EQ(SpareWord(spare, s), SpareWord(spare_[0], s));
    std::vector<uint8_t> data(spp * 512, 0);
    ASSERT_EQ(FlashReadEnhanced(block, data.data(), nullptr, spp, FLASH_NO_READ_AHEAD), 0);
    EXPECT_EQ(data, data_[0]);
}

// A program without data or spare buffers writes erased contents, not what the controller's
// buffers held from the read before.
TEST_P(PageOpsRoundTrip, ProgramWithoutBuffersWritesErasedContents)
{
    const uint32_t block = board_->DataBlock(1);
    const uint32_t spp = gFlashInfo.secPerPage;
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    ProgramPages(block, 1, 5);
    std::vector<uint8_t> data(spp * 512), spare(spp * 16);
    ASSERT_EQ(FlashReadEnhanced(block, data.data(), spare.data(), spp, FLASH_NO_READ_AHEAD), 0);

    ASSERT_EQ(FlashProgEnhanced(block + spp, nullptr, nullptr, 0), 0);
    ASSERT_EQ(FlashWaitBusy(block, nullptr), 0);
    ASSERT_EQ(
        FlashReadEnhanced(block + spp, data.data(), spare.data(), spp, FLASH_NO_READ_AHEAD), 0);
    EXPECT_EQ(data, std::vector<uint8_t>(spp * 512, 0xFF));
    for (uint32_t s = 0; s < spp; s++)
        EXPECT_EQ(SpareWord(spare, s), 0xFFFF);
}

// n = 0 returns 0 and touches neither the buffers nor the controller.
TEST_P(PageOpsRoundTrip, ZeroSectorReadTouchesNothing)
{
    const uint32_t block = board_->DataBlock(1);
    std::vector<uint8_t> data(512, 0x5A), spare(16, 0x5A);
    const uint64_t accesses = board_->system().counters().ops.register_accesses;
    EXPECT_EQ(FlashReadEnhanced(block, data.data(), spare.data(), 0, 0), 0);
    EXPECT_EQ(FlashReadPage(block, data.data(), spare.data(), 0, 0), 0);
    EXPECT_EQ(board_->system().counters().ops.register_accesses, accesses);
    EXPECT_EQ(data, std::vector<uint8_t>(512, 0x5A));
    EXPECT_EQ(spare, std::vector<uint8_t>(16, 0x5A));
}

// Reads and programs on the last FTL block of the last chip select reach that chip.
TEST_P(PageOpsRoundTrip, LastBlockOfTheLastChip)
{
    const uint32_t block = gFlashInfo.totalSec - board_->BlockSec();
    const uint32_t spp = gFlashInfo.secPerPage;
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    ProgramPages(block, 1, 6);
    std::vector<uint8_t> data(spp * 512);
    ASSERT_EQ(FlashReadEnhanced(block, data.data(), nullptr, spp, FLASH_NO_READ_AHEAD), 0);
    EXPECT_EQ(data, data_[0]);
}

INSTANTIATE_TEST_SUITE_P(AllBoards, PageOpsRoundTrip, ::testing::ValuesIn(AllBoards()),
    [](const auto& info) { return SpecName(info.param); });

} // namespace
