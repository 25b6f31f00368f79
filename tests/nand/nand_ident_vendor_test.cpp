// Maker rules of identification: how planes are addressed, which chips split planes by die
// halves, the command pairs per maker, the Samsung TLC defaults when no record is found, the
// Toshiba commands of an ID block that states no ECC, and the lower pages of MLC blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "common/register_windows.h"
#include "loader_geometry.h"
#include "loader_id_tables.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_init.h"
#include "nand/read_retry.h"

namespace cxtest {
namespace {

struct VendorCase {
    const char* profile; // started without a flash-info record
    u8 planeFullAddr;
    u8 dieHalfPlane;
    u8 secPerPhyPage;
    u32 pagePerBlock;
    u32 pagePerDie;
    u8 accessTime;
    u16 cmdProgTwoPlane;
    u16 cmdStatusTwoPlane;
    u16 cmdStatusPlane0;
};

const VendorCase kVendorCases[] = {
    {"samsung-k9f1g08-f1", 0, 0, 4, 64, 0x10000, 25, 0x8111, 0x0070, 0x0070},
    // 8 KiB pages: full plane addresses; two dies per chip select halve the die.
    {"samsung-k9gbg08-d7", 1, 0, 16, 128, 0x40000, 25, 0x8111, 0x0070, 0x0070},
    // TLC without a record: the maker's defaults (192 pages of 16 sectors, 40 ns).
    {"samsung-tlc-d7-192", 1, 0, 16, 192, 0x80000, 40, 0x8111, 0x0070, 0x0070},
    {"toshiba-tc58nvg1s3e-da", 1, 1, 4, 64, 0x20000, 50, 0x8010, 0x0071, 0x00F1},
    {"micron-mt29f4g08-dc", 1, 0, 4, 64, 0x40000, 25, 0x8010, 0x0070, 0x0078},
    // Hynix: at least 40 ns whatever the ID bytes say.
    {"hynix-h27ubg8t2b-de", 1, 0, 16, 256, 0x100000, 40, 0x8111, 0x0070, 0x0070},
};

class NandIdentVendor : public ::testing::TestWithParam<VendorCase> { };

TEST_P(NandIdentVendor, AppliesTheMakersRules)
{
    const VendorCase& c = GetParam();
    Board boot;
    BoardSpec setup{c.profile};
    setup.loader.writeFlashInfo = false;
    ASSERT_TRUE(boot.FormatAndStart(setup));
    EXPECT_EQ(gFlashInfo.planeFullAddr, c.planeFullAddr);
    EXPECT_EQ(gFlashInfo.dieHalfPlane, c.dieHalfPlane);
    EXPECT_EQ(gFlashInfo.secPerPhyPage, c.secPerPhyPage);
    EXPECT_EQ(gFlashInfo.pagePerBlock, c.pagePerBlock);
    EXPECT_EQ(gFlashInfo.pagePerDie, c.pagePerDie);
    EXPECT_EQ(gFlashInfo.accessTime, c.accessTime);
    EXPECT_EQ(gFlashInfo.cmdProgTwoPlane, c.cmdProgTwoPlane);
    EXPECT_EQ(gFlashInfo.cmdStatusTwoPlane, c.cmdStatusTwoPlane);
    EXPECT_EQ(gFlashInfo.cmdStatusPlane0, c.cmdStatusPlane0);
    EXPECT_EQ(gFlashInfo.statusCmd, 0x70u);
}

INSTANTIATE_TEST_SUITE_P(Makers, NandIdentVendor, ::testing::ValuesIn(kVendorCases),
    [](const auto& info) { return TestName(info.param.profile); });

TEST(NandIdentToshiba, AnIdBlockWithoutEccSwitchesToTheSinglePlaneStatusCommands)
{
    Board boot;
    ASSERT_TRUE(boot.Format({"toshiba-tc58nvg1s3e-da-small"}));
    Board::IdBlockImage img = boot.ReadIdBlock();
    img.idPage[1005] = 0; // the loader states no level: the flash then runs without ECC
    boot.WriteIdBlock(img);
    ASSERT_EQ(boot.Start(), 0);
    EXPECT_EQ(gFlashInfo.eccBits, 0u);
    EXPECT_EQ(gFlashInfo.cmdStatusTwoPlane, 0x00F1u);
    EXPECT_EQ(gFlashInfo.cmdProgTwoPlane, 0x8111u);
}

TEST(NandIdentTimeLimit, AnAccessTimeAboveSixtyIsCut)
{
    Board boot;
    BoardSpec setup{"samsung-k9f1g08-f1"};
    setup.loader.writeFlashInfo = false; // a record would carry the loader's own time
    ASSERT_TRUE(boot.Format(setup));
    Board::IdBlockImage img = boot.ReadIdBlock();
    img.idPage[1001] = 200;
    boot.WriteIdBlock(img);
    ASSERT_EQ(boot.Start(), 0);
    EXPECT_EQ(gFlashInfo.accessTime, 60u);
    EXPECT_TRUE(cx::kernel::log_contains("ATime: 60 ns AHB: 150 timming:"));
}

// Lower pages of a block for each kind of chip: the first eight entries.
struct LsbCase {
    const char* name;
    u8 largePage, cellType, manufIndex, secPerPhyPage;
    std::vector<u8> first;
};

class NandIdentLowerPages : public ::testing::TestWithParam<LsbCase> { };

TEST_P(NandIdentLowerPages, FollowThePairingOfTheCells)
{
    const LsbCase& c = GetParam();
    for (u32 k = 0; k < c.first.size(); k++)
        EXPECT_EQ(
            FlashLsbPageOf(k, c.largePage, c.cellType, c.manufIndex, c.secPerPhyPage), c.first[k])
            << "entry " << k;
    // Kept to 8 bits.
    EXPECT_EQ(FlashLsbPageOf(127, 1, 2, 0, 16), (u8)(3 * 127 - 3));
}

INSTANTIATE_TEST_SUITE_P(Chips, NandIdentLowerPages,
    ::testing::Values(LsbCase{"small_pages", 0, 1, 0, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
        LsbCase{"slc", 1, 0, 0, 4, {0, 1, 2, 3, 4, 5, 6, 7}},
        LsbCase{"hynix_mlc", 1, 1, 2, 16, {0, 1, 2, 3, 6, 7, 10, 11}},
        LsbCase{"samsung_mlc_4k", 1, 1, 0, 8, {0, 1, 2, 3, 6, 7, 10, 11}},
        LsbCase{"samsung_mlc_8k", 1, 1, 0, 16, {0, 1, 3, 5, 7, 9, 11, 13}},
        LsbCase{"micron_mlc", 1, 1, 4, 8, {0, 1, 3, 5, 7, 9, 11, 13}},
        LsbCase{"tlc", 1, 2, 0, 16, {0, 1, 3, 6, 9, 12, 15, 18}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NandIdentTables, DeviceCodesFindTheirRowAndTheSixteenBitVariant)
{
    u8 bus16 = 0xAA;
    EXPECT_EQ(FlashFindDeviceRow(0xF1, &bus16), 4);
    EXPECT_EQ(bus16, 0);
    EXPECT_EQ(FlashFindDeviceRow(0xCA, &bus16), 26) << "0xBA + 16";
    EXPECT_EQ(bus16, 1);
    EXPECT_EQ(FlashFindDeviceRow(0xB1, &bus16), 25);
    EXPECT_EQ(bus16, 1);
    EXPECT_EQ(FlashFindDeviceRow(0x00, &bus16), -1) << "an empty socket";
    EXPECT_EQ(FlashFindDeviceRow(0x01, &bus16), -1) << "no wrap below zero onto 0xF1";
    EXPECT_EQ(FlashManufIndex(0x89), 4u) << "Intel is recorded as Micron";
    EXPECT_EQ(FlashManufIndex(0xC1), 3u);
    EXPECT_EQ(FlashManufIndex(0x01), 0xFFu);
}

// Every row of the device table: its code, bus flag and capacity, in search order.
TEST(NandIdentTables, EveryDeviceRow)
{
    struct Row {
        u8 code, bus16;
        u32 sectors;
    };
    const Row rows[32] = {
        {0x75, 0, 0x10000},
        {0x76, 0, 0x20000},
        {0x79, 0, 0x40000},
        {0x71, 0, 0x80000},
        {0xF1, 0, 0x40000},
        {0xD1, 0, 0x40000},
        {0xDA, 0, 0x80000},
        {0xDC, 0, 0x100000},
        {0xD3, 0, 0x200000},
        {0xD5, 0, 0x400000},
        {0xAA, 0, 0x80000},
        {0xAC, 0, 0x100000},
        {0xA3, 0, 0x200000},
        {0xA5, 0, 0x400000},
        {0xD7, 0, 0x800000},
        {0xD9, 0, 0x1000000},
        {0x48, 0, 0x400000},
        {0x68, 0, 0x800000},
        {0x88, 0, 0x1000000},
        {0xA8, 0, 0x2000000},
        {0xDE, 0, 0x1000000},
        {0x3A, 0, 0x1000000},
        {0x3C, 0, 0x2000000},
        {0x46, 1, 0x20000},
        {0x72, 1, 0x40000},
        {0xB1, 1, 0x40000},
        {0xBA, 1, 0x80000},
        {0xBC, 1, 0x100000},
        {0xB3, 1, 0x200000},
        {0xB5, 1, 0x400000},
        {0xB7, 1, 0x800000},
        {0xB9, 1, 0x1000000},
    };
    for (u32 r = 0; r < 32; r++) {
        EXPECT_EQ(DeviceCode[r].code, rows[r].code) << "row " << r;
        EXPECT_EQ(DeviceCode[r].bus16, rows[r].bus16) << "row " << r;
        EXPECT_EQ(DeviceCode[r].rsvd[0] | DeviceCode[r].rsvd[1], 0) << "row " << r;
        EXPECT_EQ(DeviceCode[r].sectors, rows[r].sectors) << "row " << r;
    }
    const u8 makers[8] = {0xEC, 0x98, 0xAD, 0xC1, 0x2C, 0x07, 0x20, 0x89};
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(ManufactureIDTbl[i], makers[i]) << "position " << i;
}

// The boot loader predicts the module's geometry from its own copy of the tables: for every
// maker and device code both find the same row, bus width and capacity.
TEST(NandIdentTables, TheLoaderReadsEveryIdAsTheModuleDoes)
{
    for (u32 maker = 0; maker < 256; maker++) {
        EXPECT_EQ(cxloader::LoaderManufIndex((u8)maker), FlashManufIndex((u8)maker)) << maker;
        for (u32 code = 0; code < 256; code++) {
            u8 bus16 = 0;
            s32 row = FlashFindDeviceRow((u8)code, &bus16);
            cxloader::DeviceRow dev = cxloader::LoaderFindDevice((u8)maker, (u8)code);
            ASSERT_EQ(dev.row, row) << "maker " << maker << " code " << code;
            if (row < 0)
                continue;
            EXPECT_EQ(dev.bus16, bus16 != 0) << "code " << code;
            u32 sectors = DeviceCode[row].sectors;
            if (maker == 0x98 && code == 0xDE)
                sectors = 0x800000; // as FlashInit sets it for Toshiba's 0xDE parts
            EXPECT_EQ(dev.chipSectors, sectors) << "maker " << maker << " code " << code;
        }
    }
}

} // namespace
} // namespace cxtest
