// System protection: while it is on, programs and erases of the loader's system area (or of
// anything while no system area is known) are refused with result 0 and leave the flash as it
// was; the large-page program prints why. With the switch-off value they go through.
#include <gtest/gtest.h>

#include <cstdio>

#include "board.h"
#include "kernel_control.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"

using namespace cxtest;

namespace {

// Each test compares the board's program and erase counters before and after its calls, because a
// refused operation returns 0 just like a successful one. Prepare supplies two targets that end on
// the last protected sector, and the tests then change one field of gFlashInfo.sysInfo, or none,
// before they program or erase.
class SystemProtection : public BoardTest {
protected:
    void Prepare() override
    {
        // WithoutAKnownSystemAreaEverythingIsProtected sets this count to exactly 2, so a board
        // starting there would have every block refused and the other tests could not tell the
        // areas apart.
        ASSERT_GT(gFlashInfo.sysInfo.rsvdBlkNum, 2);
        ASSERT_NE(gFlashInfo.sysInfo.sysProtOff, FLASH_SYS_PROT_OFF)
            << "FlashInit leaves protection on";
        // The last physical page of the system area: programmed by the page path (not the small
        // one) on every board whose logical page is one physical page or more.
        lastPage_ = gFlashInfo.sysInfo.sysProtAddr + 1 - gFlashInfo.secPerPhyPage;
        // sysProtAddr is the last protected sector itself, hence the + 1: with sysProtAddr 1023
        // and 64 sectors per block, this gives 960, and the block covers 960 to 1023.
        lastBlock_ = gFlashInfo.sysInfo.sysProtAddr + 1 - gFlashInfo.secPerBlock;
        // Drops start-up messages, so the log checks see only what the test body causes.
        cx::kernel::clear_log();
    }
    uint32_t lastPage_ = 0, lastBlock_ = 0;
};

TEST_P(SystemProtection, ProgramAndEraseOfTheSystemAreaAreRefused)
{
    const uint64_t programs = board_->Programs(), erases = board_->Erases();
    std::vector<uint8_t> data = Pattern(lastPage_, gFlashInfo.secPerPage, 1);
    EXPECT_EQ(FlashProgEnhanced(lastPage_, data.data(), nullptr, 0), 0);
    EXPECT_EQ(FlashBlockErase(lastBlock_, nullptr), 0);
    EXPECT_EQ(board_->Programs(), programs);
    EXPECT_EQ(board_->Erases(), erases);
    // Both conditions must hold: 1 plane of 1 sector gives 1 and is small, 2 planes of 4 sectors
    // give 8 and are not, and largePage rules it out whatever the product.
    const bool smallPath
        = gFlashInfo.planeNum * gFlashInfo.secPerPhyPage <= 7 && !gFlashInfo.largePage;
    if (!smallPath) {
        EXPECT_TRUE(
            cx::kernel::log_contains("FlashProgEnhanced FlashSysProtChk  sec = " + Hex(lastPage_)));
        EXPECT_TRUE(cx::kernel::log_contains(
            "gFlashInfo.sysInfo.sysProtAddr = " + Hex(gFlashInfo.sysInfo.sysProtAddr)));
    } else {
        EXPECT_FALSE(cx::kernel::log_contains("FlashSysProtChk"))
            << "the small-page path refuses silently";
    }
}

TEST_P(SystemProtection, FirstSectorBeyondTheProtectedAreaIsWritable)
{
    const uint32_t first = gFlashInfo.sysInfo.sysProtAddr + 1;
    // The first free sector must start a block, otherwise the erase below would also cover
    // protected sectors.
    ASSERT_EQ(first % board_->BlockSec(), 0u);
    const uint64_t erases = board_->Erases();
    ASSERT_EQ(FlashBlockErase(first, nullptr), 0);
    EXPECT_GT(board_->Erases(), erases);
    std::vector<uint8_t> data = Pattern(first, gFlashInfo.secPerPage, 2),
                         back(gFlashInfo.secPerPage * 512);
    ASSERT_EQ(FlashProgEnhanced(first, data.data(), nullptr, 0), 0);
    ASSERT_EQ(
        FlashReadEnhanced(first, back.data(), nullptr, gFlashInfo.secPerPage, FLASH_NO_READ_AHEAD),
        0);
    EXPECT_EQ(back, data);
    EXPECT_FALSE(cx::kernel::log_contains("FlashSysProtChk"));
}

TEST_P(SystemProtection, SwitchedOffTheSystemAreaIsWritten)
{
    gFlashInfo.sysInfo.sysProtOff = FLASH_SYS_PROT_OFF;
    const uint64_t erases = board_->Erases();
    ASSERT_EQ(FlashBlockErase(lastBlock_, nullptr), 0);
    // The counter must grow, since the 0 above would also be returned by a refusal.
    EXPECT_GT(board_->Erases(), erases);
    // Sectors to read back and compare: one physical page, or 4 where large pages are off and a
    // physical page has fewer than 8 sectors.
    const uint32_t n
        = gFlashInfo.secPerPhyPage >= 8 || gFlashInfo.largePage ? gFlashInfo.secPerPhyPage : 4;
    std::vector<uint8_t> data = Pattern(lastPage_, gFlashInfo.secPerPage, 3), back(n * 512);
    ASSERT_EQ(FlashProgEnhanced(lastBlock_, data.data(), nullptr, 0), 0);
    ASSERT_EQ(FlashReadEnhanced(
                  lastBlock_, back.data(), nullptr, static_cast<u8>(n), FLASH_NO_READ_AHEAD),
        0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
    EXPECT_FALSE(cx::kernel::log_contains("FlashSysProtChk"));
}

TEST_P(SystemProtection, WithoutAKnownSystemAreaEverythingIsProtected)
{
    // Block 4 past the system area is normally writable, so only this count can cause the refusals
    // below.
    gFlashInfo.sysInfo.rsvdBlkNum = 2;
    const uint32_t far = board_->DataBlock(4);
    const uint64_t programs = board_->Programs(), erases = board_->Erases();
    std::vector<uint8_t> data = Pattern(far, gFlashInfo.secPerPage, 4);
    EXPECT_EQ(FlashBlockErase(far, nullptr), 0);
    EXPECT_EQ(FlashProgEnhanced(far, data.data(), nullptr, 0), 0);
    EXPECT_EQ(board_->Programs(), programs);
    EXPECT_EQ(board_->Erases(), erases);
}

INSTANTIATE_TEST_SUITE_P(AllBoards, SystemProtection, ::testing::ValuesIn(AllBoards()),
    [](const auto& info) { return SpecName(info.param); });

} // namespace
