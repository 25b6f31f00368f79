// Start-up on flash it cannot use, or on ID blocks with values out of range: the results and
// texts the layer gives, and never a crash, a division by zero or a read past a table.
//
// "No flash" is the real controller model with an empty socket (nothing drives the chip bus, so
// every ID byte reads 0: no known maker). The other cases are loader-formatted flash whose ID
// block or fault set-up a test changes through the model's host access.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "common/register_windows.h"
#include "iomem_bus.h"
#include "loader_geometry.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_info_record.h"
#include "nand/flash_init.h"
#include "nand/idblock_sysdata.h"
#include "nand/nand_reset.h"
#include "nand/nandc.h"
#include "nand/read_retry.h"
#include "nand/sys_protect.h"
#include "nand_controller.h"

namespace cxtest {
namespace {

struct EmptySocketCase {
    unsigned generation;
    u32 timing; // NANDC_TIMING for 50 ns at the start-up clock of that generation
    const char* text;
};

class NandIdentNoFlash : public ::testing::TestWithParam<EmptySocketCase> { };

TEST_P(NandIdentNoFlash, AnEmptySocketIsNoFlashAndKeepsTheStartUpTiming)
{
    const EmptySocketCase& c = GetParam();
    std::mutex lock;
    cx::hw::DeviceClock clock;
    cx::hw::NandCounters counters;
    const cx::hw::NandBoardConfig board; // the board's bus timings
    cx::hw::NandController controller(c.generation, board.bus_access_ns, board.buffer_access_ns,
        lock, clock, counters, {nullptr, nullptr, nullptr, nullptr});
    cx::kernel::attach_io_device(CX41_NANDC_PHYS, CX41_NANDC_SIZE, &controller);
    void __iomem* window = ioremap(CX41_NANDC_PHYS, CX41_NANDC_SIZE);
    ASSERT_NE(window, nullptr);
    FlashResetModuleState();
    cx::kernel::clear_log();

    EXPECT_EQ(FlashInit(window), -1);
    EXPECT_EQ(gFlashInfo.manufIndex, 0xFFu);
    EXPECT_EQ(gFlashInfo.totalSec, 0u);
    EXPECT_EQ(readl((u8 __iomem*)window + NANDC_TIMING), c.timing);
    EXPECT_TRUE(cx::kernel::log_contains(c.text));
    EXPECT_FALSE(cx::kernel::log_contains("Flash 0 ID:"));
    cx::kernel::detach_io_device(CX41_NANDC_PHYS);
}

INSTANTIATE_TEST_SUITE_P(Generations, NandIdentNoFlash,
    ::testing::Values(EmptySocketCase{2, 0x1082, "ATime: 50 ns AHB: 150 timming: 1082"},
        EmptySocketCase{3, 0x10E3, "ATime: 50 ns AHB: 210 timming: 10e3"},
        EmptySocketCase{4, 0x10E3, "ATime: 50 ns AHB: 210 timming: 10e3"}),
    [](const auto& info) { return "gen" + std::to_string(info.param.generation); });

TEST(NandIdentNoIdBlock, ABlankFlashStartsWithoutAnIdBlockAndProtectsEverything)
{
    struct Case {
        const char* profile;
        u16 rsvdBlkNum; // L, halved for two planes on even/odd blocks
        u32 totalSec;   // the device table's capacity
    };
    for (Case c : {Case{"samsung-k9f1g08-f1-small", 2, 0x40000},
             Case{"samsung-k9f2g08-da-small", 1, 0x80000}}) {
        Board boot;
        BoardSpec setup{c.profile};
        setup.loader.mode = cxloader::LoaderFormatMode::kBlank;
        s32 result = 0;
        ASSERT_TRUE(boot.FormatAndStart(setup, &result));
        EXPECT_EQ(result, -1) << c.profile;
        EXPECT_EQ(gFlashInfo.sysInfo.rsvdBlkNum, c.rsvdBlkNum) << c.profile;
        EXPECT_EQ(gFlashInfo.sysInfo.sysProtAddr, gFlashInfo.secPerBlock * c.rsvdBlkNum - 1);
        EXPECT_EQ(FlashSysProtChk(gFlashInfo.totalSec - 1), 1) << "no system area known";
        EXPECT_EQ(gFlashInfo.totalSec, c.totalSec) << "the capacity steps still ran";
        EXPECT_TRUE(cx::kernel::log_contains("Flash 0 ID: ec "));
        EXPECT_FALSE(cx::kernel::log_contains("FlashReadPage error!!"))
            << "erased blocks read clean";
        for (u8 b : gFlashIDInfo)
            ASSERT_EQ(b, 0);
        std::vector<u8> sector(512);
        EXPECT_EQ(FtlGetIdBlockSysData(sector.data(), 1), 0) << "whatever the search left";
    }
}

TEST(NandIdentNoIdBlock, ABadFirstBlockIsProbedSilentlyAndTheNextOneFound)
{
    Board boot;
    BoardSpec setup{"samsung-k9f1g08-f1-small"};
    ASSERT_TRUE(boot.Create(setup));
    boot.system().faults().mark_factory_bad(0, 0);
    ASSERT_TRUE(boot.Load());
    ASSERT_EQ(boot.report().idBlock, 1u);
    ASSERT_EQ(boot.Start(), 0);
    EXPECT_FALSE(cx::kernel::log_contains("FlashReadPage error!!,row = 0"));
    EXPECT_EQ(gFlashIDInfo[16], 'D') << "the record inside block 1 was loaded";
    EXPECT_EQ(gFlashInfo.chipSec[0], 0x10000u);
}

// Hynix's ID bytes state a block of 32 pages of 4 KiB, the chip has 256 pages of 8 KiB: the
// probe that finds the ID block in physical block 1 is the one of "block" 8. The record must be
// read from block 1 all the same, not from block 8.
// Block 24 is the last one the 200 probes reach (probe 192).
TEST(NandIdentNoIdBlock, TheRecordIsReadFromTheBlockTheIdPageWasFoundIn)
{
    for (u32 badLeading : {1u, 24u}) {
        Board boot;
        ASSERT_TRUE(boot.Create({"hynix-h27ubg8t2b-de-small"}));
        for (u32 b = 0; b < badLeading; b++)
            boot.system().faults().mark_factory_bad(0, b);
        ASSERT_TRUE(boot.Load());
        ASSERT_EQ(boot.report().idBlock, badLeading);
        ASSERT_EQ(boot.Start(), 0) << badLeading;
        EXPECT_EQ(gFlashIDInfo[16], 'D') << "the record inside block " << badLeading;
        EXPECT_EQ(gFlashInfo.chipSec[0], 0x100000u) << "the real array, as the record states";
        EXPECT_EQ(gFlashInfo.secPerPhyBlock, 4096u);
    }
}

// Sector 1 of the ID block, edited: stated page sizes the layer cannot run are ignored.
struct PageSizeCase {
    const char* name;
    u8 secPerPhyPage;
    u16 secPerPhyBlock;
    u8 expectedSecPerPhyPage;
    u32 expectedSecPerPhyBlock;
};

class NandIdentIdBlockPageSizes : public ::testing::TestWithParam<PageSizeCase> { };

TEST_P(NandIdentIdBlockPageSizes, AreTakenOnlyWhenUsable)
{
    const PageSizeCase& c = GetParam();
    Board boot;
    BoardSpec setup{"samsung-k9f1g08-f1"}; // ID bytes: 4-sector pages, 256-sector blocks
    setup.loader.writeFlashInfo = false;
    ASSERT_TRUE(boot.Format(setup));
    Board::IdBlockImage img = boot.ReadIdBlock();
    img.idPage[1004] = c.secPerPhyPage;
    img.idPage[1002] = (u8)c.secPerPhyBlock;
    img.idPage[1003] = (u8)(c.secPerPhyBlock >> 8);
    boot.WriteIdBlock(img);
    ASSERT_EQ(boot.Start(), 0);
    EXPECT_EQ(gFlashInfo.secPerPhyPage, c.expectedSecPerPhyPage);
    EXPECT_EQ(gFlashInfo.secPerPhyBlock, c.expectedSecPerPhyBlock);
    EXPECT_EQ(gFlashInfo.pagePerBlock * gFlashInfo.secPerPhyPage, gFlashInfo.secPerPhyBlock);
    EXPECT_EQ(gFlashInfo.secPerPage, 2u * gFlashInfo.secPerPhyPage) << "two pages per logical page";
}

INSTANTIATE_TEST_SUITE_P(Sizes, NandIdentIdBlockPageSizes,
    ::testing::Values(PageSizeCase{"as_written", 4, 256, 4, 256},
        PageSizeCase{"other_usable_sizes", 8, 1024, 8, 1024},
        PageSizeCase{"zero_page", 0, 1024, 4, 256}, PageSizeCase{"odd_page", 3, 1024, 4, 256},
        PageSizeCase{"page_too_big", 32, 8192, 4, 256}, PageSizeCase{"zero_block", 8, 0, 4, 256},
        PageSizeCase{"block_of_part_pages", 8, 1028, 4, 256},
        // Two pages a logical page: 2 x 0xF000 sectors.
        PageSizeCase{"block_over_16_bits", 16, 0xF000, 4, 256}),
    [](const auto& info) { return std::string(info.param.name); });

// Sector 1 of the ID block, edited: record positions that lead nowhere load no record.
struct PositionCase {
    const char* name;
    u16 stored;
};

class NandIdentIdBlockRecordPosition : public ::testing::TestWithParam<PositionCase> { };

TEST_P(NandIdentIdBlockRecordPosition, LoadsNoRecordAndStillStarts)
{
    const PositionCase& c = GetParam();
    Board boot;
    ASSERT_TRUE(boot.Format({"samsung-k9f2g08-da-small"}));
    Board::IdBlockImage img = boot.ReadIdBlock();
    img.idPage[608] = (u8)c.stored;
    img.idPage[609] = (u8)(c.stored >> 8);
    boot.WriteIdBlock(img);
    ASSERT_EQ(boot.Start(), 0);
    for (u8 b : gFlashIDInfo)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(gFlashInfo.secPerPage, 8u);
    EXPECT_EQ(gFlashInfo.chipSec[0], 0x80000u) << "the ID bytes' capacity";
}

INSTANTIATE_TEST_SUITE_P(Positions, NandIdentIdBlockRecordPosition,
    ::testing::Values(PositionCase{"past_the_lower_page_table", 0xFFFF},
        PositionCase{"last_lower_page_outside_the_block", 4 * 127 + 3},
        PositionCase{"an_erased_page", 4 * 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored reserved block count, converted to logical blocks.
struct ReservedCase {
    const char* profile;
    u16 stored;
    u16 rsvdBlkNum;
};

class NandIdentReserved : public ::testing::TestWithParam<ReservedCase> { };

TEST_P(NandIdentReserved, BecomesLogicalBlocksOfTheSystemArea)
{
    const ReservedCase& c = GetParam();
    Board boot;
    ASSERT_TRUE(boot.Format({c.profile}));
    Board::IdBlockImage img = boot.ReadIdBlock();
    img.idPage[512] = (u8)c.stored;
    img.idPage[513] = (u8)(c.stored >> 8);
    boot.WriteIdBlock(img);
    ASSERT_EQ(boot.Start(), 0);
    EXPECT_EQ(gFlashInfo.sysInfo.rsvdBlkNum, c.rsvdBlkNum);
    EXPECT_EQ(gFlashInfo.sysInfo.sysProtAddr, (u32)(gFlashInfo.secPerBlock * c.rsvdBlkNum - 1));
    if (c.rsvdBlkNum <= 2) {
        EXPECT_EQ(FlashSysProtChk(gFlashInfo.totalSec - 1), 1);
    } else {
        EXPECT_EQ(FlashSysProtChk(gFlashInfo.sysInfo.sysProtAddr + 1), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, NandIdentReserved,
    ::testing::Values(ReservedCase{"samsung-k9f2g08-da-small", 5, 3},
        ReservedCase{"samsung-k9f2g08-da-small", 0, 0},
        ReservedCase{"samsung-k9f2g08-da-small", 0xFFFF, 0x8000},
        ReservedCase{"toshiba-tc58nvg1s3e-da-small", 5, 5},
        ReservedCase{"samsung-k9f1g08-f1-small", 5, 5}),
    [](const auto& info) {
        return TestName(std::string(info.param.profile) + "_" + std::to_string(info.param.stored));
    });

} // namespace
} // namespace cxtest
