// The loader's prediction of the module's geometry, and the module's address forms.
#include <gtest/gtest.h>

#include "loader_geometry.h"
#include "loader_id_tables.h"
#include "test_chips.h"

namespace cxloader {
namespace {

using namespace cxloader::testing;

struct GeometryCase {
    const char* what;
    LoaderChipDesc chip;
    bool fromIdBytes;
    uint32_t secPerPage, secPerBlock, planeNum, dieHalfPlane, rowCycle3, bus16, ftlBlocks;
    uint32_t accessTime;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.what; }

class GeometryTest : public ::testing::TestWithParam<GeometryCase> { };

TEST_P(GeometryTest, MatchesWhatTheModuleDerives)
{
    const GeometryCase& c = GetParam();
    LoaderGeometry g;
    std::string error;
    const bool ok = c.fromIdBytes ? LoaderGeometryFromIdBytes(c.chip, 16, g, error)
                                  : LoaderGeometryFromChip(c.chip, 16, g, error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(g.secPerPage, c.secPerPage);
    EXPECT_EQ(g.secPerBlock, c.secPerBlock);
    EXPECT_EQ(g.planeNum, c.planeNum);
    EXPECT_EQ(g.dieHalfPlane, c.dieHalfPlane);
    EXPECT_EQ(g.rowCycle3, c.rowCycle3);
    EXPECT_EQ(g.bus16, c.bus16);
    EXPECT_EQ(g.TotalFtlBlocks(), c.ftlBlocks);
    EXPECT_EQ(g.accessTime, c.accessTime);
    EXPECT_EQ(g.eccBits, 16);
    EXPECT_EQ(g.totalSec % g.SecPerFtlBlock(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Chips, GeometryTest,
    ::testing::Values(
        // A logical page of 8 one-sector pages; a logical block of 8 physical blocks.
        GeometryCase{"512-chip", Small512(), false, 8, 256, 1, 0, 1, 0, 512, 20},
        GeometryCase{"512-id", Small512(), true, 8, 256, 1, 0, 1, 0, 512, 20},
        // Single plane 2 KiB: two physical pages per logical page, two row cycles.
        GeometryCase{"f1-chip", SlcF1(), false, 8, 512, 1, 0, 0, 0, 512, 25},
        GeometryCase{"f1-id", SlcF1(), true, 8, 512, 1, 0, 0, 0, 512, 25},
        GeometryCase{"da-id", SlcTwoPlane(), true, 8, 512, 2, 0, 1, 0, 1024, 25},
        GeometryCase{"d7-id", SamsungMlc(), true, 32, 4096, 2, 0, 1, 0, 2048, 25},
        // TLC: the module's vendor defaults (one plane, 3072-sector blocks) over the table
        // capacity; from the chip, its real block count.
        GeometryCase{"tlc-id", SamsungTlc(), true, 16, 3072, 1, 0, 1, 0, 2730, 40},
        GeometryCase{"tlc-chip", SamsungTlc(), false, 16, 3072, 1, 0, 1, 0, 2732, 50},
        // Hynix ID bytes under-describe the page; the clear sector's sizes fix it. Access time
        // at least 40 ns on Hynix.
        GeometryCase{"hynix-id", HynixMlc(), true, 32, 8192, 2, 0, 1, 0, 2048, 40},
        GeometryCase{"hynix-chip", HynixMlc(), false, 32, 8192, 2, 0, 1, 0, 2048, 40},
        GeometryCase{"toshiba-id", ToshibaHalves(), true, 8, 512, 2, 1, 1, 0, 1024, 50},
        GeometryCase{"toshiba-chip", ToshibaHalves(), false, 8, 512, 2, 1, 1, 0, 1024, 50},
        GeometryCase{"micron-2cs-id", MicronTwoCs(), true, 8, 512, 2, 0, 1, 0, 4096, 25},
        // Device code 0xCA is 0xBA + 16: the 16-bit row.
        GeometryCase{"x16-id", Bus16(), true, 8, 512, 1, 0, 1, 1, 1024, 25}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (char& ch : n)
            if (ch == '-')
                ch = '_';
        return n;
    });

TEST(Geometry, RefusesChipsTheModuleCannotRun)
{
    LoaderGeometry g;
    std::string error;
    LoaderChipDesc unknownMaker = SlcF1();
    unknownMaker.id[0] = 0x42;
    EXPECT_FALSE(LoaderGeometryFromChip(unknownMaker, 16, g, error));
    EXPECT_NE(error.find("maker"), std::string::npos);
    LoaderChipDesc unknownDevice = SlcF1();
    unknownDevice.id[1] = 0x02; // neither a code nor a code + 16
    EXPECT_FALSE(LoaderGeometryFromIdBytes(unknownDevice, 16, g, error));
    EXPECT_TRUE(LoaderGeometryFromChip(unknownDevice, 16, g, error)) << error;
    // No code wraps below zero: 0x01 is not 0xF1 + 16, 0x05 not 0xF5 + 16, as the module reads it.
    for (uint8_t code : {0x01, 0x05, 0x0F}) {
        LoaderChipDesc wrapped = SlcF1();
        wrapped.id[1] = code;
        EXPECT_FALSE(LoaderGeometryFromIdBytes(wrapped, 16, g, error)) << int(code);
        EXPECT_LT(LoaderFindDevice(wrapped.id[0], code).row, 0) << int(code);
    }
    EXPECT_EQ(LoaderFindDevice(0xEC, 0x01 + 0xF0).row, 4);
    EXPECT_TRUE(LoaderFindDevice(0xEC, 0xCA).bus16) << "0xBA + 16";
    // Page sizes the module does not run: pages of a power of two from 2 to 16 sectors only.
    for (uint32_t bytes : {3000u, 3072u, 6144u, 16384u}) {
        LoaderChipDesc oddPage = SlcF1();
        oddPage.pageBytes = bytes;
        EXPECT_FALSE(LoaderGeometryFromChip(oddPage, 16, g, error)) << bytes;
        EXPECT_FALSE(LoaderGeometryFromIdBytes(oddPage, 16, g, error)) << bytes;
    }
    LoaderChipDesc noBlocks = SlcF1();
    noBlocks.blocksPerDie = 0;
    EXPECT_FALSE(LoaderGeometryFromChip(noBlocks, 16, g, error));
    LoaderChipDesc fiveCs = SlcF1();
    fiveCs.chipSelects = 5;
    EXPECT_FALSE(LoaderGeometryFromChip(fiveCs, 16, g, error));
}

LoaderGeometry Make(const LoaderChipDesc& chip, uint16_t rsvd)
{
    LoaderGeometry g;
    std::string error;
    EXPECT_TRUE(LoaderGeometryFromChip(chip, 16, g, error)) << error;
    LoaderSetReserved(g, rsvd);
    return g;
}

uint32_t RowOf(const LoaderGeometry& g, uint32_t psn, uint32_t* cs = nullptr)
{
    FlashAddr a;
    EXPECT_TRUE(LoaderPsnToAddr(g, psn, a)) << psn;
    if (cs)
        *cs = a.cs;
    return a.row;
}

TEST(Address, TwoPlanesOnEvenAndOddBlocksBeyondTheSystemArea)
{
    const LoaderGeometry g = Make(SlcTwoPlane(), 4);
    // FTL block 10, logical page 3: first half in block 20, second half in block 21, page 3.
    const uint32_t base = 10 * 512 + 3 * 8;
    EXPECT_EQ(RowOf(g, base), 20u * 64 + 3);
    EXPECT_EQ(RowOf(g, base + 4), 21u * 64 + 3);
    // Inside the system area PSNs run linearly: FTL block 1 is physical blocks 2 and 3.
    EXPECT_EQ(RowOf(g, 512 + 4), 2u * 64 + 1);
    EXPECT_EQ(RowOf(g, 512 + 256), 3u * 64);
}

TEST(Address, TwoPlanesAsDieHalves)
{
    const LoaderGeometry g = Make(ToshibaHalves(), 4);
    const uint32_t base = 10 * 512;
    EXPECT_EQ(RowOf(g, base), 10u * 64);
    EXPECT_EQ(RowOf(g, base + 4), (1024u + 10) * 64);
}

TEST(Address, BlockRowStrideOf192PageBlocks)
{
    const LoaderGeometry g = Make(SamsungTlc(), 4);
    EXPECT_EQ(g.RowStride(), 256u);
    EXPECT_EQ(RowOf(g, (192 + 191) * 16), 256u + 191);
    EXPECT_EQ(LoaderSystemRow(g, 1, 191), 256u + 191);
}

TEST(Address, DieGapOnMultiDieSamsungMlc)
{
    const LoaderGeometry g = Make(SamsungMlc(), 4);
    ASSERT_EQ(g.pagePerDie, 2048u * 128);
    // The first page of die 1 (a plane-0 page) is sent as row 2 * pagePerDie.
    EXPECT_EQ(RowOf(g, g.pagePerDie * 16), 2 * g.pagePerDie);
    // The last page of die 0 (plane 1, odd) stays where it is.
    EXPECT_EQ(RowOf(g, g.pagePerDie * 16 - 16), g.pagePerDie - 1);
}

TEST(Address, ChipSelectsInOrderAndNothingBeyondTheLast)
{
    const LoaderGeometry g = Make(MicronTwoCs(), 4);
    uint32_t cs = 9;
    EXPECT_EQ(RowOf(g, g.chipSec[0], &cs), 0u);
    EXPECT_EQ(cs, 1u);
    FlashAddr a;
    EXPECT_FALSE(LoaderPsnToAddr(g, g.totalSec, a));
}

TEST(Reserved, StoredCountComesBackAsTheSameFtlBlocks)
{
    for (const LoaderChipDesc& chip : {SlcTwoPlane(), ToshibaHalves(), SlcF1(), Small512()}) {
        LoaderGeometry g = Make(chip, 4);
        for (uint16_t n : {3, 4, 17}) {
            const uint16_t stored = LoaderSetReserved(g, n);
            EXPECT_EQ(LoaderReservedFromStored(g, stored), n) << chip.name;
        }
    }
    LoaderGeometry evenOdd = Make(SlcTwoPlane(), 4);
    EXPECT_EQ(LoaderSetReserved(evenOdd, 5), 10);
}

struct LowerPageCase {
    uint8_t cellType;
    uint8_t manuf;
    uint32_t secPerPhyPage;
    std::vector<uint32_t> pages;
};

TEST(LowerPages, FollowTheCellTypeAndMaker)
{
    const LowerPageCase cases[] = {
        {0, kManufSamsung, 4, {0, 1, 2, 3, 4, 5}},
        {1, kManufHynix, 16, {0, 1, 2, 3, 6, 7, 10, 11}},
        {1, kManufSamsung, 8, {0, 1, 2, 3, 6, 7}},
        {1, kManufSamsung, 16, {0, 1, 3, 5, 7}},
        {1, kManufToshiba, 8, {0, 1, 3, 5, 7}},
        {2, kManufSamsung, 16, {0, 1, 3, 6, 9}},
    };
    for (const LowerPageCase& c : cases) {
        for (uint32_t k = 0; k < c.pages.size(); ++k) {
            EXPECT_EQ(LoaderLowerPage(k, true, c.cellType, c.manuf, c.secPerPhyPage), c.pages[k])
                << "cell " << int(c.cellType) << " maker " << int(c.manuf) << " k " << k;
        }
    }
    EXPECT_EQ(LoaderLowerPage(100, true, 2, kManufSamsung, 16), uint8_t(297));
    EXPECT_EQ(LoaderLowerPage(5, false, 1, kManufSamsung, 1), 5);
}

} // namespace
} // namespace cxloader

namespace cxloader {
namespace {

TEST(IdBytes, BlockSizeAsTheIdBytesAloneDescribeIt)
{
    using namespace cxloader::testing;
    EXPECT_EQ(LoaderIdBytesBlockSectors(Small512()), 32u);
    EXPECT_EQ(LoaderIdBytesBlockSectors(SlcF1()), 256u);
    EXPECT_EQ(LoaderIdBytesBlockSectors(SamsungMlc()), 2048u); // from the cell type
    EXPECT_EQ(LoaderIdBytesBlockSectors(HynixMlc()), 256u);    // the chip has 4096
    // An unknown device code leaves the module decoding the ID bytes as a large-page chip.
    LoaderChipDesc unknown = SlcF1();
    unknown.id[1] = 0x02;
    EXPECT_EQ(LoaderIdBytesBlockSectors(unknown), 256u);
}

TEST(IdBytes, TheModulesIdBlockProbes)
{
    using namespace cxloader::testing;
    struct Case {
        const char* what;
        LoaderChipDesc chip;
        uint32_t row;
        int32_t probe;
    };
    LoaderChipDesc unknown = SlcF1();
    unknown.id[1] = 0x02; // 0x40000000 sectors assumed, blocks of 64 pages by the ID bytes
    // 4 sectors a page, 1024 a block: 256 pages.
    const LoaderChipDesc tiny
        = Chip("x16-46", {0xEC, 0x46, 0x00, 0x31, 0x00}, 2048, 256, 64, 1, 1, 0);
    const Case cases[] = {
        {"f1 block 3", SlcF1(), 3 * 64, 3},
        {"f1 mid-block", SlcF1(), 3 * 64 + 1, -1},
        {"f1 block 199", SlcF1(), 199 * 64, 199},
        {"f1 block 200", SlcF1(), 200 * 64, -1},
        {"512 block 5", Small512(), 5 * 32, 5},
        {"hynix block 1", HynixMlc(), 256, 8},
        {"hynix block 24", HynixMlc(), 24 * 256, 192},
        {"hynix block 25", HynixMlc(), 25 * 256, -1},
        {"unknown device block 2", unknown, 2 * 64, 2},
        // 0x46: 0x20000 sectors; blocks of 1024 sectors by the ID bytes, so 128 of them: the
        // probes stop at the end of the chip select.
        {"0x46 block 127", tiny, 127 * 256, 127},
        {"0x46 block 128", tiny, 128 * 256, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoaderIdBlockProbeOf(c.chip, c.row), c.probe) << c.what;
}

} // namespace
} // namespace cxloader
