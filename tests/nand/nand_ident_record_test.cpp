// The boot loader's flash-info record: taken over when it is for this flash and describes a
// geometry the layer can run, ignored as a whole otherwise, never trusted for the read-retry
// routine, and handed back by ReadFlashInfo.
//
// The chip is the Samsung TLC test part: its ID bytes promise the full 4 GiB chip, the record
// tells the real, smaller array, so chipSec[0] shows at a glance which of the two was used.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "common/register_windows.h"
#include "loader_geometry.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_info_record.h"
#include "nand/flash_init.h"
#include "nand/idblock_format.h"
#include "nand/read_retry.h"

namespace cxtest {
namespace {

constexpr const char* kProfile = "samsung-tlc-d7-192-small";
constexpr u32 kRecordChipSec = 256u * 192u * 16u;              // the real array
constexpr u32 kIdBytesChipSec = 0x800000u - 0x800000u % 3072u; // the device table, whole blocks

void Put32(u8* p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

struct RecordCase {
    const char* name;
    std::function<void(u8* record)> edit;
    bool applied;
};

const RecordCase kRecordCases[] = {
    {"as_written", [](u8*) {}, true},
    {"other_version", [](u8* r) { r[20] = 0x21; }, false},
    {"other_maker", [](u8* r) { r[FLASH_RECORD_OFFSET(manufIndex)] = 1; }, false},
    {"other_page_kind", [](u8* r) { r[FLASH_RECORD_OFFSET(largePage)] = 0; }, false},
    {"no_tag", [](u8* r) { r[17] = 'X'; }, false},
    {"zero_page", [](u8* r) { r[FLASH_RECORD_OFFSET(secPerPhyPage)] = 0; }, false},
    {"odd_page", [](u8* r) { r[FLASH_RECORD_OFFSET(secPerPhyPage)] = 3; }, false},
    {"zero_logical_page", [](u8* r) { r[FLASH_RECORD_OFFSET(secPerPage)] = 0; }, false},
    // Whole pages and a divisor of the block, but more than a page buffer of the block copy holds.
    {"logical_page_of_64", [](u8* r) { r[FLASH_RECORD_OFFSET(secPerPage)] = 64; }, false},
    // Whole pages and blocks, but an FTL block whose sector offsets no longer fit 16 bits.
    {"block_over_16_bits", [](u8* r) { Put32(r + FLASH_RECORD_OFFSET(secPerBlock), 3072u * 22u); },
        false},
    {"interleave_over_16_bits", [](u8* r) { r[32] = 32; }, false},
    {"zero_block", [](u8* r) { Put32(r + FLASH_RECORD_OFFSET(secPerBlock), 0); }, false},
    {"pages_not_matching_block", [](u8* r) { Put32(r + FLASH_RECORD_OFFSET(pagePerBlock), 100); },
        false},
    {"zero_die", [](u8* r) { Put32(r + FLASH_RECORD_OFFSET(pagePerDie), 0); }, false},
    {"three_planes", [](u8* r) { r[FLASH_RECORD_OFFSET(planeNum)] = 3; }, false},
    {"no_planes", [](u8* r) { r[FLASH_RECORD_OFFSET(planeNum)] = 0; }, false},
    {"shift_of_32", [](u8* r) { r[25] = 32; }, false},
    {"no_interleave", [](u8* r) { r[32] = 0; }, false},
    {"bus_of_two", [](u8* r) { r[FLASH_RECORD_OFFSET(bus16)] = 2; }, false},
    // Fields the layer can run with are taken over as they are.
    {"cache_program_on", [](u8* r) { r[26] = 1; }, true},
    // The stored routine handle names nothing of this program: the chip's own routine stays.
    {"hynix_handle",
        [](u8* r) { Put32(r + FLASH_RECORD_OFFSET(readRetry), FLASH_READ_RETRY_HYNIX); }, true},
    {"garbage_handle", [](u8* r) { Put32(r + FLASH_RECORD_OFFSET(readRetry), 0xDEADBEEFu); }, true},
};

class NandIdentRecord : public ::testing::TestWithParam<RecordCase> { };

TEST_P(NandIdentRecord, IsTakenOverOnlyWhenItFitsThisFlash)
{
    const RecordCase& c = GetParam();
    Board boot;
    ASSERT_TRUE(boot.Format({kProfile}));
    Board::IdBlockImage img = boot.ReadIdBlock();
    ASSERT_FALSE(img.recordChunk.empty());
    std::vector<u8> record(img.recordChunk.begin() + img.recordOffset,
        img.recordChunk.begin() + img.recordOffset + 512);
    c.edit(img.recordChunk.data() + img.recordOffset);
    boot.WriteIdBlock(img);

    ASSERT_EQ(boot.Start(), 0) << "the ID block is found either way";
    EXPECT_EQ(gFlashInfo.chipSec[0], c.applied ? kRecordChipSec : kIdBytesChipSec);
    EXPECT_EQ(gFlashIDInfo[16] == 'D', c.applied);
    EXPECT_EQ(gFlashInfo.readRetry, FLASH_READ_RETRY_SAMSUNG);
    EXPECT_EQ(gFlashInfo.secPerPhyPage, 16u);
    EXPECT_EQ(gFlashInfo.pagePerBlock, 192u);
    EXPECT_EQ(gFlashInfo.secPerBlock, 3072u);
    EXPECT_EQ(gFlashInfo.totalSec % gFlashInfo.secPerBlock, 0u);
    if (c.applied) {
        EXPECT_EQ(0, memcmp(gFlashIDInfo, img.recordChunk.data() + img.recordOffset, 405));
        EXPECT_EQ(gFlashInfo.cacheProgEn, img.recordChunk[img.recordOffset + 26]);
    } else {
        EXPECT_EQ(gFlashInfo.accessTime, 40u) << "the vendor defaults apply";
        for (u8 b : gFlashIDInfo)
            ASSERT_EQ(b, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, NandIdentRecord, ::testing::ValuesIn(kRecordCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NandIdentRecordRetry, AStoredHandleNeverInstallsARoutine)
{
    Board boot;
    ASSERT_TRUE(boot.Format({"samsung-k9f2g08-da-small"}));
    Board::IdBlockImage img = boot.ReadIdBlock();
    Put32(img.recordChunk.data() + img.recordOffset + FLASH_RECORD_OFFSET(readRetry),
        FLASH_READ_RETRY_SAMSUNG);
    boot.WriteIdBlock(img);
    ASSERT_EQ(boot.Start(), 0);
    EXPECT_EQ(gFlashIDInfo[FLASH_RECORD_OFFSET(readRetry)], FLASH_READ_RETRY_SAMSUNG)
        << "the record was loaded";
    EXPECT_EQ(gFlashInfo.readRetry, FLASH_READ_RETRY_NONE);
}

TEST(NandIdentRecordRetry, AReloadKeepsTheRoutineInForce)
{
    Board boot;
    ASSERT_TRUE(boot.Format({kProfile}));
    Board::IdBlockImage img = boot.ReadIdBlock();
    Put32(img.recordChunk.data() + img.recordOffset + FLASH_RECORD_OFFSET(readRetry), 0xDEADBEEFu);
    boot.WriteIdBlock(img);
    ASSERT_EQ(boot.Start(), 0);
    // The position the start-up used, as it left it in sector 1 of the ID data.
    u32 recordPsn = boot.report().idBlock * gFlashInfo.secPerPhyBlock
        + (gIdDataBuf[608] | gIdDataBuf[609] << 8);
    ASSERT_EQ(ReloadFlashInfo(recordPsn), 0);
    EXPECT_EQ(gFlashInfo.readRetry, FLASH_READ_RETRY_SAMSUNG);
    EXPECT_EQ(gFlashInfo.chipSec[0], kRecordChipSec);
}

TEST(NandIdentReadFlashInfo, HandsBackTheLoadedRecord)
{
    Board boot;
    ASSERT_TRUE(boot.FormatAndStart({kProfile}));
    Board::IdBlockImage img = boot.ReadIdBlock();
    std::vector<u8> expected(img.recordChunk.begin() + img.recordOffset,
        img.recordChunk.begin() + img.recordOffset + 405);
    expected.resize(512, 0);
    std::vector<u8> buf(512, 0xCC);
    ReadFlashInfo(buf.data());
    EXPECT_EQ(buf, expected);
}

u32 Get32(const std::vector<u8>& b, u32 at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (u32)b[at + 3] << 24;
}

struct BuiltCase {
    const char* profile;
    u16 field4; // secPerPhyBlock, or secPerBlock on 512-byte pages
    u8 field6;  // secPerPhyPage, or 4 on 512-byte pages
    u8 chipMap;
};

class NandIdentReadFlashInfoBuilt : public ::testing::TestWithParam<BuiltCase> { };

TEST_P(NandIdentReadFlashInfoBuilt, DescribesTheFlashWhenNoRecordWasLoaded)
{
    const BuiltCase& c = GetParam();
    Board boot;
    BoardSpec setup{c.profile};
    setup.loader.writeFlashInfo = false;
    ASSERT_TRUE(boot.FormatAndStart(setup));
    std::vector<u8> buf(512, 0xCC);
    ReadFlashInfo(buf.data());
    EXPECT_EQ(Get32(buf, 0), gFlashInfo.chipSec[0]);
    EXPECT_EQ(buf[4] | buf[5] << 8, c.field4);
    EXPECT_EQ(buf[6], c.field6);
    EXPECT_EQ(buf[7], gFlashInfo.eccBits);
    EXPECT_EQ(buf[8], gFlashInfo.accessTime);
    EXPECT_EQ(buf[9], gFlashInfo.manufIndex);
    EXPECT_EQ(buf[10], c.chipMap);
    EXPECT_EQ(0, memcmp(buf.data() + 16, "DNAN", 4));
    EXPECT_EQ(buf[20] | buf[21] << 8, 0x0120);
    EXPECT_EQ(buf[22], 0x1F);
    EXPECT_EQ(0, memcmp(buf.data() + 24, gFlashInfo.storedInfo, 117));
    for (u32 i : {11u, 12u, 13u, 14u, 15u, 23u})
        EXPECT_EQ(buf[i], 0) << "offset " << i;
    for (u32 i = 141; i < 512; i++)
        ASSERT_EQ(buf[i], 0) << "offset " << i;
}

INSTANTIATE_TEST_SUITE_P(Chips, NandIdentReadFlashInfoBuilt,
    ::testing::Values(BuiltCase{"samsung-k9f1208-512", 256, 4, 0x01},
        BuiltCase{"samsung-k9f2g08-da", 256, 4, 0x01},
        BuiltCase{"micron-mt29f4g08-dc", 256, 4, 0x03}),
    [](const auto& info) { return TestName(info.param.profile); });

TEST(NandIdentReadFlashInfo, ARecordItBuildsIsOneTheStartUpTakesOver)
{
    Board boot;
    ASSERT_TRUE(boot.FormatAndStart({"hynix-h27ubg8t2b-de-small"}));
    std::vector<u8> stored(gFlashInfo.storedInfo, gFlashInfo.storedInfo + 117);
    memset(gFlashIDInfo, 0, sizeof(gFlashIDInfo));
    std::vector<u8> built(512, 0);
    ReadFlashInfo(built.data());

    Board::IdBlockImage img = boot.ReadIdBlock();
    std::copy(built.begin(), built.end(), img.recordChunk.begin() + img.recordOffset);
    boot.WriteIdBlock(img);
    ASSERT_EQ(boot.Start(), 0);
    EXPECT_EQ(0, memcmp(gFlashIDInfo, built.data(), 405)) << "taken over";
    EXPECT_EQ(std::vector<u8>(gFlashInfo.storedInfo, gFlashInfo.storedInfo + 117), stored);
}

} // namespace
} // namespace cxtest
