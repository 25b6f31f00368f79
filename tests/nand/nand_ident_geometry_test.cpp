// Identification of every chip profile of the board: the geometry FlashInit derives, with the
// boot loader's flash-info record and without it, and the controller generation it detects.
//
// Expected values are written out per profile, worked out from the chip's ID bytes and the
// device table (no record) or from the chip's real shape that the loader records; the system
// area is the loader's (at least 2 MiB, at least four FTL blocks), converted to logical blocks.
// The "-small" and "-large" test variants answer with the full chip's ID bytes, so without a
// record the layer believes the full capacity, with one it knows the real one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "common/register_windows.h"
#include "loader_geometry.h"
#include "nand/dma_mem.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_info_record.h"
#include "nand/flash_init.h"
#include "nand/read_retry.h"

namespace cxtest {
namespace {

struct GeometryCase {
    const char* profile;
    bool record; // the loader writes a flash-info record
    u8 secPerPage;
    u32 secPerBlock;
    u8 planeNum;
    u8 rowCycle3;
    u8 bus16;
    u32 chipSec[4];
    u16 rsvdBlkNum;
    u32 sysProtAddr;
    u32 readRetry;
    u8 cacheProgEn; // only a record switches cache programming on, where the chip has it
};

constexpr u32 kNone = FLASH_READ_RETRY_NONE;
constexpr u32 kHynix = FLASH_READ_RETRY_HYNIX;
constexpr u32 kSamsung = FLASH_READ_RETRY_SAMSUNG;

const GeometryCase kCases[] = {
    // 512-byte pages: eight physical pages make a logical page.
    {"samsung-k9f1208-512", true, 8, 256, 1, 1, 0, {0x20000}, 16, 4095, kNone, 0},
    {"samsung-k9f1208-512", false, 8, 256, 1, 1, 0, {0x20000}, 16, 4095, kNone, 0},
    // A flash of 32 FTL blocks: the loader keeps its area to the minimum of four blocks.
    {"samsung-k9f1208-512-small", true, 8, 256, 1, 1, 0, {0x2000}, 4, 1023, kNone, 0},
    // 2 KiB single plane, two row cycles: two physical pages per logical page.
    {"samsung-k9f1g08-f1", true, 8, 512, 1, 0, 0, {0x40000}, 8, 4095, kNone, 1},
    {"samsung-k9f1g08-f1", false, 8, 512, 1, 0, 0, {0x40000}, 8, 4095, kNone, 0},
    {"samsung-k9f1g08-f1-small", true, 8, 512, 1, 0, 0, {0x10000}, 8, 4095, kNone, 1},
    // 2 KiB two planes on even/odd blocks: the stored 16 reserved blocks are 8 logical ones.
    {"samsung-k9f2g08-da", true, 8, 512, 2, 1, 0, {0x80000}, 8, 4095, kNone, 1},
    {"samsung-k9f2g08-da", false, 8, 512, 2, 1, 0, {0x80000}, 8, 4095, kNone, 0},
    {"samsung-k9f2g08-da-small", true, 8, 512, 2, 1, 0, {0x10000}, 8, 4095, kNone, 1},
    // 8 KiB MLC, two planes, two dies.
    {"samsung-k9gbg08-d7", true, 32, 4096, 2, 1, 0, {0x800000}, 4, 16383, kNone, 1},
    {"samsung-k9gbg08-d7", false, 32, 4096, 2, 1, 0, {0x800000}, 4, 16383, kNone, 0},
    {"samsung-k9gbg08-d7-small", true, 32, 4096, 2, 1, 0, {0x100000}, 4, 16383, kNone, 1},
    // 8 KiB TLC, 192 pages per block: capacity cut to whole 3072-sector blocks.
    {"samsung-tlc-d7-192", true, 16, 3072, 1, 1, 0, {8392704}, 4, 12287, kSamsung, 0},
    {"samsung-tlc-d7-192", false, 16, 3072, 1, 1, 0, {8386560}, 4, 12287, kSamsung, 0},
    {"samsung-tlc-d7-192-small", true, 16, 3072, 1, 1, 0, {786432}, 4, 12287, kSamsung, 0},
    // Hynix MLC: its ID bytes say 4 KiB pages; the ID block states 8 KiB.
    {"hynix-h27ubg8t2b-de", true, 32, 8192, 2, 1, 0, {0x1000000}, 4, 32767, kHynix, 1},
    {"hynix-h27ubg8t2b-de", false, 32, 8192, 2, 1, 0, {0x1000000}, 4, 32767, kHynix, 0},
    {"hynix-h27ubg8t2b-de-small", true, 32, 8192, 2, 1, 0, {0x100000, 0x100000}, 4, 32767, kHynix,
        1},
    // Toshiba: planes are die halves, so reserved blocks are not halved.
    {"toshiba-tc58nvg1s3e-da", true, 8, 512, 2, 1, 0, {0x80000}, 8, 4095, kNone, 1},
    {"toshiba-tc58nvg1s3e-da", false, 8, 512, 2, 1, 0, {0x80000}, 8, 4095, kNone, 0},
    {"toshiba-tc58nvg1s3e-da-small", true, 8, 512, 2, 1, 0, {0x10000}, 8, 4095, kNone, 1},
    // Micron, several chip selects.
    {"micron-mt29f4g08-dc", true, 8, 512, 2, 1, 0, {0x100000, 0x100000}, 8, 4095, kNone, 1},
    {"micron-mt29f4g08-dc", false, 8, 512, 2, 1, 0, {0x100000, 0x100000}, 8, 4095, kNone, 0},
    {"micron-mt29f4g08-dc-small", true, 8, 512, 2, 1, 0, {0x10000, 0x10000, 0x10000, 0x10000}, 8,
        4095, kNone, 1},
    {"micron-mt29f4g08-dc-large", true, 8, 512, 2, 1, 0, {0x240000, 0x240000, 0x240000, 0x240000},
        8, 4095, kNone, 1},
    // 16-bit bus: device code 0xCA is the 16-bit variant of 0xBA.
    {"samsung-k9f2g16-ca", true, 8, 512, 1, 1, 1, {0x80000}, 8, 4095, kNone, 1},
    {"samsung-k9f2g16-ca", false, 8, 512, 1, 1, 1, {0x80000}, 8, 4095, kNone, 0},
    {"samsung-k9f2g16-ca-small", true, 8, 512, 1, 1, 1, {0x10000}, 8, 4095, kNone, 1},
};

std::string CaseName(const ::testing::TestParamInfo<GeometryCase>& info)
{
    return TestName(std::string(info.param.profile) + (info.param.record ? "_record" : "_ids"));
}

class NandIdentGeometry : public ::testing::TestWithParam<GeometryCase> { };

TEST_P(NandIdentGeometry, DerivesTheGeometryOfTheProfile)
{
    const GeometryCase& c = GetParam();
    Board boot;
    BoardSpec setup{c.profile};
    setup.loader.writeFlashInfo = c.record;
    ASSERT_TRUE(boot.FormatAndStart(setup));

    EXPECT_EQ(gFlashInfo.secPerPage, c.secPerPage);
    EXPECT_EQ(gFlashInfo.secPerBlock, c.secPerBlock);
    EXPECT_EQ(gFlashInfo.planeNum, c.planeNum);
    EXPECT_EQ(gFlashInfo.rowCycle3, c.rowCycle3);
    EXPECT_EQ(gFlashInfo.bus16, c.bus16);
    u32 total = 0;
    for (u32 cs = 0; cs < 4; cs++) {
        EXPECT_EQ(gFlashInfo.chipSec[cs], c.chipSec[cs]) << "chip select " << cs;
        total += c.chipSec[cs];
    }
    EXPECT_EQ(gFlashInfo.totalSec, total);
    EXPECT_EQ(gFlashInfo.sysInfo.rsvdBlkNum, c.rsvdBlkNum);
    EXPECT_EQ(gFlashInfo.sysInfo.sysProtAddr, c.sysProtAddr);
    EXPECT_EQ(gFlashInfo.readRetry, c.readRetry);
    EXPECT_EQ(gFlashInfo.sysInfo.sysProtOff, 0u) << "protection is on after start-up";
    EXPECT_EQ(gFlashInfo.blkInterleave, 1u);
    EXPECT_EQ(gFlashInfo.cacheProgEn, c.cacheProgEn);

    // What the ID block states always wins over the ID bytes.
    EXPECT_EQ(gFlashInfo.eccBits, boot.report().geometry.eccBits);
    EXPECT_EQ(gFlashInfo.accessTime, boot.report().geometry.accessTime);
    // Each logical page is whole physical pages, each block whole pages.
    EXPECT_EQ(gFlashInfo.secPerBlock % gFlashInfo.secPerPage, 0u);
    EXPECT_EQ(gFlashInfo.pagePerBlock * gFlashInfo.secPerPhyPage, gFlashInfo.secPerPhyBlock);
    // The record, when written, is what ReadFlashInfo hands on.
    EXPECT_EQ(gFlashIDInfo[16] == 'D' && gFlashIDInfo[19] == 'N', c.record);
}

INSTANTIATE_TEST_SUITE_P(Profiles, NandIdentGeometry, ::testing::ValuesIn(kCases), CaseName);

TEST(NandIdentGeometryTable, CoversEveryProfileOfTheModel)
{
    for (const cx::hw::ChipProfile& p : cx::hw::chip_profiles()) {
        bool found = false;
        for (const GeometryCase& c : kCases)
            found = found || p.name == c.profile;
        EXPECT_TRUE(found) << p.name << " has no expected geometry";
    }
}

TEST(NandIdent, PrintsTheIdBytesOfEveryFittedChip)
{
    Board boot;
    ASSERT_TRUE(boot.FormatAndStart({"micron-mt29f4g08-dc-small"}));
    for (int cs = 0; cs < 4; cs++)
        EXPECT_TRUE(
            cx::kernel::log_contains("Flash " + std::to_string(cs) + " ID: 2c dc 90 95 56 "))
            << "chip select " << cs;
}

TEST(NandIdent, PrintsNothingForAnEmptyChipSelect)
{
    Board boot;
    ASSERT_TRUE(boot.FormatAndStart({"samsung-k9f1g08-f1-small"}));
    EXPECT_TRUE(cx::kernel::log_contains("Flash 0 ID: ec f1 0 95 40 "));
    EXPECT_FALSE(cx::kernel::log_contains("Flash 1 ID:"));
    EXPECT_EQ(gFlashInfo.chipSec[1], 0u);
}

// What FlashInit leaves in the record after a start from zeroed statics.
struct StartState {
    std::vector<u8> geometry;
    u8 pendValid, pendFailed;
    u16 cacheProgCnt, pendCmd, pendSecNum;
    u32 readAheadSec, pendSec, zone0, zone1, sysProtOff;
    u32 refresh[FLASH_REFRESH_ENTRIES];

    static StartState Now()
    {
        StartState s;
        s.geometry.assign(gFlashInfo.storedInfo, gFlashInfo.storedInfo + 117);
        s.pendValid = gFlashInfo.pendValid;
        s.pendFailed = gFlashInfo.pendFailed;
        s.cacheProgCnt = gFlashInfo.cacheProgCnt;
        s.pendCmd = gFlashInfo.pendCmd;
        s.pendSecNum = gFlashInfo.pendSecNum;
        s.readAheadSec = gFlashInfo.readAheadSec;
        s.pendSec = gFlashInfo.pendSec;
        s.zone0 = gFlashInfo.sysInfo.zoneSec[0];
        s.zone1 = gFlashInfo.sysInfo.zoneSec[1];
        s.sysProtOff = gFlashInfo.sysInfo.sysProtOff;
        memcpy(s.refresh, gFlashInfo.refreshBlk, sizeof(s.refresh));
        return s;
    }
    bool operator==(const StartState& o) const
    {
        return geometry == o.geometry && pendValid == o.pendValid && pendFailed == o.pendFailed
            && cacheProgCnt == o.cacheProgCnt && pendCmd == o.pendCmd && pendSecNum == o.pendSecNum
            && readAheadSec == o.readAheadSec && pendSec == o.pendSec && zone0 == o.zone0
            && zone1 == o.zone1 && sysProtOff == o.sysProtOff
            && memcmp(refresh, o.refresh, sizeof(refresh)) == 0;
    }
};

TEST(NandIdent, StartsFromACleanRecordWhateverTheLastRunLeft)
{
    Board boot;
    ASSERT_TRUE(boot.FormatAndStart({"samsung-k9f2g08-da-small"}));
    const StartState fresh = StartState::Now();
    EXPECT_EQ(fresh.pendValid, 0u);
    EXPECT_EQ(fresh.sysProtOff, 0u);
    for (u32 e : fresh.refresh)
        EXPECT_EQ(e, FLASH_REFRESH_FREE);

    // Leave everything FlashInit must clear in a state no start-up produces.
    gFlashInfo.pendValid = 1;
    gFlashInfo.cacheProgCnt = 7;
    gFlashInfo.pendCmd = FLASH_PEND_PROG;
    gFlashInfo.readAheadSec = 1234;
    gFlashInfo.pendSec = 99;
    gFlashInfo.pendSecNum = 8;
    gFlashInfo.pendFailed = 1;
    gFlashInfo.sysInfo.zoneSec[0] = 5;
    gFlashInfo.sysInfo.sysProtOff = 0x12345678;
    gFlashInfo.cacheProgEn = 1;
    gFlashInfo.twoPlaneRead = 1;
    for (u32& e : gFlashInfo.refreshBlk)
        e = 0;
    memset(gFlashIDInfo, 0x77, sizeof(gFlashIDInfo));
    FlashWaitBusyScheduleEn = 0;

    ASSERT_EQ(FlashInit(CX41_NANDC_REG_BASE), 0);
    EXPECT_TRUE(StartState::Now() == fresh);
    Board::IdBlockImage img = boot.ReadIdBlock();
    EXPECT_EQ(0, memcmp(gFlashIDInfo, img.recordChunk.data() + img.recordOffset, 405))
        << "the record again, nothing of what was there before";
    EXPECT_EQ(FlashWaitBusyScheduleEn, 1u);
}

struct GenerationCase {
    unsigned generation;
    u32 nandcVer;
    u8 eccBits; // the loader's level for SLC on that controller
};

class NandIdentGeneration : public ::testing::TestWithParam<GenerationCase> { };

TEST_P(NandIdentGeneration, DetectsTheControllerAndFindsTheIdBlockAtItsLevel)
{
    const GenerationCase& c = GetParam();
    Board boot;
    BoardSpec setup{"samsung-k9f2g08-da-small", c.generation};
    ASSERT_TRUE(boot.FormatAndStart(setup));
    EXPECT_EQ(gFlashInfo.nandcVer, c.nandcVer);
    EXPECT_EQ(gFlashInfo.eccBits, c.eccBits);
    EXPECT_EQ(gFlashInfo.secPerPage, 8u);
}

INSTANTIATE_TEST_SUITE_P(Generations, NandIdentGeneration,
    ::testing::Values(GenerationCase{2, 2, 8}, GenerationCase{3, 3, 16}, GenerationCase{4, 4, 16},
        GenerationCase{6, 6, 16}),
    [](const auto& info) { return "gen" + std::to_string(info.param.generation); });

// DMA buffers are whole power-of-two runs of 4 KiB pages, the smallest that holds the request.
TEST(NandIdentDmaBuffers, TakeTheSmallestPowerOfTwoOfPages)
{
    struct Case {
        u32 size;
        size_t bytes;
    };
    for (const Case& c : {Case{1, 4096}, Case{2048, 4096}, Case{4096, 4096}, Case{4097, 8192},
             Case{0x42000, 0x80000}}) {
        size_t before = cx::kernel::arena_bytes_in_use();
        void* p = cx_dma_mem_alloc(c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(cx::kernel::arena_bytes_in_use() - before, c.bytes) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u) << c.size;
        free_pages(reinterpret_cast<unsigned long>(p), 0);
    }
}

} // namespace
} // namespace cxtest
