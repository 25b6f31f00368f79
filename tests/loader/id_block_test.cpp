// The ID page and the flash-info record, decoded byte by byte at the offsets the module reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "loader_id_block.h"
#include "loader_id_tables.h"
#include "loader_rc4.h"
#include "loader_settings.h"
#include "test_chips.h"

namespace cxloader {
namespace {

using namespace cxloader::testing;

// Assembles the value low byte first, so it works at unaligned offsets and on any host byte order:
// bytes 0x10, 0x80 give 0x8010.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (uint32_t(Get16(p + 2)) << 16); }

struct Built {
    LoaderGeometry g;
    IdPageParams params;
    IdPage page;
};

// The geometry comes first because the reserved count, record position and chip sector are all
// derived from it, and all params must be filled before the page is built. EXPECT does not stop on
// failure, so a refused chip or serial is reported but the build still runs on.
Built Build(const LoaderChipDesc& chip, const std::string& serial = "SN-42")
{
    Built b;
    std::string error;
    EXPECT_TRUE(LoaderGeometryFromChip(chip, 24, b.g, error)) << error;
    b.params.storedReserved = LoaderSetReserved(b.g, 5);
    b.params.flashInfoPos = LoaderFlashInfoPlace(chip, b.g).stored;
    b.params.chipInfo = LoaderChipInfoSector(chip, b.g);
    EXPECT_TRUE(LoaderSerialSector(serial, b.params.serial, error)) << error;
    b.page = LoaderBuildIdPage(chip, b.g, b.params);
    return b;
}

TEST(IdPage, ClearSectorAtTheModulesOffsets)
{
    const Built b = Build(SlcTwoPlane());
    const uint8_t* p = b.page.data();
    EXPECT_EQ(Get16(p + 512), 10); // 5 FTL blocks of two planes on even and odd blocks
    EXPECT_EQ(p[522], 'C');
    EXPECT_EQ(p[523], 'X');
    // The stored position is the lower page number times 4 plus the sector in that page, so lower
    // page 2, sector 0 gives 8.
    EXPECT_EQ(Get16(p + 608), 4 * 2 + 0);
    EXPECT_EQ(p[1001], 25);
    // Sectors per physical block, followed by sectors per page and the ECC level passed to Build:
    // 256 / 4 means 64 pages per block.
    EXPECT_EQ(Get16(p + 1002), 256);
    EXPECT_EQ(p[1004], 4);
    EXPECT_EQ(p[1005], 24);
}

TEST(IdPage, SectorZeroStartsWithTheTagAsStoredAndDeciphersToTheHeader)
{
    const Built b = Build(HynixMlc());
    EXPECT_EQ(b.page[0], 'C');
    EXPECT_EQ(b.page[1], 'X');
    EXPECT_EQ(b.page[2], 'I');
    EXPECT_EQ(b.page[3], 'D');
    // The same four bytes read as one little-endian word, which is 0x44495843 for C, X, I, D.
    EXPECT_EQ(Get32(b.page.data()), kIdBlockTag);
    Sector s0;
    std::memcpy(s0.data(), b.page.data(), 512);
    // The cipher works in place, hence the copy. It covers the whole sector including the tag, so
    // only the fields after the tag are checked on the deciphered copy.
    LoaderIdBlockCipher(s0.data(), s0.size());
    const auto* hdr = reinterpret_cast<const IdHeaderSector*>(s0.data());
    EXPECT_EQ(hdr->headerVersion.get(), 1);
    EXPECT_EQ(hdr->sectorCount.get(), 4);
    EXPECT_EQ(hdr->flashInfoPos.get(), b.params.flashInfoPos);
    EXPECT_EQ(hdr->reservedBlocks.get(), b.params.storedReserved);
}

TEST(IdPage, ChipAndSerialSectorsDecipherFromTheStartOfTheKeyStream)
{
    const Built b = Build(MicronTwoCs(), "CX41-0001");
    for (int k : {2, 3}) {
        Sector s;
        std::memcpy(s.data(), b.page.data() + 512 * k, 512);
        // Shows the page really holds enciphered bytes; without this, a cipher that did nothing
        // would pass the comparison below.
        EXPECT_NE(s, k == 2 ? b.params.chipInfo : b.params.serial);
        // RC4 is an XOR with the key stream, so the same call enciphers and deciphers. Each call
        // restarts the stream; if sector 3 had continued from where sector 2 ended, it would not
        // match here.
        LoaderIdBlockCipher(s.data(), s.size());
        EXPECT_EQ(s, k == 2 ? b.params.chipInfo : b.params.serial) << "sector " << k;
    }
    const auto* ci = reinterpret_cast<const ChipInfoSector*>(b.params.chipInfo.data());
    EXPECT_EQ(std::memcmp(ci->magic, "CXCI", 4), 0);
    EXPECT_EQ(ci->chipSelects, 2);
    // The first index is the chip select, so this is the maker byte of the second chip.
    EXPECT_EQ(ci->idBytes[1][0], 0x2C);
    EXPECT_EQ(ci->totalSectors.get(), b.g.totalSec);
    const auto* sn = reinterpret_cast<const SerialSector*>(b.params.serial.data());
    EXPECT_EQ(std::memcmp(sn->magic, "CXSN", 4), 0);
    EXPECT_EQ(sn->length.get(), 9);
    // Building the string stops at the first zero byte, so this also requires a terminator after
    // the nine characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sn->serial)), "CX41-0001");
}

TEST(IdPage, SerialNumberMustFitItsSector)
{
    Sector s;
    std::string error;
    EXPECT_FALSE(LoaderSerialSector("", s, error));
    // One byte over the limit is refused, while exactly kSerialMaxBytes is accepted below.
    EXPECT_FALSE(LoaderSerialSector(std::string(kSerialMaxBytes + 1, 'x'), s, error));
    EXPECT_TRUE(LoaderSerialSector(std::string(kSerialMaxBytes, 'x'), s, error)) << error;
}

TEST(FlashInfo, PlacedOnALowerPageCountedAsTheModuleConvertsIt)
{
    struct Case {
        LoaderChipDesc chip;
        uint32_t page;
    };
    // Lower page 2: page 2 on SLC and Hynix MLC, page 3 on 16-sector Samsung MLC and TLC.
    const Case cases[] = {{SlcF1(), 2}, {HynixMlc(), 2}, {SamsungMlc(), 3}, {SamsungTlc(), 3}};
    for (const Case& c : cases) {
        LoaderGeometry g;
        std::string error;
        ASSERT_TRUE(LoaderGeometryFromChip(c.chip, 24, g, error)) << error;
        const FlashInfoPlace place = LoaderFlashInfoPlace(c.chip, g);
        // The stored value is the same 8 for each of these chips; only the physical page it
        // converts to differs.
        EXPECT_EQ(place.stored, kFlashInfoLowerPage * 4 + kFlashInfoSector) << c.chip.name;
        EXPECT_EQ(place.page, c.page) << c.chip.name;
    }
    LoaderGeometry g;
    std::string error;
    ASSERT_TRUE(LoaderGeometryFromChip(Small512(), 24, g, error));
    // With 512-byte pages the stored number is the page itself, with no sector part in its low two
    // bits.
    EXPECT_EQ(LoaderFlashInfoPlace(Small512(), g).stored, 4);
    EXPECT_EQ(LoaderFlashInfoPlace(Small512(), g).page, 4u);
}

TEST(FlashInfo, RecordBytesAtTheirOffsets)
{
    LoaderGeometry g;
    std::string error;
    ASSERT_TRUE(LoaderGeometryFromChip(ToshibaHalves(), 16, g, error)) << error;
    const FlashInfoRecord rec = LoaderBuildFlashInfo(g);
    // Reading through raw bytes catches a field that has shifted, which access by member name
    // would hide.
    const auto* r = reinterpret_cast<const uint8_t*>(&rec);
    EXPECT_EQ(Get32(r + 0), g.chipSec[0]);
    EXPECT_EQ(Get16(r + 4), 256);
    EXPECT_EQ(r[6], 4);
    EXPECT_EQ(r[7], 16);
    EXPECT_EQ(r[9], kManufToshiba);
    EXPECT_EQ(r[10], 0x01);
    EXPECT_EQ(std::memcmp(r + 16, "DNAN", 4), 0);
    EXPECT_EQ(Get16(r + 20), 0x0120);
    EXPECT_EQ(r[22], 0x1F);
    EXPECT_EQ(r[24], 2);    // planeNum
    EXPECT_EQ(r[28], 1);    // largePage
    EXPECT_EQ(r[31], 1);    // dieHalfPlane
    EXPECT_EQ(r[32], 1);    // blkInterleave
    EXPECT_EQ(r[37], 8);    // secPerPage
    EXPECT_EQ(r[39], 0x70); // statusCmd
    // Two planes double the physical figures: 2 * 256 sectors per block and 2 * 4 per page,
    // leaving 512 / 8 = 64 logical pages.
    EXPECT_EQ(Get32(r + 40), 512u);
    EXPECT_EQ(Get32(r + 48), 64u);
    EXPECT_EQ(Get32(r + 56), g.totalSec);
    // Toshiba's command table: cmdProgTwoPlane 0x8010, plane status 0xF1 / 0xF2.
    EXPECT_EQ(Get16(r + 104 + 2 * kCmdProgTwoPlane), 0x8010);
    EXPECT_EQ(Get16(r + 104 + 2 * kCmdStatusPlane0), 0x00F1);
    EXPECT_EQ(Get16(r + 104 + 2 * kCmdStatusPlane1), 0x00F2);
    EXPECT_EQ(Get16(r + 104 + 2 * kCmdCopyRead), 0x0035);
    // Bus width flag, 0 for an 8-bit bus; the rest of the sector must be zero.
    EXPECT_EQ(r[140], 0);
    for (int i = 141; i < 512; ++i)
        ASSERT_EQ(r[i], 0) << i;

    ASSERT_TRUE(LoaderGeometryFromChip(Small512(), 8, g, error));
    const FlashInfoRecord small = LoaderBuildFlashInfo(g);
    EXPECT_EQ(small.secPerPhyBlock.get(), 256); // secPerBlock on 512-byte pages
    // Stays 4 although a 512-byte page holds a single sector.
    EXPECT_EQ(small.secPerPhyPage, 4);
}

} // namespace
} // namespace cxloader
