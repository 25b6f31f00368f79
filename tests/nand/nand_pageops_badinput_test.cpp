// Bad input at the page operations: PSNs beyond the last chip and counts outside the ranges give
// the results and texts of the layer, touch no chip and write nothing outside the caller's
// buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "kernel_control.h"
#include "nand/block_erase.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand/nandc.h"
#include "nand/page_read.h"

using namespace cxtest;

namespace {

class BadInput : public BoardTest {
protected:
    void Prepare() override { cx::kernel::clear_log(); }
    // The failure text of a read of psn: the plain one, or the retry one on chips with read retry.
    std::string ReadErrorText(uint32_t psn)
    {
        const char* head = FlashReadRetryRoutine(gFlashInfo.readRetry)
            ? "FlashReadRetry error!!,row = "
            : "FlashReadPage error!!,row = ";
        return head + Hex(psn);
    }
    uint64_t ChipOps()
    {
        const auto& ops = board_->system().counters().ops;
        return ops.page_reads + ops.programs + ops.erases + ops.status_reads;
    }
};

TEST_P(BadInput, PsnBeyondTheLastChip)
{
    const uint32_t spp = gFlashInfo.secPerPage;
    for (uint32_t psn : {gFlashInfo.totalSec, gFlashInfo.totalSec + spp, 0xFFFFFF00u}) {
        SCOPED_TRACE(psn);
        cx::kernel::clear_log();
        const uint64_t ops = ChipOps();
        std::vector<uint8_t> data(spp * 512 + 512, 0x3C), spare(spp * 16 + 16, 0x3C);
        EXPECT_EQ(FlashReadPage(psn, data.data(), spare.data(), 2, 0), -1);
        EXPECT_EQ(FlashReadEnhanced(psn, data.data(), spare.data(), static_cast<u8>(spp), 0), -1);
        EXPECT_TRUE(cx::kernel::log_contains(ReadErrorText(psn)));
        EXPECT_EQ(FlashProgEnhanced(psn, data.data(), spare.data(), 0), -1);
        u32 out = 0;
        EXPECT_EQ(FlashBlockErase(psn, &out), -1);
        EXPECT_EQ(out, psn);
        EXPECT_EQ(FlashBlockEraseSmallPage(psn), 0);
        EXPECT_EQ(FlashReadStatus(psn), 0x40);
        EXPECT_EQ(ChipOps(), ops) << "no chip is addressed";
        EXPECT_EQ(
            std::vector<uint8_t>(data.end() - 512, data.end()), std::vector<uint8_t>(512, 0x3C));
    }
}

// A read that runs off the end of the flash delivers what exists and fails for the rest.
TEST_P(BadInput, ReadAcrossTheEndOfTheFlash)
{
    const uint32_t phy = gFlashInfo.secPerPhyPage;
    const uint32_t last = gFlashInfo.totalSec - board_->BlockSec();
    ASSERT_EQ(FlashBlockErase(last, nullptr), 0);
    const uint32_t psn = gFlashInfo.totalSec - phy;
    std::vector<uint8_t> data((phy + 2) * 512, 0x11);
    EXPECT_EQ(FlashReadEnhanced(psn, data.data(), nullptr, static_cast<u8>(phy + 2), 0), -1);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + phy * 512),
        std::vector<uint8_t>(phy * 512, 0xFF))
        << "the erased last page is delivered";
    EXPECT_TRUE(cx::kernel::log_contains(ReadErrorText(gFlashInfo.totalSec)));
}

// FlashReadPage keeps to one page: a count larger than the rest of the page reads only the page.
TEST_P(BadInput, PageReadCountBeyondThePage)
{
    if (!gFlashInfo.largePage)
        GTEST_SKIP() << "512-byte pages stream into the next page by design";
    const uint32_t phy = gFlashInfo.secPerPhyPage;
    const uint32_t block = board_->DataBlock(1);
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    std::vector<uint8_t> prog = Pattern(block, gFlashInfo.secPerPage, 1);
    ASSERT_EQ(FlashProgEnhanced(block, prog.data(), nullptr, 0), 0);
    std::vector<uint8_t> data((phy + 8) * 512, 0x77);
    EXPECT_GE(FlashReadPage(block + 1, data.data(), nullptr, phy + 8, FLASH_NO_READ_AHEAD), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + (phy - 1) * 512, prog.begin() + 512));
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + (phy - 1) * 512, data.end()),
        std::vector<uint8_t>((9) * 512, 0x77));
}

// The largest count of one call (255 sectors) reads through many pages.
TEST_P(BadInput, LargestCountReadsThroughManyPages)
{
    const uint32_t block = board_->DataBlock(1);
    if (board_->BlockSec() < 256)
        GTEST_SKIP();
    ASSERT_EQ(FlashBlockErase(block, nullptr), 0);
    std::vector<uint8_t> data(255 * 512 + 512, 0x42);
    EXPECT_EQ(FlashReadEnhanced(block + 1, data.data(), nullptr, 255, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 255 * 512),
        std::vector<uint8_t>(255 * 512, 0xFF));
    EXPECT_EQ(std::vector<uint8_t>(data.end() - 512, data.end()), std::vector<uint8_t>(512, 0x42));
}

INSTANTIATE_TEST_SUITE_P(AllBoards, BadInput, ::testing::ValuesIn(AllBoards()),
    [](const auto& info) { return SpecName(info.param); });

// Before FlashInit the record is empty: the operations fail or do nothing, without dividing by
// zero or touching a register window.
TEST(BadInputUninitialised, EmptyRecord)
{
    FlashInfo saved = gFlashInfo;
    std::memset(&gFlashInfo, 0, sizeof gFlashInfo);
    std::vector<uint8_t> data(4096, 0);
    FlashRefreshRec(5);
    EXPECT_EQ(FFFPage(0), 0);
    EXPECT_EQ(FlashGetPageSize(), 0u);
    EXPECT_EQ(FlashReadEnhanced(0, data.data(), nullptr, 4, 0), -1);
    gFlashInfo = saved;
}

} // namespace
