// The controller command layer on its own: chip selection per generation, columns, the BCH mode
// bits, status reads beyond the last chip, the command table per maker, pin routing, and the
// rows that reach the chip compared with the boot loader's independent address forms.
#include <gtest/gtest.h>

#include <cstring>

#include "board.h"
#include "common/register_windows.h"
#include "loader_geometry.h"
#include "nand/flash_addr.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand/nandc.h"

using namespace cxtest;

namespace {

// Calls the command layer directly and checks what it leaves in the controller registers, in
// gFlashInfo and in the simulated board's counters. Tests that touch registers build a Board first
// and stop if it is not ok. The column and command table tests need no board: they fill gFlashInfo
// by hand and then put back a saved copy, since that structure is global and later tests in the
// same process would see the change. The last test walks the whole flash on every board and
// compares two separate address calculations.
TEST(ChipSelect, GenerationTwoIgnoresChipsAboveThree)
{
    Board board({"samsung-k9f1g08-f1-small", 2});
    ASSERT_TRUE(board.ok()) << board.error();
    for (u32 cs = 0; cs < 4; cs++) {
        FlashCs(cs);
        EXPECT_EQ(NandcRead(NANDC_CTRL) & 0xFu, 1u << cs);
    }
    // Chip 1 is selected first so that the register holds a set bit. With nothing selected, a
    // FlashDeCs(4) that wrongly cleared the select lines would go unnoticed.
    FlashCs(1);
    const u32 before = NandcRead(NANDC_CTRL);
    FlashCs(4);
    EXPECT_EQ(NandcRead(NANDC_CTRL), before);
    FlashDeCs(4);
    EXPECT_EQ(NandcRead(NANDC_CTRL), before);
    FlashDeCs(1);
    EXPECT_EQ(NandcRead(NANDC_CTRL) & 0xFu, 0u);
    EXPECT_EQ(NandcRead(NANDC_CTRL) & NANDC_CTRL_INIT_V2, NANDC_CTRL_INIT_V2) << "other bits kept";
}

TEST(ChipSelect, LaterGenerationsSelectEightLines)
{
    for (unsigned gen : {3u, 4u}) {
        Board board({"samsung-k9f1g08-f1-small", gen});
        ASSERT_TRUE(board.ok()) << board.error();
        for (u32 cs = 0; cs < 8; cs++) {
            FlashCs(cs);
            EXPECT_EQ(NandcRead(NANDC_CTRL) & 0xFFu, 1u << cs) << "gen " << gen << " cs " << cs;
        }
        // The loop leaves chip 7 selected, so a zero here shows that the old line is dropped even
        // when the new chip has none of its own.
        FlashCs(8);
        EXPECT_EQ(NandcRead(NANDC_CTRL) & 0xFFu, 0u) << "chip 8 selects none";
        EXPECT_EQ(NandcRead(NANDC_CTRL) & NANDC_CTRL_INIT_V3, NANDC_CTRL_INIT_V3);
        FlashCsTest(0x5A);
        // Bits 15:8 kept (the ready flag in bit 9 is the chip's), 7:0 written.
        EXPECT_EQ(NandcRead(NANDC_CTRL) & 0xFDFFu, (NANDC_CTRL_INIT_V3 & 0xFF00u) | 0x5Au);
        FlashDeCs(0);
    }
}

TEST(Columns, ChunkStartsAndTheSixteenBitBus)
{
    struct Case {
        u8 eccBits;
        u32 gen;
        u32 chunk;
    };
    // The chunk length depends on both the ECC strength and the generation: 24 bits take 1076
    // bytes on generation 2 but 1070 on generation 3.
    const Case cases[] = {{8, 2, 1056}, {16, 4, 1056}, {14, 2, 1076}, {24, 2, 1076}, {24, 3, 1070},
        {14, 4, 1070}, {40, 4, 1098}, {60, 4, 1133}, {0, 4, 1028}};
    FlashInfo saved = gFlashInfo;
    for (const Case& c : cases) {
        // Clearing everything leaves only the fields set below to decide the column, and it takes
        // back the bus16 set at the end of the previous case.
        std::memset(&gFlashInfo, 0, sizeof gFlashInfo);
        gFlashInfo.eccBits = c.eccBits;
        gFlashInfo.nandcVer = c.gen;
        gFlashInfo.secPerPhyPage = 16;
        for (u32 k = 0; k < 8; k++) {
            // Two sectors share one chunk, so sectors 2k and 2k + 1 give the same column. With 16
            // sectors to a physical page, sector 16 is back at column 0.
            EXPECT_EQ(FlashGetColAddr(2 * k), k * c.chunk) << "ecc " << int(c.eccBits);
            EXPECT_EQ(FlashGetColAddr(2 * k + 1), k * c.chunk);
            EXPECT_EQ(FlashGetColAddr(16 + 2 * k), k * c.chunk) << "the next page starts again";
        }
        gFlashInfo.bus16 = 1;
        // A 16-bit bus counts columns in words. The halving comes after the multiplication: for a
        // chunk of 1133, sector 6 gives 3399 / 2 = 1699, while halving the chunk first would give
        // 1698.
        EXPECT_EQ(FlashGetColAddr(6), 3 * c.chunk / 2);
    }
    // The checks above are EXPECT, which carries on after a failure, so this restore is always
    // reached.
    gFlashInfo = saved;
}

TEST(BchMode, LevelsSetTheirBitsAndKeepTheOthers)
{
    Board board({"samsung-k9f1g08-f1-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    // The order of levels matters. 60 sets both bits, so 16 has a bit 4 to clear and a bit 17 to
    // leave alone; 24 then sets bit 4 again so that 40 can be seen clearing it.
    BchSel(60);
    EXPECT_EQ(NandcRead(NANDC_ECC_CTRL) & ((1u << 4) | (1u << 17)), (1u << 4) | (1u << 17));
    BchSel(16);
    EXPECT_EQ(NandcRead(NANDC_ECC_CTRL) & ((1u << 4) | (1u << 17)), 1u << 17)
        << "16 clears bit 4 only";
    EXPECT_EQ(gFlashInfo.eccBits, 16);
    BchSel(24);
    EXPECT_EQ(NandcRead(NANDC_ECC_CTRL) & ((1u << 4) | (1u << 17)), (1u << 4) | (1u << 17));
    BchSel(40);
    EXPECT_EQ(NandcRead(NANDC_ECC_CTRL) & ((1u << 4) | (1u << 17)), 1u << 17);
    EXPECT_EQ(gFlashInfo.eccBits, 40);
}

TEST(BchMode, GenerationTwoModeBit)
{
    Board board({"samsung-k9f1g08-f1-small", 2});
    ASSERT_TRUE(board.ok()) << board.error();
    // 14 comes first so that bit 13 is set and the later change to 8 has something to clear.
    BchSel(14);
    EXPECT_TRUE(NandcRead(NANDC_ECC_CTRL) & (1u << 13));
    BchSel(8);
    EXPECT_FALSE(NandcRead(NANDC_ECC_CTRL) & (1u << 13));
    EXPECT_EQ(gFlashInfo.eccBits, 8);
}

TEST(StatusRead, BeyondTheLastChipAnswersReadyWithoutSelecting)
{
    Board board({"samsung-k9f1g08-f1-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    const u32 ctrl = NandcRead(NANDC_CTRL);
    const uint64_t statusReads = board.system().counters().ops.status_reads;
    // totalSec is one past the last sector, so no chip owns it. The unchanged control register and
    // read counter show that the answer was made up without asking a chip.
    EXPECT_EQ(FlashReadStatus(gFlashInfo.totalSec), 0x40);
    EXPECT_EQ(NandcRead(NANDC_CTRL), ctrl);
    EXPECT_EQ(board.system().counters().ops.status_reads, statusReads);
    EXPECT_EQ(FlashReadStatus(0) & NAND_STATUS_READY, NAND_STATUS_READY);
    // The real read raises the counter by exactly one, which proves that the counter works and
    // that the unchanged value above means something.
    EXPECT_EQ(board.system().counters().ops.status_reads, statusReads + 1);
}

TEST(CommandTable, MakerVariants)
{
    FlashInfo saved = gFlashInfo;
    struct Case {
        u8 manuf;
        u16 progTwoPlane, statusTwoPlane, statusPlane0, statusPlane1, dataOutPlane;
    };
    // 0xFF stands for an index without an entry of its own and gets the same commands as 0 and 2.
    // Only 1 and 4 differ.
    const Case cases[] = {{0, 0x8111, 0x0070, 0x0070, 0x0070, 0x0030},
        {1, 0x8010, 0x0071, 0x00F1, 0x00F2, 0x0030}, {2, 0x8111, 0x0070, 0x0070, 0x0070, 0x0030},
        {4, 0x8010, 0x0070, 0x0078, 0x0078, 0x06E0},
        {0xFF, 0x8111, 0x0070, 0x0070, 0x0070, 0x0030}};
    for (const Case& c : cases) {
        // Zeroing also makes sure that each value checked below was written by this FlashCmdInit
        // call and not left over from the previous maker.
        std::memset(&gFlashInfo, 0, sizeof gFlashInfo);
        gFlashInfo.manufIndex = c.manuf;
        FlashCmdInit();
        SCOPED_TRACE(int(c.manuf));
        EXPECT_EQ(gFlashInfo.cmdRead, 0x0030);
        // Two command bytes share one word, the first in the high byte: 0x8010 is 80h before the
        // data and 10h after it. A single command such as status, 70h, sits in the low byte.
        EXPECT_EQ(gFlashInfo.cmdProg, 0x8010);
        EXPECT_EQ(gFlashInfo.cmdErase, 0x60D0);
        EXPECT_EQ(gFlashInfo.cmdStatus, 0x0070);
        EXPECT_EQ(gFlashInfo.cmdReadTwoPlane, 0x6030);
        EXPECT_EQ(gFlashInfo.cmdProgTwoPlane, c.progTwoPlane);
        EXPECT_EQ(gFlashInfo.cmdEraseTwoPlane, 0x60D0);
        EXPECT_EQ(gFlashInfo.cmdStatusTwoPlane, c.statusTwoPlane);
        EXPECT_EQ(gFlashInfo.cmdProgTwoPlaneAlt, 0x8080);
        EXPECT_EQ(gFlashInfo.cmdStatusPlane0, c.statusPlane0);
        EXPECT_EQ(gFlashInfo.cmdStatusPlane1, c.statusPlane1);
        EXPECT_EQ(gFlashInfo.cmdProgCache, 0x8015);
        EXPECT_EQ(gFlashInfo.cmdDataIn, 0x0085);
        EXPECT_EQ(gFlashInfo.cmdDataOut, 0x05E0);
        EXPECT_EQ(gFlashInfo.cmdDataOutPlane, c.dataOutPlane);
        EXPECT_EQ(gFlashInfo.cmdCopyProg, 0x8510);
        EXPECT_EQ(gFlashInfo.cmdCopyRead, 0x0035);
    }
    gFlashInfo = saved;
}

TEST(PinRouting, GeneralRegisterFileBits)
{
    Board board({"samsung-k9f1g08-f1-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    volatile u8 __iomem* grf = static_cast<volatile u8 __iomem*>(CX41_GRF_REG_BASE);
    // The seed has a distinct pattern in its low 20 bits, which must survive, while the top 12
    // bits become 0x555. In the next register only the lowest two bits change, from 10 to 01.
    writel(0x000ABCDEu, grf + 0x4C);
    writel(0xFFFFFFF2u, grf + 0x50);
    FlashCsInit();
    EXPECT_EQ(readl(grf + 0x4C), 0x555ABCDEu);
    EXPECT_EQ(readl(grf + 0x50), 0xFFFFFFF1u);
    EXPECT_EQ(FlashCsIoMux(), -1);
    EXPECT_EQ(FlashDeCsIoMux(), -1);
}

TEST(ScheduleFlag, SetReturnsThePreviousValue)
{
    const u32 saved = FlashWaitBusyScheduleEn;
    // Starting from a known 1 makes the first returned value certain, whatever an earlier test
    // left in the flag.
    FlashWaitBusyScheduleEn = 1;
    EXPECT_EQ(FlashScheduleEnSet(0), 1u);
    EXPECT_EQ(FlashWaitBusyScheduleEn, 0u);
    EXPECT_EQ(FlashScheduleEnSet(1), 0u);
    FlashWaitBusyScheduleEn = saved;
}

// The rows the layer sends, compared with the loader's own address forms for sectors all over
// the flash: system area, data blocks, both planes, every die and chip select.
class RowsAgreeWithTheLoader : public ::testing::TestWithParam<BoardSpec> { };

TEST_P(RowsAgreeWithTheLoader, ForSectorsAllOverTheFlash)
{
    Board board(GetParam());
    ASSERT_TRUE(board.ok()) << board.error();
    const cxloader::LoaderGeometry& g = board.report().geometry;
    const uint32_t phy = gFlashInfo.secPerPhyPage;
    uint32_t checked = 0;
    // The step is a little over 1/997 of the flash, which gives at most 997 samples. Adding a
    // physical page keeps it above zero, and the 64-bit counter cannot wrap when the flash ends
    // close to 2^32 sectors.
    for (uint64_t psn = 0; psn < gFlashInfo.totalSec; psn += gFlashInfo.totalSec / 997 + phy) {
        const u32 p32 = static_cast<u32>(psn);
        cxloader::FlashAddr addr;
        ASSERT_TRUE(cxloader::LoaderPsnToAddr(g, p32, addr));
        u32 cs = 0, r = 0;
        ASSERT_EQ(FlashFindChip(p32, &cs, &r), 0);
        EXPECT_EQ(cs, addr.cs) << p32;
        // The layer builds its row in two steps, FlashPageRow and then FlashSkipAddrGap, and only
        // the result of the second is comparable with the loader's row.
        EXPECT_EQ(FlashSkipAddrGap(FlashPageRow(p32, r)), addr.row) << "psn " << p32;
        checked++;
    }
    // Guards the loop itself: if it ended early or hardly ran, the comparisons would pass without
    // having covered the flash.
    EXPECT_GT(checked, 900u);
    // The first sector past the end must be refused, here with null for both results.
    EXPECT_EQ(FlashFindChip(gFlashInfo.totalSec, nullptr, nullptr), -1);
}

INSTANTIATE_TEST_SUITE_P(AllBoards, RowsAgreeWithTheLoader, ::testing::ValuesIn(AllBoards()),
    [](const auto& info) { return SpecName(info.param); });

} // namespace
