// A loader-formatted flash, read back through the hardware model's host access and decoded here
// on its own terms: the ID page, the flash-info record and both bad-block table copies at the
// places and offsets the module reads them, with a deciphering RC4 of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "loader_image.h"
#include "loader_settings.h"
#include "nand_faults.h"
#include "nand_host_access.h"
#include "nand_system.h"

namespace cxloader {
namespace {

namespace hw = cx::hw;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (uint32_t(Get16(p + 2)) << 16); }

// The test's own RC4 (key schedule and stream) for deciphering the ID sectors.
void Decipher(uint8_t* buf, size_t len)
{
    const uint8_t key[16]
        = {'C', 'X', '4', '1', '-', 'I', 'D', 'B', 'L', 'O', 'C', 'K', '-', 'K', 'E', 'Y'};
    uint8_t s[256];
    for (int v = 0; v < 256; ++v)
        s[v] = uint8_t(v);
    for (int v = 0, j = 0; v < 256; ++v) {
        j = (j + s[v] + key[v % 16]) & 0xFF;
        std::swap(s[v], s[j]);
    }
    for (size_t k = 0, i = 0, j = 0; k < len; ++k) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        buf[k] ^= s[(s[i] + s[j]) & 0xFF];
    }
}

class TempImage {
public:
    TempImage()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cxloader.XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
    }
    ~TempImage() { std::filesystem::remove_all(dir_); }
    std::string path() const { return dir_ + "/flash.img"; }

private:
    std::string dir_;
};

// How FTL blocks beyond the system area sit on the chip.
enum class Planes { kLinear, kEvenOdd, kDieHalves };

struct ImageCase {
    const char* profile;
    unsigned generation;
    uint32_t secPerPage; // the module's logical page
    uint32_t secPerBlk;  // the module's FTL block
    Planes planes;
    unsigned level;      // BCH level of the whole flash
    uint32_t recordPage; // physical page of the flash-info record in the ID block
    uint16_t rsvdBlkNum; // FTL blocks of the system area
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.profile << " gen " << c.generation; }

// Reads one whole physical page (data and spare words) at the flash's level.
struct PageRead {
    std::vector<uint8_t> data;
    std::vector<uint16_t> spare;
    bool erased = false;
    bool uncorrectable = false;
};

class Reader {
public:
    Reader(hw::NandSystem& system, unsigned generation, unsigned level)
        : system_(system), geo_(hw::nand_host_geometry(system)), gen_(generation), level_(level)
    { }

    PageRead Page(unsigned cs, uint32_t block, uint32_t page)
    {
        const uint32_t spp = geo_.page_size / 512;
        PageRead r;
        r.data.resize(size_t(spp) * 512);
        r.spare.resize(spp);
        const hw::NandHostReadResult res = hw::nand_host_read_sectors(
            system_, {cs, block, page}, 0, spp, r.data, r.spare, gen_, level_);
        EXPECT_TRUE(res.ok) << res.error;
        r.erased = res.erased;
        r.uncorrectable = res.uncorrectable;
        return r;
    }

    // Sectors 0..n-1 of a run that starts at page 0 of `block` and runs on page by page.
    PageRead Sectors(unsigned cs, uint32_t block, uint32_t n)
    {
        const uint32_t spp = geo_.page_size / 512;
        PageRead all;
        for (uint32_t p = 0; p * spp < n; ++p) {
            PageRead one = Page(cs, block, p);
            all.data.insert(all.data.end(), one.data.begin(), one.data.end());
            all.spare.insert(all.spare.end(), one.spare.begin(), one.spare.end());
            all.uncorrectable |= one.uncorrectable;
        }
        all.data.resize(size_t(n) * 512);
        all.spare.resize(n);
        return all;
    }

    // The first `n` sectors of logical page 0 of FTL block `b` beyond the system area.
    PageRead FtlPage0(const ImageCase& c, uint32_t b, uint32_t n) { return FtlPage(c, b, 0, n); }

    // The first `n` sectors of logical page `k` of FTL block `b` beyond the system area: linear
    // runs of physical pages, or page k of one block per plane.
    PageRead FtlPage(const ImageCase& c, uint32_t b, uint32_t k, uint32_t n)
    {
        const uint32_t spp = geo_.page_size / 512;
        const uint32_t phyBlocksPerFtl = c.secPerBlk / (geo_.pages_per_block * spp);
        const uint32_t pagesPerLogical = c.secPerPage / spp;
        PageRead all;
        for (uint32_t j = 0; j * spp < n; ++j) {
            uint32_t block = 0, page = k;
            switch (c.planes) {
            case Planes::kLinear: {
                const uint32_t index = k * pagesPerLogical + j;
                block = b * phyBlocksPerFtl + index / geo_.pages_per_block;
                page = index % geo_.pages_per_block;
                break;
            }
            case Planes::kEvenOdd:
                block = 2 * b + j;
                break;
            case Planes::kDieHalves:
                block = b + j * (geo_.blocks / geo_.dies / 2);
                break;
            }
            PageRead one = Page(0, block, page);
            all.data.insert(all.data.end(), one.data.begin(), one.data.end());
            all.spare.insert(all.spare.end(), one.spare.begin(), one.spare.end());
            all.uncorrectable |= one.uncorrectable;
            all.erased = (j == 0 ? true : all.erased) && one.erased;
        }
        all.data.resize(size_t(n) * 512);
        all.spare.resize(n);
        return all;
    }

    const hw::NandHostGeometry& geo() const { return geo_; }

private:
    hw::NandSystem& system_;
    hw::NandHostGeometry geo_;
    unsigned gen_;
    unsigned level_;
};

// Erased as the module sees it: 0xFF data and spare words (programmed I/O reports no "erased").
bool ReadsErased(const PageRead& p)
{
    return std::all_of(p.data.begin(), p.data.end(), [](uint8_t b) { return b == 0xFF; })
        && std::all_of(p.spare.begin(), p.spare.end(), [](uint16_t w) { return w == 0xFFFF; });
}

std::unique_ptr<hw::NandSystem> Create(
    const TempImage& img, const std::string& profile, unsigned generation = 4)
{
    hw::NandBoardConfig board;
    board.controller_generation = generation;
    auto r = hw::NandSystem::create(img.path(), profile, board);
    EXPECT_TRUE(r) << r.error;
    return std::move(r.system);
}

// The table copy of FTL block `b` as the module's start-up reads it.
struct Table {
    uint16_t w[8];
    std::vector<uint16_t> list;
};
Table ReadTable(Reader& rd, const ImageCase& c, uint32_t b)
{
    const PageRead p = rd.FtlPage0(c, b, 8);
    EXPECT_FALSE(p.uncorrectable);
    Table t;
    for (int i = 0; i < 8; ++i)
        t.w[i] = p.spare[i];
    for (uint32_t i = 0; i < 2048; ++i)
        t.list.push_back(Get16(p.data.data() + 2 * i));
    return t;
}

class LoaderImageTest : public ::testing::TestWithParam<ImageCase> { };

TEST_P(LoaderImageTest, IdBlockRecordAndTablesDecodeWhereTheModuleReadsThem)
{
    const ImageCase& c = GetParam();
    TempImage img;
    auto sys = Create(img, c.profile, c.generation);
    ASSERT_TRUE(sys);
    const LoaderResult res = LoaderFormatNand(*sys, {});
    ASSERT_TRUE(res.ok) << res.error;
    Reader rd(*sys, c.generation, c.level);
    const hw::NandHostGeometry& geo = rd.geo();
    const uint32_t spp = geo.page_size / 512;
    const bool evenOdd = c.planes == Planes::kEvenOdd;

    // ID page: first good block of chip 0 (block 0 on a fresh flash), first four sectors.
    const PageRead id = rd.Sectors(0, 0, 4);
    ASSERT_FALSE(id.uncorrectable);
    const uint8_t* p = id.data.data();
    EXPECT_EQ(std::memcmp(p, "CXID", 4), 0);
    EXPECT_EQ(p[522], 'C');
    EXPECT_EQ(p[523], 'X');
    const uint16_t stored = Get16(p + 512);
    EXPECT_EQ(evenOdd ? (stored + 1) / 2 : stored, c.rsvdBlkNum);
    EXPECT_EQ(p[1005], c.level);
    EXPECT_EQ(Get16(p + 1002), geo.pages_per_block * spp);
    EXPECT_EQ(p[1004], spp);
    EXPECT_GE(p[1001], 20);
    EXPECT_LE(p[1001], 60);

    // Sectors 2 and 3 decipher, each from the start of the key stream.
    std::vector<uint8_t> chipInfo(p + 1024, p + 1536), serial(p + 1536, p + 2048);
    Decipher(chipInfo.data(), 512);
    Decipher(serial.data(), 512);
    EXPECT_EQ(std::memcmp(chipInfo.data(), "CXCI", 4), 0);
    EXPECT_EQ(std::memcmp(chipInfo.data() + 8, sys->profile().id, 5), 0);
    EXPECT_EQ(std::memcmp(serial.data(), "CXSN", 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(serial.data() + 8)), kDefaultSerialNumber);
    std::vector<uint8_t> header(p, p + 512);
    Decipher(header.data(), 512);
    EXPECT_EQ(Get16(header.data() + 4), 1); // header version, readable after deciphering

    // Flash-info record at the stored position.
    const uint16_t pos = Get16(p + 608);
    ASSERT_NE(pos, 0);
    const uint32_t recPage = spp == 1 ? pos : c.recordPage;
    const uint32_t recSector = spp == 1 ? 0 : (pos & 3);
    const PageRead rec = rd.Page(0, 0, recPage);
    ASSERT_FALSE(rec.erased);
    ASSERT_FALSE(rec.uncorrectable);
    const uint8_t* r = rec.data.data() + recSector * 512;
    EXPECT_EQ(std::memcmp(r + 16, "DNAN", 4), 0);
    EXPECT_EQ(Get16(r + 20), 0x0120);
    EXPECT_EQ(r[22], 0x1F);
    EXPECT_EQ(r[28], spp == 1 ? 0 : 1); // largePage
    EXPECT_EQ(r[37], c.secPerPage);
    EXPECT_EQ(Get32(r + 40), c.secPerBlk);
    EXPECT_EQ(r[140], geo.bus16 ? 1 : 0);
    const uint32_t totalSec = Get32(r + 56);
    EXPECT_EQ(totalSec, uint64_t(geo.chip_selects) * geo.blocks * geo.pages_per_block * spp);
    for (unsigned cs = 0; cs < 4; ++cs) {
        EXPECT_EQ(Get32(r + 60 + 4 * cs), cs < geo.chip_selects ? totalSec / geo.chip_selects : 0);
    }

    // Both table copies: page 0 of two blocks from firstFtlBlk on, the same content.
    const uint32_t totalPhyBlk = totalSec / c.secPerBlk;
    const Table a = ReadTable(rd, c, res.report.layout.bbtBlkA);
    const Table b = ReadTable(rd, c, res.report.layout.bbtBlkB);
    EXPECT_EQ(a.w[0], 0xF000);
    EXPECT_EQ(a.w[1] >> 8, 4);
    EXPECT_LT(a.w[2], totalPhyBlk);
    EXPECT_GE(a.w[2], totalPhyBlk / 2);
    EXPECT_EQ(a.w[3], 0);
    EXPECT_GE(a.w[4], c.rsvdBlkNum);
    EXPECT_LT(a.w[4], a.w[5]);
    EXPECT_LT(a.w[5], c.rsvdBlkNum + 50u);
    EXPECT_EQ(a.w[4], res.report.layout.bbtBlkA);
    EXPECT_EQ(a.w[5], res.report.layout.bbtBlkB);
    EXPECT_GT(a.w[6], a.w[5]);
    EXPECT_GT(a.w[7], a.w[6]);
    EXPECT_TRUE(std::equal(a.w, a.w + 8, b.w));
    EXPECT_EQ(a.list, b.list);
    EXPECT_EQ(a.list, std::vector<uint16_t>(2048, 0xFFFF));
    // The module's search meets exactly these two copies first, and each copy is one tagged page
    // (the page after it is erased, so page 0 is the newest).
    std::vector<uint16_t> copies;
    for (uint32_t blk = c.rsvdBlkNum; blk < c.rsvdBlkNum + 50u && copies.size() < 2; ++blk) {
        if (rd.FtlPage0(c, blk, 1).spare[0] == 0xF000)
            copies.push_back(uint16_t(blk));
    }
    EXPECT_EQ(copies, (std::vector<uint16_t>{a.w[4], a.w[5]}));
    EXPECT_EQ(rd.FtlPage(c, a.w[4], 1, 1).spare[0], 0xFFFF);
    EXPECT_EQ(rd.FtlPage(c, a.w[5], 1, 1).spare[0], 0xFFFF);
    // Journal and info blocks are left erased for the FTL.
    EXPECT_TRUE(ReadsErased(rd.FtlPage0(c, a.w[6], c.secPerPage)));
    EXPECT_TRUE(ReadsErased(rd.FtlPage0(c, a.w[7], c.secPerPage)));
}

INSTANTIATE_TEST_SUITE_P(Profiles, LoaderImageTest,
    ::testing::Values(ImageCase{"samsung-k9f1208-512-small", 4, 8, 256, Planes::kLinear, 16, 4, 4},
        ImageCase{"samsung-k9f1208-512-small", 2, 8, 256, Planes::kLinear, 8, 4, 4},
        ImageCase{"samsung-k9f1208-512-small", 3, 8, 256, Planes::kLinear, 0, 4, 4},
        ImageCase{"samsung-k9f1g08-f1-small", 4, 8, 512, Planes::kLinear, 16, 2, 8},
        ImageCase{"samsung-k9f2g08-da-small", 4, 8, 512, Planes::kEvenOdd, 16, 2, 8},
        ImageCase{"samsung-k9f2g08-da-small", 2, 8, 512, Planes::kEvenOdd, 8, 2, 8},
        ImageCase{"samsung-k9f2g08-da-small", 3, 8, 512, Planes::kEvenOdd, 16, 2, 8},
        ImageCase{"samsung-k9gbg08-d7-small", 4, 32, 4096, Planes::kEvenOdd, 24, 3, 4},
        ImageCase{"samsung-k9gbg08-d7-small", 2, 32, 4096, Planes::kEvenOdd, 14, 3, 4},
        ImageCase{"samsung-tlc-d7-192-small", 4, 16, 3072, Planes::kLinear, 24, 3, 4},
        ImageCase{"hynix-h27ubg8t2b-de-small", 4, 32, 8192, Planes::kEvenOdd, 24, 2, 4},
        ImageCase{"toshiba-tc58nvg1s3e-da-small", 4, 8, 512, Planes::kDieHalves, 16, 2, 8},
        ImageCase{"micron-mt29f4g08-dc-small", 4, 8, 512, Planes::kEvenOdd, 16, 2, 8},
        ImageCase{"samsung-k9f2g16-ca-small", 4, 8, 512, Planes::kLinear, 16, 2, 8}));

const ImageCase kF1{"samsung-k9f1g08-f1-small", 4, 8, 512, Planes::kLinear, 16, 2, 8};
const ImageCase kDa{"samsung-k9f2g08-da-small", 4, 8, 512, Planes::kEvenOdd, 16, 2, 8};

TEST(LoaderImage, FactoryBadBlocksAreListedAndAvoided)
{
    TempImage img;
    auto sys = Create(img, kF1.profile);
    ASSERT_TRUE(sys);
    // Physical blocks 0 (the first ID block candidate), 16 (half of FTL block 8, the first FTL
    // block) and 101 (half of FTL block 50, in the pool).
    for (uint32_t blk : {0u, 16u, 101u})
        sys->faults().mark_factory_bad(0, blk);
    const LoaderResult res = LoaderFormatNand(*sys, {});
    ASSERT_TRUE(res.ok) << res.error;
    Reader rd(*sys, 4, 16);

    EXPECT_EQ(res.report.idBlock, 1u);
    const PageRead id = rd.Sectors(0, 1, 4);
    EXPECT_EQ(std::memcmp(id.data.data(), "CXID", 4), 0) << "ID block moves to block 1";

    const Table t = ReadTable(rd, kF1, 9);
    EXPECT_EQ(t.w[0], 0xF000);
    EXPECT_EQ(t.w[4], 9);
    EXPECT_EQ(t.w[5], 10);
    const std::vector<uint16_t> head(t.list.begin(), t.list.begin() + 4);
    EXPECT_EQ(head, (std::vector<uint16_t>{0, 8, 50, 0xFFFF}));

    // The marks survive the format: bad blocks are never erased.
    for (uint32_t blk : {0u, 16u, 101u})
        EXPECT_TRUE(hw::nand_host_block_is_factory_bad(*sys, 0, blk));
}

TEST(LoaderImage, AnIdBlockMovedPastBadBlocksIsOneTheModuleProbes)
{
    // Hynix ID bytes describe blocks of 32 pages, the chip has 256: the module's probe k reads
    // physical block k / 8, so only physical blocks up to 24 are reached by its 200 probes. The
    // loader must not put the ID block where no probe reads it.
    struct Case {
        const char* profile;
        uint32_t badLeading; // factory-bad blocks 0 .. badLeading - 1
        bool ok;
    };
    for (const Case& c :
        {Case{"hynix-h27ubg8t2b-de-small", 1, true}, Case{"hynix-h27ubg8t2b-de-small", 24, true},
            Case{"hynix-h27ubg8t2b-de-small", 25, false}, Case{kDa.profile, 5, true}}) {
        TempImage img;
        auto sys = Create(img, c.profile);
        ASSERT_TRUE(sys);
        for (uint32_t b = 0; b < c.badLeading; ++b)
            sys->faults().mark_factory_bad(0, b);
        const LoaderResult res = LoaderFormatNand(*sys, {});
        EXPECT_EQ(res.ok, c.ok) << c.profile << " " << c.badLeading << ": " << res.error;
        if (!res.ok) {
            EXPECT_NE(res.error.find("search reaches"), std::string::npos) << res.error;
            continue;
        }
        EXPECT_EQ(res.report.idBlock, c.badLeading) << c.profile;
        EXPECT_TRUE(res.report.warnings.empty()) << c.profile;
    }
}

TEST(LoaderImage, ABadBlockOfEitherPlaneMakesItsFtlBlockBad)
{
    TempImage img;
    auto sys = Create(img, kDa.profile);
    ASSERT_TRUE(sys);
    sys->faults().mark_factory_bad(0, 41); // odd plane of FTL block 20
    sys->faults().mark_factory_bad(0, 60); // even plane of FTL block 30
    const LoaderResult res = LoaderFormatNand(*sys, {});
    ASSERT_TRUE(res.ok) << res.error;
    Reader rd(*sys, 4, 16);
    const Table t = ReadTable(rd, kDa, res.report.layout.bbtBlkA);
    const std::vector<uint16_t> head(t.list.begin(), t.list.begin() + 3);
    EXPECT_EQ(head, (std::vector<uint16_t>{20, 30, 0xFFFF}));
}

TEST(LoaderImage, ReformatOfAWrittenFlashFindsNoNewBadBlocksAndErasesThePool)
{
    for (unsigned gen : {2u, 3u, 4u}) {
        for (const char* profile : {kF1.profile, "samsung-k9f1208-512-small"}) {
            TempImage img;
            auto sys = Create(img, profile, gen);
            ASSERT_TRUE(sys);
            sys->faults().mark_factory_bad(0, 77);
            const LoaderResult first = LoaderFormatNand(*sys, {});
            ASSERT_TRUE(first.ok) << first.error;
            // Fill the first, second and last page of some pool blocks with data, as the FTL would,
            // with spare words whose low byte is 0 where the factory mark would sit.
            const hw::NandHostGeometry geo = hw::nand_host_geometry(*sys);
            const uint32_t spp = geo.page_size / 512;
            std::vector<uint8_t> data(size_t(spp) * 512, 0x00);
            std::vector<uint16_t> spare(spp, 0xF200);
            const unsigned level = first.report.geometry.eccBits;
            for (uint32_t blk = 100; blk < 110; ++blk) {
                for (uint32_t page : {0u, 1u, geo.pages_per_block - 1}) {
                    ASSERT_TRUE(hw::nand_host_program_sectors(
                        *sys, {0, blk, page}, 0, spp, data, spare, gen, level)
                                    .ok);
                }
            }
            const LoaderResult again = LoaderFormatNand(*sys, {});
            ASSERT_TRUE(again.ok) << again.error;
            EXPECT_EQ(again.report.factoryBad, (std::vector<LoaderPhyBlock>{{0, 77}}))
                << profile << " gen " << gen;
            EXPECT_EQ(again.report.layout.badBlocks, first.report.layout.badBlocks);
            EXPECT_TRUE(ReadsErased(Reader(*sys, gen, level).Page(0, 100, 0))) << profile;
        }
    }
}

TEST(LoaderImage, RefusalOptions)
{
    struct Case {
        const char* what;
        LoaderOptions options;
        bool idBlock;
        bool table;
        uint16_t formatWord;
    };
    LoaderOptions noTable;
    noTable.mode = LoaderFormatMode::kIdBlockOnly;
    LoaderOptions blank;
    blank.mode = LoaderFormatMode::kBlank;
    LoaderOptions oldWord;
    oldWord.bbtFormatWord = 0x0312;
    const Case cases[] = {
        {"id block only", noTable, true, false, 0},
        {"blank", blank, false, false, 0},
        {"old format word", oldWord, true, true, 0x0312},
    };
    for (const Case& c : cases) {
        TempImage img;
        auto sys = Create(img, kF1.profile);
        ASSERT_TRUE(sys);
        // A previous format must not shine through.
        ASSERT_TRUE(LoaderFormatNand(*sys, {}).ok);
        const LoaderResult res = LoaderFormatNand(*sys, c.options);
        ASSERT_TRUE(res.ok) << c.what << ": " << res.error;
        Reader rd(*sys, 4, 16);
        const PageRead id = rd.Sectors(0, 0, 4);
        EXPECT_EQ(!ReadsErased(id) && std::memcmp(id.data.data(), "CXID", 4) == 0, c.idBlock)
            << c.what;
        bool tagged = false;
        uint16_t word = 0;
        for (uint32_t blk = 8; blk < 8 + 50; ++blk) {
            const PageRead p = rd.FtlPage0(kF1, blk, 8);
            if (p.spare[0] == 0xF000) {
                tagged = true;
                word = p.spare[1];
                break;
            }
        }
        EXPECT_EQ(tagged, c.table) << c.what;
        if (c.table) {
            EXPECT_EQ(word, c.formatWord) << c.what;
        }
    }
}

TEST(LoaderImage, TableCopiesCanBeLeftAsACutUpdateLeavesThem)
{
    const ImageCase k512{"samsung-k9f1208-512-small", 4, 8, 256, Planes::kLinear, 16, 4, 4};
    struct Case {
        uint32_t pagesA, pagesB;
    };
    for (const ImageCase& c : {kDa, k512}) {
        for (const Case& n : {Case{3, 2}, Case{1, 0}, Case{2, 4}}) {
            TempImage img;
            auto sys = Create(img, c.profile);
            ASSERT_TRUE(sys);
            LoaderOptions opt;
            opt.copyAPages = n.pagesA;
            opt.copyBPages = n.pagesB;
            const LoaderResult res = LoaderFormatNand(*sys, opt);
            ASSERT_TRUE(res.ok) << res.error;
            Reader rd(*sys, 4, 16);
            const std::pair<uint16_t, uint32_t> copies[]
                = {{res.report.layout.bbtBlkA, n.pagesA}, {res.report.layout.bbtBlkB, n.pagesB}};
            for (const auto& [blk, pages] : copies) {
                for (uint32_t k = 0; k <= pages; ++k) {
                    const PageRead p = rd.FtlPage(c, blk, k, 8);
                    if (k < pages) {
                        EXPECT_EQ(p.spare[0], 0xF000)
                            << c.profile << " block " << blk << " page " << k;
                        EXPECT_EQ(p.spare[5], res.report.layout.bbtBlkB);
                    } else {
                        EXPECT_TRUE(ReadsErased(p))
                            << c.profile << " block " << blk << " page " << k;
                    }
                }
            }
        }
    }
    TempImage img;
    auto sys = Create(img, kDa.profile);
    LoaderOptions none;
    none.copyAPages = 0;
    EXPECT_FALSE(LoaderFormatNand(*sys, none).ok);
    LoaderOptions tooMany;
    tooMany.copyBPages = 65; // 64 logical pages per FTL block
    const LoaderResult res = LoaderFormatNand(*sys, tooMany);
    EXPECT_FALSE(res.ok);
    EXPECT_NE(res.error.find("table copies"), std::string::npos) << res.error;
}

TEST(LoaderImage, WithoutRecordTheModulesIdGeometryIsUsed)
{
    TempImage img;
    // The full 64 MiB chip: its ID bytes tell its real capacity.
    auto sys = Create(img, "samsung-k9f1208-512");
    ASSERT_TRUE(sys);
    LoaderOptions opt;
    opt.writeFlashInfo = false;
    opt.eraseAll = false;
    const LoaderResult res = LoaderFormatNand(*sys, opt);
    ASSERT_TRUE(res.ok) << res.error;
    Reader rd(*sys, 4, 16);
    const PageRead id = rd.Sectors(0, 0, 4);
    EXPECT_EQ(Get16(id.data.data() + 608), 0);
    EXPECT_TRUE(ReadsErased(rd.Page(0, 0, 4)));
    const Table t
        = ReadTable(rd, {"", 4, 8, 256, Planes::kLinear, 16, 0, 16}, res.report.layout.bbtBlkA);
    EXPECT_EQ(t.w[0], 0xF000);
    EXPECT_EQ(res.report.layout.totalPhyBlk, 512);
}

TEST(LoaderImage, BadInputIsRefusedWithAMessageAndNothingWritten)
{
    {
        // A test variant whose ID bytes promise more blocks than its array has needs the record.
        TempImage img;
        auto sys = Create(img, kF1.profile);
        LoaderOptions opt;
        opt.writeFlashInfo = false;
        const LoaderResult res = LoaderFormatNand(*sys, opt);
        EXPECT_FALSE(res.ok);
        EXPECT_NE(res.error.find("record"), std::string::npos) << res.error;
        EXPECT_TRUE(ReadsErased(Reader(*sys, 4, 16).Page(0, 0, 0)));
    }
    {
        // More factory bad blocks than the module's table accepts (1/16 of 128).
        TempImage img;
        auto sys = Create(img, kF1.profile);
        for (uint32_t blk = 40; blk < 40 + 2 * 9; blk += 2)
            sys->faults().mark_factory_bad(0, blk);
        const LoaderResult res = LoaderFormatNand(*sys, {});
        EXPECT_FALSE(res.ok);
        EXPECT_NE(res.error.find("bad blocks"), std::string::npos) << res.error;
        EXPECT_TRUE(ReadsErased(Reader(*sys, 4, 16).Page(0, 0, 0)));
    }
    {
        TempImage img;
        auto sys = Create(img, kF1.profile);
        LoaderOptions opt;
        opt.serialNumber = std::string(200, '9');
        const LoaderResult res = LoaderFormatNand(*sys, opt);
        EXPECT_FALSE(res.ok);
        EXPECT_NE(res.error.find("serial"), std::string::npos) << res.error;
    }
}

} // namespace
} // namespace cxloader
