// Read-ahead: sequential reads with hint 0 send one read command per page (the chip loads the
// next page while the caller works); a program or erase in between cancels the shortcut, and an
// explicit hint or none behaves as asked. Counted with the model's page-load counter.
#include <gtest/gtest.h>

#include "board.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"

using namespace cxtest;

namespace {

// Large-page boards (the 512-byte-page read streams and has no read-ahead).
class ReadAhead : public BoardTest {
protected:
    void Prepare() override
    {
        block_ = ErasedDataBlock(1);
        phy_ = gFlashInfo.secPerPhyPage;
        const uint32_t spp = gFlashInfo.secPerPage;
        for (uint32_t i = 0; i < 4; i++) {
            data_.push_back(Pattern(block_ + i * spp, spp, 9));
            ASSERT_EQ(FlashProgEnhanced(block_ + i * spp, data_.back().data(), nullptr, 0), 0);
        }
        ASSERT_EQ(FlashWaitBusy(block_, nullptr), 0);
    }
    // Reads physical page k of the block with `hint` and checks its data.
    void ReadPhysicalPage(uint32_t k, uint32_t hint)
    {
        std::vector<uint8_t> buf(phy_ * 512);
        const uint32_t psn = block_ + k * phy_;
        ASSERT_EQ(FlashReadEnhanced(psn, buf.data(), nullptr, static_cast<u8>(phy_), hint), 0);
        const uint32_t spp = gFlashInfo.secPerPage;
        const auto& page = data_[k * phy_ / spp];
        const uint32_t offset = (k * phy_ % spp) * 512;
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), page.begin() + offset))
            << "physical page " << k;
    }

    uint32_t block_ = 0, phy_ = 0;
    std::vector<std::vector<uint8_t>> data_;
};

TEST_P(ReadAhead, SequentialReadsSendOneReadCommandPerPage)
{
    const uint64_t before = board_->PageReads();
    const uint32_t pages = 2 * gFlashInfo.secPerPage / phy_; // the first two logical pages
    for (uint32_t k = 0; k < pages; k++)
        ReadPhysicalPage(k, 0);
    // One load per page read, plus the read-ahead of the page after the last.
    EXPECT_EQ(board_->PageReads() - before, pages + 1);
}

TEST_P(ReadAhead, ProgramBetweenTwoReadsForcesTheReadCommand)
{
    ReadPhysicalPage(0, 0); // loads page 0, requests page 1 ahead
    const uint32_t other = board_->DataBlock(2);
    ASSERT_EQ(FlashBlockErase(other, nullptr), 0);
    std::vector<uint8_t> data = Pattern(other, gFlashInfo.secPerPage, 1);
    ASSERT_EQ(FlashProgEnhanced(other, data.data(), nullptr, 0), 0);

    const uint64_t before = board_->PageReads();
    ReadPhysicalPage(1, FLASH_NO_READ_AHEAD);
    EXPECT_EQ(board_->PageReads() - before, 1u) << "page 1 must be read again after the program";
}

TEST_P(ReadAhead, WithoutAProgramTheAheadPageIsNotReadAgain)
{
    ReadPhysicalPage(0, 0);
    const uint64_t before = board_->PageReads();
    ReadPhysicalPage(1, FLASH_NO_READ_AHEAD);
    EXPECT_EQ(board_->PageReads() - before, 0u);
}

TEST_P(ReadAhead, ExplicitHintLoadsThatPage)
{
    const uint32_t target = block_ + 3 * phy_;
    ReadPhysicalPage(0, target);
    const uint64_t before = board_->PageReads();
    ReadPhysicalPage(3, FLASH_NO_READ_AHEAD);
    EXPECT_EQ(board_->PageReads() - before, 0u) << "page 3 was requested ahead by the hint";
    ReadPhysicalPage(1, FLASH_NO_READ_AHEAD);
    EXPECT_EQ(board_->PageReads() - before, 1u);
}

TEST_P(ReadAhead, NoHintRequestsNothing)
{
    const uint64_t before = board_->PageReads();
    ReadPhysicalPage(0, FLASH_NO_READ_AHEAD);
    EXPECT_EQ(board_->PageReads() - before, 1u);
}

INSTANTIATE_TEST_SUITE_P(LargePages, ReadAhead, ::testing::ValuesIn(LargePageBoards()),
    [](const auto& info) { return SpecName(info.param); });

} // namespace
