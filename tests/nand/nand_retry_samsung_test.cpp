// Samsung read retry through the chip model: nineteen levels relative to the chip's own register
// values, the values put back, one last read at them when every level failed, and no bus cycle
// at all on chips the routine is not for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "common/register_windows.h"
#include "loader_geometry.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_init.h"
#include "nand/read_retry.h"

namespace cxtest {
namespace {

// Offsets of the nineteen Samsung levels (subtracted from the values read).
const int kSamsungLevels[19][9] = {
    {-9, -8, -9, -9, -9, -8, -7, -7, 10},
    {-9, -7, -9, -9, -8, -7, -5, -5, 10},
    {-8, -6, -8, -8, -7, -6, -4, -4, 10},
    {-7, -5, -7, -7, -6, -5, -3, -3, 10},
    {-6, -4, -6, -6, -5, -4, -2, -2, 10},
    {-5, -3, -5, -5, -4, -3, -1, -1, 10},
    {-4, -2, -4, -4, -3, -2, 0, 0, 10},
    {-4, -1, -3, -4, -2, -1, 1, 1, 10},
    {-4, 0, -2, -4, -1, 0, 2, 2, 10},
    {-1, 1, -1, -1, 0, 1, 3, 3, 10},
    {0, 4, 0, 0, 1, 4, 4, 4, 10},
    {1, 3, 0, 1, 2, 3, 5, 5, 10},
    {2, 4, 0, 2, 3, 4, 6, 6, 10},
    {2, 5, 1, 2, 4, 5, 7, 7, 10},
    {2, 6, 2, 2, 5, 6, 8, 8, 10},
    {3, 7, 3, 3, 6, 7, 9, 9, 10},
    {4, 8, 4, 4, 7, 8, 12, 10, 10},
    {5, 9, 5, 5, 8, 9, 13, 11, 10},
    {6, 10, 6, 6, 9, 10, 14, 12, 10},
};

std::vector<u8> LevelSetting(const std::vector<u8>& values, int level)
{
    std::vector<u8> v(9);
    for (int k = 0; k < 9; k++)
        v[k] = (u8)(values[k] - kSamsungLevels[level][k]);
    return v;
}

class NandRetrySamsung : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(boot.FormatAndStart({"samsung-tlc-d7-192-small"}));
        ASSERT_EQ(gFlashInfo.readRetry, FLASH_READ_RETRY_SAMSUNG);
        ASSERT_EQ(gFlashInfo.planeNum, 1u);
        // The last page of a pool block: a read-ahead after it would leave the block, so the
        // block's read counter counts exactly the reads of this page.
        u32 block = boot.PoolBlockPsn(2);
        boot.WriteFirstPage(block, Pattern(0, gFlashInfo.secPerPage, 1)); // erases the block
        psn = block + (gFlashInfo.pagePerBlock - 1) * gFlashInfo.secPerPhyPage;
        data = Pattern(psn, gFlashInfo.secPerPage, 0);
        ASSERT_EQ(FlashProgEnhanced(psn, data.data(), nullptr, 0), 0);
        ASSERT_EQ(FlashWaitBusy(psn, nullptr), 0);
        at = boot.PageOf(psn);
        ASSERT_EQ(at.page, gFlashInfo.pagePerBlock - 1);
    }

    u32 BlockReads() { return boot.system().counters().block(at.chip_select, at.block).reads; }

    Board boot;
    u32 psn = 0;
    std::vector<u8> data;
    cx::hw::NandPageAddress at{};
};

// Every level's offsets: a page readable only at level i is read by the (i + 1)-th retry read.
TEST_F(NandRetrySamsung, EachLevelSubtractsItsOwnOffsetsFromTheChipsValues)
{
    const std::vector<u8> values = boot.chip().retry_registers();
    std::vector<u8> out(data.size());
    cx::kernel::clear_log();
    for (int level = 0; level < 19; level++) {
        boot.system().faults().require_retry_setting(
            at.chip_select, at.block, at.page, LevelSetting(values, level));
        u32 before = BlockReads();
        EXPECT_EQ(
            FlashReadEnhanced(psn, out.data(), nullptr, gFlashInfo.secPerPage, FLASH_NO_READ_AHEAD),
            0)
            << "level " << level;
        EXPECT_EQ(BlockReads() - before, 1u + (u32)level + 1u) << "level " << level;
        EXPECT_EQ(out, data) << "level " << level;
        EXPECT_EQ(boot.chip().retry_registers(), values) << "level " << level;
    }
    EXPECT_FALSE(cx::kernel::log_contains("FlashReadRetry error!!"));
    for (u32 e : gFlashInfo.refreshBlk)
        EXPECT_EQ(e, FLASH_REFRESH_FREE) << "the Samsung routine never records";
}

TEST_F(NandRetrySamsung, APageFailingEveryLevelIsReadOnceMoreAtTheChipsValues)
{
    const std::vector<u8> values = boot.chip().retry_registers();
    boot.system().faults().require_retry_setting(0, at.block, at.page, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    std::vector<u8> out(data.size(), 0);
    u32 before = BlockReads();
    u64 writesBefore = boot.ops().retry_register_writes;
    u64 readsBefore = boot.ops().retry_register_reads;
    EXPECT_EQ(SamsungReadRetrial(psn, out.data(), nullptr, gFlashInfo.secPerPage), -1);
    EXPECT_EQ(BlockReads() - before, 19u + 1u)
        << "nineteen levels and the read at the chip's values";
    EXPECT_EQ(boot.ops().retry_register_reads - readsBefore, 9u);
    EXPECT_EQ(boot.ops().retry_register_writes - writesBefore, 20u * 9u)
        << "nine registers per level, and once more to put the values back";
    EXPECT_EQ(boot.chip().retry_registers(), values);
    for (u32 e : gFlashInfo.refreshBlk)
        EXPECT_EQ(e, FLASH_REFRESH_FREE);
}

TEST_F(NandRetrySamsung, TheLayerReportsAPageThatNoSettingReads)
{
    boot.system().faults().require_retry_setting(0, at.block, at.page, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    std::vector<u8> out(data.size(), 0);
    cx::kernel::clear_log();
    EXPECT_EQ(
        FlashReadEnhanced(psn, out.data(), nullptr, gFlashInfo.secPerPage, FLASH_NO_READ_AHEAD),
        -1);
    char text[64];
    snprintf(text, sizeof(text), "FlashReadRetry error!!,row = %x", psn);
    EXPECT_TRUE(cx::kernel::log_contains(text));
    EXPECT_EQ(boot.chip().retry_registers(), boot.chip().retry_defaults());
}

// Chips the Samsung routine is not for: it returns at once, before any bus cycle.
class NandRetrySamsungOtherChip : public ::testing::TestWithParam<const char*> { };

TEST_P(NandRetrySamsungOtherChip, ReturnsMinusOneWithoutTouchingTheBus)
{
    Board boot;
    ASSERT_TRUE(boot.FormatAndStart({GetParam()}));
    u64 accesses = boot.ops().register_accesses;
    u64 clock = boot.system().clock().now_ns;
    std::vector<u8> out(size_t(gFlashInfo.secPerPage) * 512, 0x5A);
    EXPECT_EQ(SamsungReadRetrial(boot.PoolBlockPsn(0), out.data(), nullptr, 4), -1);
    EXPECT_EQ(boot.ops().register_accesses, accesses);
    EXPECT_EQ(boot.system().clock().now_ns, clock);
    EXPECT_EQ(out, std::vector<u8>(out.size(), 0x5A));
}

INSTANTIATE_TEST_SUITE_P(Chips, NandRetrySamsungOtherChip,
    ::testing::Values("toshiba-tc58nvg1s3e-da-small",
        "samsung-k9gbg08-d7-small", // Samsung, but MLC
        "hynix-h27ubg8t2b-de-small"),
    [](const auto& info) { return TestName(info.param); });

} // namespace
} // namespace cxtest
