// Hynix read retry through the chip model: the defaults read at start-up, pages that read only at
// one register setting, the refresh decision, and the registers left at their defaults.
//
// The model's fault "readable only at these retry registers" makes a page uncorrectable at any
// other setting, so the level at which it reads is exactly known: the chip's defaults plus the
// offsets of that level. The board has two chip selects whose factory defaults differ, so a
// routine that used the wrong chip's defaults would miss the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "common/register_windows.h"
#include "kernel_control.h"
#include "loader_geometry.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_init.h"
#include "nand/nand_api.h"
#include "nand/nandc.h"
#include "nand/read_retry.h"
#include "nand_faults.h"

namespace cxtest {
namespace {

// Offsets of the ten Hynix levels, as the part's documentation gives them.
const int kHynixLevels[10][4] = {
    {0, 0, 2, 0},
    {0, 3, 5, 4},
    {0, 6, 8, 6},
    {0, 8, 11, 8},
    {0, 10, 14, 10},
    {0, -2, -5, -6},
    {0, -4, -10, -11},
    {0, -7, -14, -17},
    {0, -10, -18, -22},
    {0, 0, -23, -28},
};

std::vector<u8> LevelSetting(const std::vector<u8>& defaults, int level)
{
    std::vector<u8> v(4);
    for (int j = 0; j < 4; j++)
        v[j] = (u8)(defaults[j] + kHynixLevels[level][j]);
    return v;
}

std::string Hex(u32 v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%x", v);
    return buf;
}

class NandRetryHynix : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(boot.FormatAndStart({"hynix-h27ubg8t2b-de-small"}));
        ASSERT_EQ(gFlashInfo.readRetry, FLASH_READ_RETRY_HYNIX);
        ASSERT_EQ(gFlashInfo.chipSec[1], gFlashInfo.chipSec[0]) << "two chip selects";
    }

    // Programs a page on chip select `cs` and makes it readable only at `setting`.
    u32 PrepareRetryPage(u32 cs, const std::vector<u8>& setting)
    {
        psn = boot.PoolBlockPsn(2) + cs * gFlashInfo.chipSec[0];
        data = Pattern(psn, gFlashInfo.secPerPage, 0);
        boot.WriteFirstPage(psn, data);
        cx::hw::NandPageAddress at = boot.PageOf(psn);
        EXPECT_EQ(at.chip_select, cs);
        boot.system().faults().require_retry_setting(at.chip_select, at.block, at.page, setting);
        return psn;
    }

    // Reads the first physical page at psn through the layer, counting the chip's page loads.
    s32 ReadPhysicalPage()
    {
        out.assign(size_t(gFlashInfo.secPerPhyPage) * 512, 0);
        cx::kernel::clear_log();
        u64 before = boot.ops().page_reads;
        s32 r = FlashReadEnhanced(
            psn, out.data(), nullptr, gFlashInfo.secPerPhyPage, FLASH_NO_READ_AHEAD);
        loads = boot.ops().page_reads - before;
        return r;
    }

    bool RefreshRecorded(u32 blockPsn) const
    {
        for (u32 e : gFlashInfo.refreshBlk)
            if (e == blockPsn)
                return true;
        return false;
    }

    bool NothingRecorded() const
    {
        for (u32 e : gFlashInfo.refreshBlk)
            if (e != FLASH_REFRESH_FREE)
                return false;
        return true;
    }

    Board boot;
    u32 psn = 0;
    std::vector<u8> data, out;
    u64 loads = 0;
};

TEST_F(NandRetryHynix, StartUpKeepsEachChipSelectsFactoryDefaults)
{
    for (u32 cs = 0; cs < 4; cs++) {
        for (u32 j = 0; j < 4; j++) {
            u8 expected = cs < 2 ? boot.chip(cs).retry_defaults()[j] : 0; // empty sockets read 0
            EXPECT_EQ((u8)defaultValue[4 * cs + j], expected)
                << "chip select " << cs << " reg " << j;
        }
    }
}

TEST_F(NandRetryHynix, APageReadableOnlyAtLevelThreeReadsThereAndIsNotRecorded)
{
    for (u32 cs : {0u, 1u}) {
        const std::vector<u8>& defaults = boot.chip(cs).retry_defaults();
        PrepareRetryPage(cs, LevelSetting(defaults, 3));
        EXPECT_EQ(ReadPhysicalPage(), 0) << "chip select " << cs;
        EXPECT_EQ(loads, 1u + 4u) << "the plain read, then levels 0 to 3";
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
        EXPECT_TRUE(NothingRecorded());
        EXPECT_EQ(boot.chip(cs).retry_registers(), defaults);
        EXPECT_FALSE(cx::kernel::log_contains("FlashReadRetry error!!"));
    }
}

// Every level's offsets: a page readable only at level i is read by the (i + 1)-th retry read.
TEST_F(NandRetryHynix, EachLevelAddsItsOwnOffsetsToTheChipSelectsDefaults)
{
    PrepareRetryPage(1, LevelSetting(boot.chip(1).retry_defaults(), 0));
    cx::hw::NandPageAddress at = boot.PageOf(psn);
    for (int level = 0; level < 10; level++) {
        boot.system().faults().require_retry_setting(
            at.chip_select, at.block, at.page, LevelSetting(boot.chip(1).retry_defaults(), level));
        EXPECT_EQ(ReadPhysicalPage(), 0) << "level " << level;
        EXPECT_EQ(loads, 1u + (u32)level + 1u) << "level " << level;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << "level " << level;
    }
}

TEST_F(NandRetryHynix, TheRoutineReturnsTheCorrectedCountOfTheLevelThatRead)
{
    const std::vector<u8>& defaults = boot.chip(0).retry_defaults();
    PrepareRetryPage(0, LevelSetting(defaults, 3));
    cx::hw::NandPageAddress at = boot.PageOf(psn);
    boot.system().faults().add_bit_flips({0, at.block, at.page, 0, 1000, 5, 0, 0});
    out.assign(size_t(gFlashInfo.secPerPhyPage) * 512, 0);
    EXPECT_EQ(HynixReadRetrial(psn, out.data(), nullptr, gFlashInfo.secPerPhyPage), 5);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    EXPECT_EQ(boot.chip(0).retry_registers(), defaults);
}

TEST_F(NandRetryHynix, APageThatNeverReadsIsTriedTwentyTimesAndRecordedForRefresh)
{
    const std::vector<u8>& defaults = boot.chip(1).retry_defaults();
    PrepareRetryPage(1, {0x01, 0x02, 0x03, 0x04}); // no level reaches this setting
    EXPECT_EQ(ReadPhysicalPage(), -1);
    EXPECT_EQ(loads, 1u + 20u) << "the plain read, then two passes of ten levels";
    EXPECT_TRUE(cx::kernel::log_contains("FlashReadRetry error!!,row = " + Hex(psn)));
    EXPECT_TRUE(RefreshRecorded(psn - psn % boot.BlockSec()));
    EXPECT_EQ(boot.chip(1).retry_registers(), defaults);
    EXPECT_EQ(boot.chip(0).retry_registers(), boot.chip(0).retry_defaults());
}

// The refresh decision: only a read at a strong level (6 to 9) with corrections near the BCH
// limit (eccBits - 4 at level 24) keeps the block for refresh.
struct RefreshCase {
    int level;
    u32 flips;
    bool recorded;
};

class NandRetryHynixRefresh : public NandRetryHynix,
                              public ::testing::WithParamInterface<RefreshCase> { };

TEST_P(NandRetryHynixRefresh, RecordsOnlyStrongLevelsNearTheLimit)
{
    const RefreshCase& c = GetParam();
    ASSERT_EQ(gFlashInfo.eccBits, 24u);
    PrepareRetryPage(0, LevelSetting(boot.chip(0).retry_defaults(), c.level));
    cx::hw::NandPageAddress at = boot.PageOf(psn);
    boot.system().faults().add_bit_flips({0, at.block, at.page, 0, 1000, c.flips, 0, 0});
    EXPECT_EQ(ReadPhysicalPage(), 0);
    EXPECT_EQ(loads, 1u + (u32)c.level + 1u);
    EXPECT_EQ(RefreshRecorded(psn - psn % boot.BlockSec()), c.recorded);
    if (!c.recorded) {
        EXPECT_TRUE(NothingRecorded());
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, NandRetryHynixRefresh,
    ::testing::Values(RefreshCase{3, 22, false}, RefreshCase{5, 20, false},
        RefreshCase{6, 20, true}, RefreshCase{6, 19, false}, RefreshCase{9, 22, true},
        RefreshCase{0, 0, false}),
    [](const auto& info) {
        return "level" + std::to_string(info.param.level) + "_flips"
            + std::to_string(info.param.flips);
    });

// Puts other values into chip select cs's retry registers with the chip's own command sequence.
void ScrambleHynixRegisters(u32 cs)
{
    FlashCs(cs);
    FlashSendCmd(cs, 0x36);
    for (u8 r = 0xAC; r <= 0xAF; r++) {
        FlashSendAddr(cs, r);
        FlashWriteData(cs, (u8)(0x70 + r));
    }
    FlashSendCmd(cs, 0x16);
    FlashDeCs(cs);
}

TEST_F(NandRetryHynix, SettingTheDefaultsPutsThemBackOnEveryChipSelect)
{
    ScrambleHynixRegisters(0);
    ScrambleHynixRegisters(1);
    ASSERT_NE(boot.chip(0).retry_registers(), boot.chip(0).retry_defaults());
    u64 before = boot.ops().retry_register_writes;
    FlashSetReadRetryDefault();
    EXPECT_EQ(boot.ops().retry_register_writes - before, 8u) << "four registers of two chips";
    for (u32 cs : {0u, 1u})
        EXPECT_EQ(boot.chip(cs).retry_registers(), boot.chip(cs).retry_defaults());
}

// The register commands need a ready chip: a program still pending when the defaults are set
// back (as at close) is completed first, and its failure is reported, once, at its page.
TEST_F(NandRetryHynix, SettingTheDefaultsCompletesAPendingProgramFirst)
{
    ScrambleHynixRegisters(0);
    const u32 at = boot.PoolBlockPsn(2);
    const u32 spp = gFlashInfo.secPerPage;
    ASSERT_EQ(FlashBlockErase(at, nullptr), 0);
    ASSERT_EQ(FlashWaitBusy(at, nullptr), 0);
    cx::hw::NandPageAddress page = boot.PageOf(at);
    boot.system().faults().fail_program(page.chip_select, page.block, page.page);
    std::vector<u8> d = Pattern(at, spp, 9);
    std::vector<u8> spare = SparePattern(at, spp, 9);
    ASSERT_EQ(FlashProgEnhanced(at, d.data(), spare.data(), 0), 0);
    ASSERT_EQ(gFlashInfo.pendValid, 1);
    FlashSetReadRetryDefault();
    EXPECT_EQ(gFlashInfo.pendValid, 0);
    EXPECT_EQ(cx::kernel::log_count("FlashProgError at addr=" + Hex(at)), 1u);
    EXPECT_EQ(boot.chip(0).retry_registers(), boot.chip(0).retry_defaults());
}

TEST_F(NandRetryHynix, APsnBeyondTheLastChipIsNotRetried)
{
    u64 before = boot.ops().retry_register_writes;
    EXPECT_EQ(HynixReadRetrial(gFlashInfo.totalSec, nullptr, nullptr, 4), -1);
    EXPECT_EQ(boot.ops().retry_register_writes, before);
}

// The register sequences go through each generation's chip windows.
class NandRetryHynixGeneration : public ::testing::TestWithParam<unsigned> { };

TEST_P(NandRetryHynixGeneration, ReadsAtLevelThree)
{
    Board boot;
    ASSERT_TRUE(boot.FormatAndStart({"hynix-h27ubg8t2b-de-small", GetParam()}));
    ASSERT_EQ(gFlashInfo.nandcVer, GetParam());
    u32 psn = boot.PoolBlockPsn(1) + gFlashInfo.chipSec[0]; // chip select 1
    std::vector<u8> data = Pattern(psn, gFlashInfo.secPerPage, 0);
    boot.WriteFirstPage(psn, data);
    cx::hw::NandPageAddress at = boot.PageOf(psn);
    ASSERT_EQ(at.chip_select, 1u);
    const std::vector<u8>& defaults = boot.chip(1).retry_defaults();
    boot.system().faults().require_retry_setting(1, at.block, at.page, LevelSetting(defaults, 3));
    std::vector<u8> out(size_t(gFlashInfo.secPerPhyPage) * 512, 0);
    EXPECT_EQ(
        FlashReadEnhanced(psn, out.data(), nullptr, gFlashInfo.secPerPhyPage, FLASH_NO_READ_AHEAD),
        0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    EXPECT_EQ(boot.chip(1).retry_registers(), defaults);
}

INSTANTIATE_TEST_SUITE_P(Generations, NandRetryHynixGeneration, ::testing::Values(2u, 3u, 4u),
    [](const auto& info) { return "gen" + std::to_string(info.param); });

TEST(NandRetryDefaults, OtherChipsAreLeftAlone)
{
    for (const char* profile : {"toshiba-tc58nvg1s3e-da-small", "samsung-tlc-d7-192-small"}) {
        Board boot;
        ASSERT_TRUE(boot.FormatAndStart({profile}));
        u64 before = boot.ops().register_accesses;
        FlashSetReadRetryDefault();
        EXPECT_EQ(boot.ops().register_accesses, before) << profile;
    }
}

} // namespace
} // namespace cxtest
