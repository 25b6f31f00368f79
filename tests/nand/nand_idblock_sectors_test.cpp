// The ID sectors handed to the base driver: sector 1 byte for byte as stored (with the record
// position the start-up rewrote), sectors 0, 2 and 3 deciphered, the same on every call, and
// nothing handed out for an index outside 0 to 3.
//
// The plaintext is checked against what the boot loader built before it enciphered (its own
// builders and its own RC4), so a wrong key, a key stream carried over between calls, or a
// deciphered buffer all show.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "common/register_windows.h"
#include "loader_geometry.h"
#include "loader_id_block.h"
#include "loader_rc4.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_info_record.h"
#include "nand/flash_init.h"
#include "nand/idblock_sysdata.h"
#include "nand/read_retry.h"

namespace cxtest {
namespace {

std::vector<u8> Sector(const std::vector<u8>& page, u32 index)
{
    return std::vector<u8>(page.begin() + index * 512, page.begin() + (index + 1) * 512);
}

std::vector<u8> Get(s32 index)
{
    std::vector<u8> buf(512, 0xEE);
    EXPECT_EQ(FtlGetIdBlockSysData(buf.data(), index), 0) << "sector " << index;
    return buf;
}

class NandIdBlockSectors : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(boot.FormatAndStart({GetParam()}));
        stored = boot.ReadIdBlock().idPage;
    }
    Board boot;
    std::vector<u8> stored;
};

TEST_P(NandIdBlockSectors, SectorOneIsHandedOutAsStoredWithThePlainRecordPosition)
{
    std::vector<u8> expected = Sector(stored, 1);
    // On large pages the loader counts the position in lower pages; the start-up rewrites it
    // into the sector offset inside the block that it read the record from.
    const cxloader::FlashInfoPlace& place = boot.report().flashInfo;
    u16 plain = (u16)(gFlashInfo.largePage ? place.page * gFlashInfo.secPerPhyPage + place.sector
                                           : place.stored);
    expected[96] = (u8)plain;
    expected[97] = (u8)(plain >> 8);
    EXPECT_EQ(Get(1), expected);
    EXPECT_NE(gFlashIDInfo[16], 0) << "the record at that position was loaded";
}

TEST_P(NandIdBlockSectors, ChipAndSerialSectorsAreDecipheredToWhatTheLoaderWrote)
{
    cxloader::Sector chipInfo
        = cxloader::LoaderChipInfoSector(boot.report().chip, boot.report().geometry);
    cxloader::Sector serial{};
    std::string error;
    ASSERT_TRUE(cxloader::LoaderSerialSector(boot.spec().loader.serialNumber, serial, error))
        << error;
    std::vector<u8> chip(512, 0), sn(512, 0);
    EXPECT_EQ(FtlGetChipSectorInfo(chip.data()), 0);
    EXPECT_EQ(FtlGetSNSectorInfo(sn.data()), 0);
    EXPECT_EQ(chip, std::vector<u8>(chipInfo.begin(), chipInfo.end()));
    EXPECT_EQ(sn, std::vector<u8>(serial.begin(), serial.end()));
    EXPECT_EQ(Get(2), chip);
    EXPECT_EQ(Get(3), sn);
    EXPECT_EQ(0, memcmp(sn.data(), "CXSN", 4));
}

TEST_P(NandIdBlockSectors, SectorZeroIsTheLoadersHeaderDeciphered)
{
    std::vector<u8> header = Get(0);
    std::vector<u8> reference = Sector(stored, 0);
    cxloader::LoaderIdBlockCipher(reference.data(), reference.size());
    // Bytes 0..3 were replaced by the tag after encipherment; the rest is the plain header.
    EXPECT_TRUE(std::equal(header.begin() + 4, header.end(), reference.begin() + 4));
    EXPECT_EQ(header[4] | header[5] << 8, 1) << "header version";
    EXPECT_EQ(header[6] | header[7] << 8, 4) << "ID sectors";
    EXPECT_EQ(header[8] | header[9] << 8, 2) << "chip-information sector";
    EXPECT_EQ(header[10] | header[11] << 8, 3) << "serial-number sector";
    EXPECT_EQ(0, memcmp(header.data() + 16, "cx41 loader", 11));
}

TEST_P(NandIdBlockSectors, RepeatedCallsGiveTheSamePlaintextAndLeaveTheBufferAsStored)
{
    std::vector<u8> before(gIdDataBuf, gIdDataBuf + 2048);
    for (s32 k : {2, 0, 3})
        EXPECT_EQ(Get(k), Get(k)) << "sector " << k;
    EXPECT_EQ(std::vector<u8>(gIdDataBuf, gIdDataBuf + 2048), before);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, stored.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 1024, before.end(), stored.begin() + 1024));
}

INSTANTIATE_TEST_SUITE_P(Chips, NandIdBlockSectors,
    ::testing::Values("samsung-k9f1208-512-small", // one sector per page
        "samsung-k9f2g08-da-small",                // SLC lower pages
        "hynix-h27ubg8t2b-de-small",               // paired MLC pages
        "samsung-tlc-d7-192-small"),               // every third page
    [](const auto& info) { return TestName(info.param); });

TEST(NandIdBlockSectorIndex, AnIndexOutsideZeroToThreeGivesNothing)
{
    Board boot;
    ASSERT_TRUE(boot.FormatAndStart({"samsung-k9f1g08-f1-small"}));
    for (s32 index : {-1, 4, 5, 512, INT_MAX, INT_MIN}) {
        std::vector<u8> buf(512, 0x3C);
        EXPECT_EQ(FtlGetIdBlockSysData(buf.data(), index), -1) << index;
        EXPECT_EQ(buf, std::vector<u8>(512, 0x3C)) << index;
    }
}

TEST(NandIdBlockSectorIndex, NothingIsHandedOutBeforeAnyStartUpTookTheBuffer)
{
    u8* taken = gIdDataBuf;
    gIdDataBuf = nullptr; // as a module whose start-up has not run (or found no DMA memory)
    std::vector<u8> buf(512, 0x3C);
    EXPECT_EQ(FtlGetIdBlockSysData(buf.data(), 1), -1);
    EXPECT_EQ(FtlGetChipSectorInfo(buf.data()), -1);
    EXPECT_EQ(FtlGetSNSectorInfo(buf.data()), -1);
    EXPECT_EQ(buf, std::vector<u8>(512, 0x3C));
    gIdDataBuf = taken;
}

} // namespace
} // namespace cxtest
