// The chip models driven by raw command sequences through the controller's chip windows: ID
// bytes per profile, row decoding, program and erase status, cache program, two-plane rows,
// read-retry registers, the 512-byte-page streaming read, factory bad blocks, and the loud
// failure of protocol violations.
#include <gtest/gtest.h>

#include <map>

#include "device_clock.h"
#include "nand_chip.h"
#include "nand_faults.h"
#include "nand_host_access.h"
#include "nandc_driver.h"

namespace cx::hw::test {
namespace {

// Builds a fresh card image from a named chip profile, opens a NandSystem on it and puts an
// initialised controller driver on top, then tears it all down when the test ends. Tests send bus
// commands through d(), reach the chips, faults, counters and clock through ->, and compare what
// the bus shows with what the models hold. The image file lives exactly as long as this object, so
// nothing carries over from one test to the next.
struct System {
    std::string path;
    std::unique_ptr<NandSystem> system;
    NandcDriver* driver = nullptr;
    explicit System(const std::string& profile, unsigned generation = 4, unsigned chips = 0)
    {
        path = temp_image_path("chip");
        NandBoardConfig board;
        board.controller_generation = generation;
        auto r = NandSystem::create(path, profile, board, chips);
        EXPECT_TRUE(r) << r.error;
        system = std::move(r.system);
        driver = new NandcDriver(*system);
        driver->init();
    }
    ~System()
    {
        // The order matters: the driver was built on a reference to the system, so it goes first,
        // and the system is closed before its image file is removed.
        delete driver;
        system.reset();
        std::filesystem::remove(path);
    }
    NandSystem* operator->() { return system.get(); }
    NandcDriver& d() { return *driver; }
};

// Reads a whole page through the host access path instead of the controller, so a test can check
// what a program left in the array by a second route. The level must be the one given to bch()
// when the page was programmed. An 8192-byte page gives 16 sectors. Failures are reported without
// ending the test, and the buffer is returned either way.
std::vector<uint8_t> host_read(NandSystem& s, NandPageAddress a, unsigned level)
{
    const unsigned sectors = s.profile().page_size / 512;
    std::vector<uint8_t> data(sectors * 512);
    NandHostReadResult r = nand_host_read_sectors(
        s, a, 0, sectors, data, {}, s.board().controller_generation, level);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.uncorrectable);
    return data;
}

// ---------------------------------------------------------------------------------------------
// Identification.

TEST(NandChipId, EveryProfileAnswersItsIdOnEveryChipSelect)
{
    for (const ChipProfile& p : chip_profiles()) {
        SCOPED_TRACE(std::string(p.name));
        System s(std::string(p.name));
        // Four selects are probed whatever the profile has. Those at or beyond p.chip_selects must
        // answer with five zero bytes, which is how an empty position shows on the bus.
        for (unsigned cs = 0; cs < 4; ++cs) {
            NandcDriver& d = s.d();
            d.select(cs);
            d.cmd(cs, 0xFF);
            EXPECT_LT(d.wait_ready(), 100000u);
            d.cmd(cs, 0x90);
            d.addr(cs, 0x00);
            uint8_t id[5];
            for (uint8_t& b : id)
                b = uint8_t(d.data(cs));
            d.deselect();
            for (unsigned i = 0; i < 5; ++i)
                EXPECT_EQ(id[i], cs < p.chip_selects ? p.id[i] : 0) << "cs " << cs;
        }
    }
}

// What a driver derives from the ID bytes with the common decoding (device code table, third
// and fourth ID byte), written out here independently of the profile table.
struct Derived {
    // Sizes here count 512-byte sectors, so that they compare directly with the profile's byte
    // sizes divided by 512.
    bool large_page, bus16;
    uint32_t sectors_per_page, sectors_per_block, planes, dies, cell_type, capacity_sectors;
};
// Finds capacity and bus width from the device code in id[1], then the geometry from bit fields of
// id[2] and id[3]. The result starts zeroed, so cell_type stays 0 on the small-page path, which
// returns before those fields are read.
Derived derive(const uint8_t id[5])
{
    // Maps a device code to a 16-bit-bus flag and a capacity in sectors: 0x40000 sectors of 512
    // bytes are 128 MiB.
    static const std::map<uint8_t, std::pair<bool, uint32_t>> kCodes = {{0x76, {false, 0x20000}},
        {0xF1, {false, 0x40000}}, {0xDA, {false, 0x80000}}, {0xDC, {false, 0x100000}},
        {0xD7, {false, 0x800000}}, {0xDE, {false, 0x1000000}}, {0xBA, {true, 0x80000}}};
    Derived d{};
    uint8_t code = id[1];
    // A code missing from the table is taken as the 16-bit form of the code 16 below it: 0xEA
    // would be looked up as 0xDA with bus16 set. If that is missing too, at() throws and the test
    // fails, so a profile with a new code needs a table entry.
    if (!kCodes.count(code)) {
        code = uint8_t(code - 16);
        d.bus16 = true;
    }
    d.bus16 = d.bus16 || kCodes.at(code).first;
    // The one pair of maker and device code whose capacity departs from the table: 0x800000
    // sectors (4 GiB) instead of 0x1000000 (8 GiB).
    d.capacity_sectors = id[0] == 0x98 && id[1] == 0xDE ? 0x800000 : kCodes.at(code).second;
    d.large_page = code != 0x76;
    if (!d.large_page) {
        d.sectors_per_page = 1;
        d.sectors_per_block = 32;
        d.planes = d.dies = 1;
        return d;
    }
    d.cell_type = (id[2] >> 2) & 3;
    // A field value of 1 gives 4 sectors, a 2048-byte page; 3 gives 16 sectors, an 8192-byte page.
    d.sectors_per_page = 2u << (id[3] & 3);
    // A nonzero field gives the block size directly: 1 means 256 sectors, or 128 KiB. Zero falls
    // back to 64 pages per cell_type step: with cell_type 2 and 16 sectors per page that is 3 * 16
    // * 64 = 3072 sectors, or 192 pages.
    d.sectors_per_block = (id[3] >> 4) & 3 ? 128u << ((id[3] >> 4) & 3)
                                           : (d.cell_type + 1) * d.sectors_per_page * 64;
    // The field can encode up to 8 planes, but the result is capped at 2, so a field of 2 (four
    // planes) still gives 2. Maker 0x98 gets 2 without looking at the field.
    d.planes = id[0] == 0x98 ? 2 : std::min(1u << ((id[2] >> 4) & 3), 2u);
    d.dies = 1u << (id[2] & 3);
    return d;
}

// Checks the profile table against derive(), so an ID byte and a geometry field that disagree are
// caught. Bus width, planes and dies are compared for every profile before the maker-specific
// skip.
TEST(NandChipId, IdBytesDescribeTheProfileGeometry)
{
    for (const ChipProfile& p : chip_profiles()) {
        SCOPED_TRACE(std::string(p.name));
        Derived d = derive(p.id);
        EXPECT_EQ(d.bus16, p.bus16);
        EXPECT_EQ(d.planes, p.planes);
        EXPECT_EQ(d.dies, p.dies);
        if (d.large_page) {
            EXPECT_EQ(d.cell_type, p.cell_type);
        }
        if (p.id[0] == 0xAD)
            continue; // Hynix encodes page and block size its own way
        EXPECT_EQ(d.sectors_per_page, p.page_size / 512);
        EXPECT_EQ(d.sectors_per_block, p.pages_per_block * p.page_size / 512);
        // Test variants are left out because their array need not match the capacity in the ID.
        // For the others the excess must stay below 1/256: for 0x40000 sectors that is under 1024
        // sectors, or fewer than four blocks of 256.
        if (!p.test_variant()) {
            // The array holds the capacity the ID promises, and at most a few spare blocks more.
            const uint64_t array = uint64_t(p.blocks) * p.pages_per_block * p.page_size / 512;
            EXPECT_LE(d.capacity_sectors, array);
            EXPECT_LT(array, d.capacity_sectors + d.capacity_sectors / 256);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Rows.

TEST(NandChipRows, RowsFollowTheBlockStrideAndTheDieGap)
{
    // The expected rows are written as arithmetic so the layout can be read off. A 192-page block
    // still takes 256 rows, so block 2, page 191 is row 512 + 191 = 703. Block 256 of the K9GBG08
    // variant opens the second die at row 65536, not at 32768 where die 0 ends.
    struct Case {
        const char* profile;
        uint32_t block, page, row;
    };
    for (Case c : {Case{"samsung-k9f1g08-f1-small", 3, 5, 3 * 64 + 5},
             Case{"samsung-tlc-d7-192-small", 1, 0, 256},
             Case{"samsung-tlc-d7-192-small", 2, 191, 512 + 191},
             Case{"samsung-k9gbg08-d7-small", 256, 0, 2 * 256 * 128},
             Case{"samsung-k9gbg08-d7-small", 257, 3, 2 * 256 * 128 + 128 + 3},
             Case{"toshiba-tc58nvg1s3e-da-small", 200, 1, 200 * 64 + 1}}) {
        SCOPED_TRACE(c.profile);
        System s(c.profile);
        EXPECT_EQ(s->chip(0).row_of(c.block, c.page), c.row);
        uint32_t block = 0, page = 0;
        // Fatal on failure, because the two comparisons below mean something only when the row was
        // decoded. Together with row_of() above, this checks both directions of the mapping.
        ASSERT_TRUE(s->chip(0).decode_row(c.row, &block, &page));
        EXPECT_EQ(block, c.block);
        EXPECT_EQ(page, c.page);
    }
    System tlc("samsung-tlc-d7-192-small");
    uint32_t b, p;
    EXPECT_FALSE(tlc->chip(0).decode_row(192, &b, &p))
        << "rows 192..255 of a block stride name no page";
    System mlc("samsung-k9gbg08-d7-small");
    EXPECT_FALSE(mlc->chip(0).decode_row(256 * 128, &b, &p)) << "the die gap";
}

// Row 2 * 256 + 190 = 702 must reach block 2, page 190. Dividing by 192 pages instead of the
// 256-row stride would give block 3, so both the host read and the per-block counter would miss.
TEST(NandChipRows, ProgramLandsInTheDecodedPage)
{
    System s("samsung-tlc-d7-192-small");
    s.d().bch(40);
    auto bytes = pattern(8192, 3);
    s.d().program_page(0, 2 * 256 + 190, bytes, words_for(16, 0));
    s.d().wait_ready();
    EXPECT_EQ(host_read(*s.system, {0, 2, 190}, 40), bytes);
    EXPECT_EQ(s->counters().block(0, 2).programs, 1u);
}

TEST(NandChipRows, ProgrammingOnlyClearsBits)
{
    System s("samsung-k9f1g08-f1-small", 3);
    NandcDriver& d = s.d();
    d.bch(0); // raw chunks: the bytes as the cells hold them
    const uint32_t row = 64;
    // Complementary nibbles programmed one after the other: no bit ever rises, so every byte
    // ends at 0 (the disturb of a second program can only drop bits too).
    d.program_page(0, row, std::vector<uint8_t>(2048, 0xA5), std::vector<uint16_t>(4, 0xF0F0));
    d.wait_ready();
    d.program_page(0, row, std::vector<uint8_t>(2048, 0x5A), std::vector<uint16_t>(4, 0x0F0F));
    d.wait_ready();
    // The read must show the AND of both programs: 0xA5 & 0x5A is 0x00. A model that simply stored
    // the second data would return 0x5A here.
    ChunkRead r = d.read_page(0, row, 4);
    EXPECT_EQ(r.data, std::vector<uint8_t>(2048, 0x00));
    EXPECT_EQ(r.words, std::vector<uint16_t>(4, 0x0000));
}

TEST(NandChipRows, ReadOfARowThatIsNoPageIsALoudFailure)
{
    System s("samsung-tlc-d7-192-small");
    // Row 456 lies in block 1's stride at page 200, past the last page, 191. The death statement
    // runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(s.d().read_page(0, 256 + 200, 2), "no page");
}

// ---------------------------------------------------------------------------------------------
// Status.

TEST(NandChipStatus, FailedProgramSetsBitZeroThenBitOne)
{
    System s("samsung-k9f1g08-f1-small");
    NandcDriver& d = s.d();
    d.bch(16);
    // The fault is armed for one exact page, block 2, page 3, which is row 131. The program of row
    // 132 that follows therefore passes and moves the earlier failure from status bit 0 to bit 1.
    s->faults().fail_program(0, 2, 3);
    d.program_page(0, 2 * 64 + 3, pattern(2048, 1), words_for(4, 0));
    d.wait_ready();
    EXPECT_EQ(d.status(0) & 0x43, 0x41) << "ready, failed";
    d.program_page(0, 2 * 64 + 4, pattern(2048, 2), words_for(4, 0));
    d.wait_ready();
    EXPECT_EQ(d.status(0) & 0x43, 0x42) << "ready, this one passed, the previous failed";
    EXPECT_TRUE(d.read_page(0, 2 * 64 + 3, 4).status[0] & 4)
        << "the failed page holds no valid data";
    EXPECT_EQ(s->counters().ops.program_failures, 1u);
}

TEST(NandChipStatus, FailedEraseSetsBitZeroAndLeavesTheBlockDirty)
{
    System s("samsung-k9f1g08-f1-small");
    NandcDriver& d = s.d();
    d.bch(16);
    // The block gets readable data first, so the check after the erase shows what a failed erase
    // does to old contents: the page no longer reads back as valid.
    d.program_page(0, 9 * 64, pattern(2048, 1), words_for(4, 0));
    d.wait_ready();
    s->faults().fail_erase(0, 9);
    d.erase_block(0, 9 * 64);
    d.wait_ready();
    EXPECT_EQ(d.status(0) & 0x41, 0x41);
    ChunkRead r = d.read_page(0, 9 * 64, 2);
    EXPECT_TRUE(r.status[0] & 4);
}

TEST(NandChipStatus, FailureRatesRepeatFromTheSeed)
{
    // Runs one complete board per call, with its own image and seed, and returns the pages of
    // block 1 whose program failed. Status is read after each program, since the next one would
    // replace bit 0.
    auto failing_pages = [](uint64_t seed) {
        std::string path = temp_image_path("rate");
        NandBoardConfig board;
        board.fault_seed = seed;
        auto system = NandSystem::create(path, "samsung-k9f1g08-f1-small", board).system;
        NandcDriver d(*system);
        d.init();
        d.bch(16);
        system->faults().set_failure_rates(0.25, 0);
        std::vector<uint32_t> failed;
        for (uint32_t page = 0; page < 64; ++page) {
            d.program_page(0, 64 + page, pattern(2048, page), words_for(4, 0));
            d.wait_ready();
            if (d.status(0) & 1)
                failed.push_back(page);
        }
        system.reset();
        std::filesystem::remove(path);
        return failed;
    };
    const auto a = failing_pages(21);
    EXPECT_EQ(a, failing_pages(21));
    EXPECT_NE(a, failing_pages(22));
    // At a rate of 0.25, 64 pages give about 16 failures. The wide bounds catch a rate that is
    // ignored or applied to every page without depending on the exact draw.
    EXPECT_GT(a.size(), 4u);
    EXPECT_LT(a.size(), 32u);
}

TEST(NandChipStatus, CacheProgramFreesTheRegisterBeforeTheArray)
{
    System s("samsung-k9f1g08-f1-small");
    NandcDriver& d = s.d();
    d.bch(16);
    auto a = pattern(2048, 1), b = pattern(2048, 2);
    d.program_page(0, 64, a, words_for(4, 0), 0x15);
    d.wait_ready();
    // Status has to be taken here, before the next program: bit 6 says the register can take new
    // data while bit 5 is still clear for the array.
    const uint8_t st = d.status(0);
    EXPECT_TRUE(st & 0x40) << "I/O ready";
    EXPECT_FALSE(st & 0x20) << "array still programming";
    d.program_page(0, 65, b, words_for(4, 4), 0x10);
    d.wait_ready();
    // The mask covers both ready bits and both failure bits, so 0x60 means the array has finished
    // too and neither the cached program nor this one failed.
    EXPECT_EQ(d.status(0) & 0x63, 0x60);
    EXPECT_EQ(host_read(*s.system, {0, 1, 0}, 16), a);
    EXPECT_EQ(host_read(*s.system, {0, 1, 1}, 16), b);
    EXPECT_EQ(s->counters().ops.cache_programs, 1u);
}

TEST(NandChipStatus, MicronEnhancedStatusNamesTheRow)
{
    System s("micron-mt29f4g08-dc-small");
    NandcDriver& d = s.d();
    d.bch(16);
    s->faults().fail_program(0, 5, 0);
    d.program_page(0, 5 * 64, pattern(2048, 1), words_for(4, 0));
    d.wait_ready();
    // Sends a row with the status command, so the answer belongs to that row and not just to the
    // last operation. Block 5 reports its failure while block 4 reads as passed.
    auto status78 = [&](uint32_t row) {
        d.select(0);
        d.cmd(0, 0x78);
        d.send_row(0, row);
        uint8_t v = uint8_t(d.data(0));
        d.deselect();
        return v;
    };
    EXPECT_EQ(status78(5 * 64) & 1, 1);
    EXPECT_EQ(status78(4 * 64) & 1, 0);
}

// ---------------------------------------------------------------------------------------------
// Two planes.

struct TwoPlaneCase {
    // Describes how one chip family spells its two-plane sequences. The test body is shared, and
    // these fields choose the commands and addresses that differ.
    const char* profile;
    uint8_t second_setup; // 0x81 or 0x80
    // When false, the first plane's program and erase addresses are sent as row 0, and the second
    // address alone names the real block.
    bool full_first_address;
    // How blocks pair up depends on the chip: neighbours such as 10 and 11, or blocks 128 apart
    // such as 10 and 138.
    uint32_t block0, block1; // a plane pair
};

class TwoPlane : public ::testing::TestWithParam<TwoPlaneCase> { };

TEST_P(TwoPlane, ProgramEraseAndReadBothPlanes)
{
    const TwoPlaneCase c = GetParam();
    System s(c.profile);
    NandcDriver& d = s.d();
    d.bch(16);
    NandChip& chip = s->chip(0);
    const uint32_t page = 7;
    auto a = pattern(2048, 1), b = pattern(2048, 2);
    auto words = words_for(4, 0x100);
    d.select(0);
    d.cmd(0, 0x80);
    d.send_column(0, 0);
    d.send_row(0, c.full_first_address ? chip.row_of(c.block0, page) : 0);
    d.write_sectors(0, a, words, 4);
    // Ends the first plane's load without starting the array program. The chip goes busy for a
    // moment, so the wait below must come before the second setup command.
    d.cmd(0, 0x11);
    d.wait_ready();
    d.cmd(0, c.second_setup);
    d.send_column(0, 0);
    d.send_row(0, chip.row_of(c.block1, page));
    d.write_sectors(0, b, words, 4);
    d.cmd(0, 0x10);
    d.deselect();
    // Taken on the simulated clock just after the confirm. Two programs run one after the other
    // would need at least twice program_ns, so a shorter wait proves they overlap.
    const uint64_t t0 = s->clock().now_ns;
    d.wait_ready();
    EXPECT_LT(s->clock().now_ns - t0, 2 * s->profile().timings.program_ns)
        << "the planes program together";
    EXPECT_EQ(host_read(*s.system, {0, c.block0, page}, 16), a);
    EXPECT_EQ(host_read(*s.system, {0, c.block1, page}, 16), b);
    EXPECT_EQ(s->counters().ops.two_plane_programs, 1u);

    // Two-plane read (60 form): the data output starts with plane 0's page.
    d.select(0);
    d.cmd(0, 0x60);
    d.send_row(0, chip.row_of(c.block0, page));
    d.cmd(0, 0x60);
    d.send_row(0, chip.row_of(c.block1, page));
    d.cmd(0, 0x30);
    d.wait_ready();
    ChunkRead r = d.read_sectors(0, 4);
    d.deselect();
    EXPECT_EQ(r.data, a);
    // The second setup code also serves to pick out the Micron profile, the one that is read in
    // this second form as well. That is why the read counter below expects 2 there and 1
    // elsewhere.
    if (c.second_setup == 0x80) {
        // Micron's form: 00 column row, 00 column row, 30.
        d.select(0);
        d.cmd(0, 0x00);
        d.send_column(0, 0);
        d.send_row(0, chip.row_of(c.block0, page));
        d.cmd(0, 0x00);
        d.send_column(0, 0);
        d.send_row(0, chip.row_of(c.block1, page));
        d.cmd(0, 0x30);
        d.wait_ready();
        EXPECT_EQ(d.read_sectors(0, 4).data, a);
        d.deselect();
    }
    EXPECT_EQ(s->counters().ops.two_plane_reads, c.second_setup == 0x80 ? 2u : 1u);

    // Two-plane erase clears both blocks.
    d.select(0);
    d.cmd(0, 0x60);
    d.send_row(0, c.full_first_address ? chip.row_of(c.block0, 0) : 0);
    d.cmd(0, 0x60);
    d.send_row(0, chip.row_of(c.block1, 0));
    d.cmd(0, 0xD0);
    d.deselect();
    d.wait_ready();
    // Both buffers are left empty because the erased flag is what matters. Generation 4 and level
    // 16 repeat the settings the pages were programmed with.
    NandHostReadResult hr0
        = nand_host_read_sectors(*s.system, {0, c.block0, page}, 0, 4, {}, {}, 4, 16);
    NandHostReadResult hr1
        = nand_host_read_sectors(*s.system, {0, c.block1, page}, 0, 4, {}, {}, 4, 16);
    EXPECT_TRUE(hr0.erased);
    EXPECT_TRUE(hr1.erased);
}

INSTANTIATE_TEST_SUITE_P(Profiles, TwoPlane,
    ::testing::Values(TwoPlaneCase{"samsung-k9f2g08-da-small", 0x81, false, 10, 11},
        TwoPlaneCase{"toshiba-tc58nvg1s3e-da-small", 0x81, true, 10, 138},
        TwoPlaneCase{"micron-mt29f4g08-dc-small", 0x80, true, 10, 11}));

// On this chip 10 and 11 form a pair, so 10 and 12 fall in the same plane and the erase must abort
// instead of picking one of them.
TEST(TwoPlaneMisuse, BlocksOfOnePlaneAreALoudFailure)
{
    System s("micron-mt29f4g08-dc-small");
    NandcDriver& d = s.d();
    auto erase_pair = [&] {
        d.select(0);
        d.cmd(0, 0x60);
        d.send_row(0, 10 * 64);
        d.cmd(0, 0x60);
        d.send_row(0, 12 * 64);
        d.cmd(0, 0xD0);
    };
    EXPECT_DEATH(erase_pair(), "not one page of each plane");
}

TEST(TwoPlaneStatus, PlaneStatusCommandsTellThePlanesApart)
{
    System s("toshiba-tc58nvg1s3e-da-small");
    NandcDriver& d = s.d();
    d.bch(16);
    s->faults().fail_erase(0, 130); // plane 1 partner of block 2
    d.select(0);
    d.cmd(0, 0x60);
    d.send_row(0, 2 * 64);
    d.cmd(0, 0x60);
    d.send_row(0, 130 * 64);
    d.cmd(0, 0xD0);
    d.deselect();
    d.wait_ready();
    // The mask keeps the chip bit and the two plane bits. 5 is binary 101: bit 0 for the chip, bit
    // 2 for plane 1, and bit 1 clear because plane 0's block 2 erased correctly.
    EXPECT_EQ(d.status(0, 0x71) & 7, 5) << "chip failed, plane 1 failed";
    EXPECT_EQ(d.status(0, 0xF1) & 1, 0);
    EXPECT_EQ(d.status(0, 0xF2) & 1, 1);
}

// ---------------------------------------------------------------------------------------------
// Read retry.

TEST(NandChipRetry, HynixRegistersPerChipSelect)
{
    System s("hynix-h27ubg8t2b-de-small");
    NandcDriver& d = s.d();
    // Reads the four registers of one chip select, each with its own 0x37 command and address, so
    // the result can be compared with the model's defaults as a whole.
    auto read_regs = [&](unsigned cs) {
        std::vector<uint8_t> v;
        d.select(cs);
        for (uint8_t r = 0xAC; r <= 0xAF; ++r) {
            d.cmd(cs, 0x37);
            d.addr(cs, r);
            v.push_back(uint8_t(d.data(cs)));
        }
        d.deselect();
        return v;
    };
    const auto defaults0 = read_regs(0), defaults1 = read_regs(1);
    EXPECT_EQ(defaults0, s->chip(0).retry_defaults());
    // The defaults must differ between the selects, or a write that reached the wrong one could go
    // unnoticed further down.
    EXPECT_NE(defaults0, defaults1);
    const std::vector<uint8_t> shifted = {uint8_t(defaults0[0]), uint8_t(defaults0[1] + 8),
        uint8_t(defaults0[2] + 11), uint8_t(defaults0[3] + 8)};
    // A page that reads only at the shifted setting.
    d.bch(40);
    const uint32_t row = s->chip(0).row_of(3, 0);
    auto bytes = pattern(8192, 9);
    d.program_page(0, row, bytes, words_for(16, 0));
    d.wait_ready();
    // Armed after the program. From here on the page is readable at the shifted values alone, so
    // the next read fails at the defaults and the last one succeeds.
    s->faults().require_retry_setting(0, 3, 0, shifted);
    EXPECT_TRUE(d.read_page(0, row, 2).status[0] & 4);
    d.select(0);
    // One 0x36 opens the sequence, four address and data pairs follow, and 0x16 closes it. The
    // select is held throughout, so the sequence reaches chip select 0 alone.
    d.cmd(0, 0x36);
    for (unsigned j = 0; j < 4; ++j) {
        d.addr(0, uint8_t(0xAC + j));
        d.data_out(0, shifted[j]);
    }
    d.cmd(0, 0x16);
    d.deselect();
    EXPECT_EQ(read_regs(0), shifted);
    EXPECT_EQ(read_regs(1), defaults1) << "chip select 1 keeps its own registers";
    ChunkRead r = d.read_page(0, row, 16);
    EXPECT_EQ(r.data, bytes);
}

TEST(NandChipRetry, SamsungNineRegisters)
{
    System s("samsung-tlc-d7-192-small");
    NandcDriver& d = s.d();
    // Each register has a two-byte address, and the ninth lies apart from the other eight. The
    // order here must match that of retry_defaults() and retry_registers(), since whole vectors
    // are compared.
    const uint8_t addrs[9][2] = {{3, 0xB1}, {3, 0xB2}, {3, 0xB3}, {3, 0xB4}, {3, 0xB5}, {3, 0xB6},
        {3, 0xB7}, {3, 0xB8}, {0, 0x12}};
    auto read_regs = [&] {
        std::vector<uint8_t> v;
        d.select(0);
        for (auto& a : addrs) {
            d.cmd(0, 0xA2);
            d.addr(0, a[0]);
            d.addr(0, a[1]);
            v.push_back(uint8_t(d.data(0)));
        }
        d.deselect();
        return v;
    };
    auto values = read_regs();
    EXPECT_EQ(values, s->chip(0).retry_defaults());
    d.select(0);
    for (unsigned k = 0; k < 9; ++k) {
        d.cmd(0, 0xA1);
        d.addr(0, addrs[k][0]);
        d.addr(0, addrs[k][1]);
        // Adding 9, modulo 256, makes every new value differ from its default, so an ignored write
        // shows up. Unlike the Hynix sequence, each register takes its own 0xA1 and no closing
        // command.
        d.data_out(0, uint8_t(values[k] + 9));
        values[k] = uint8_t(values[k] + 9);
    }
    d.deselect();
    EXPECT_EQ(read_regs(), values);
    EXPECT_EQ(s->chip(0).retry_registers(), values);
}

// ---------------------------------------------------------------------------------------------
// 512-byte pages, factory marks, misuse.

TEST(NandChipSmallPage, ReadWithoutConfirmStreamsTheFollowingPages)
{
    System s("samsung-k9f1208-512-small", 2);
    NandcDriver& d = s.d();
    d.bch(8);
    auto p0 = pattern(512, 1), p1 = pattern(512, 2);
    d.program_page(0, 32, p0, {0x11});
    d.wait_ready();
    d.program_page(0, 33, p1, {0x22});
    d.wait_ready();
    d.select(0);
    // No 0x30 follows the address on this chip. Rows 32 and 33 hold different data and spare
    // words, so a stream that repeated the first page or mixed up the spare would show.
    d.cmd(0, 0x00);
    d.send_column(0, 0);
    d.send_row(0, 32);
    ChunkRead r = d.read_sectors(0, 2); // one read command, two pages
    d.deselect();
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 512), p0);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 512, r.data.end()), p1);
    EXPECT_EQ(r.words, (std::vector<uint16_t>{0x11, 0x22}));
}

TEST(NandChipFactoryBad, MarksAreSeenByAScanAndSurviveAnErase)
{
    System s("samsung-k9f2g16-ca-small");
    s->faults().mark_factory_bad(0, 7);
    EXPECT_TRUE(nand_host_block_is_factory_bad(*s.system, 0, 7));
    EXPECT_FALSE(nand_host_block_is_factory_bad(*s.system, 0, 6));
    NandcDriver& d = s.d();
    // An erase of a factory-bad block must fail and leave the mark in place, both over the bus
    // here and through the host call below.
    d.erase_block(0, 7 * 64);
    d.wait_ready();
    EXPECT_EQ(d.status(0) & 1, 1);
    EXPECT_TRUE(nand_host_block_is_factory_bad(*s.system, 0, 7));
    EXPECT_FALSE(nand_host_erase_block(*s.system, 0, 7).ok);
    // The mark as a driver reads it: the spare word at word column 1024 of page 0 (16-bit bus).
    d.select(0);
    d.cmd(0, 0x00);
    d.send_column(0, 1024);
    d.send_row(0, 7 * 64);
    d.cmd(0, 0x30);
    d.wait_ready();
    EXPECT_EQ(d.data(0), 0u);
    EXPECT_EQ(d.data(0), 0xFFFFu);
    d.deselect();
    // Five more marks on top of block 7 must give six, so the random choice has to skip blocks
    // that are already bad.
    s->faults().mark_factory_bad_random(5);
    unsigned bad = 0;
    for (uint32_t b = 0; b < s->profile().blocks; ++b)
        bad += nand_host_block_is_factory_bad(*s.system, 0, b);
    EXPECT_EQ(bad, 6u);
}

TEST(NandFaultSetup, ArgumentsThatNameNothingAreRefused)
{
    System s("samsung-k9f1g08-f1-small");
    NandFaults& f = s->faults();
    // The setup calls run while this table is built, each returning its error text. An empty
    // string means the request was accepted, as for page 63 below, the last page of a 64-page
    // block.
    const std::pair<std::string, const char*> cases[] = {
        {f.mark_factory_bad(1, 0), "not fitted"},
        {f.mark_factory_bad(0, 256), "beyond the chip"},
        {f.fail_program(0, 3, 64), "beyond the block"},
        {f.fail_erase(0, 999), "beyond the chip"},
        {f.set_failure_rates(1.5, 0), "between 0 and 1"},
        {f.add_bit_flips({0, 1, 0, 5000, 0, 3}), "beyond the page"},
        {f.require_retry_setting(0, 1, 0, {1, 2, 3, 4}), "no read-retry registers"},
        {f.power_loss_at(PowerLossOn::program, 0), "from 1"},
        {f.mark_factory_bad_random(256), "no good one"},
    };
    for (const auto& [error, message] : cases)
        EXPECT_NE(error.find(message), std::string::npos) << error;
    EXPECT_EQ(f.fail_program(0, 3, 63), "");
    // The refused calls, the random one for 256 blocks included, must have marked nothing before
    // they returned.
    for (uint32_t b = 0; b < s->profile().blocks; ++b)
        EXPECT_FALSE(nand_host_block_is_factory_bad(*s.system, 0, b));
}

TEST(NandChipMisuse, ViolationsAbortLoudly)
{
    // The lambdas capture nothing, so they convert to plain function pointers. The message is
    // matched against the abort output, so a case passes only when the chip dies for the expected
    // reason.
    struct Case {
        const char* name;
        void (*run)(NandcDriver&);
        const char* message;
    };
    const Case cases[] = {
        {"command while busy",
            [](NandcDriver& d) {
                // There is deliberately no wait after the erase, so the next command reaches a
                // chip that is still busy.
                d.erase_block(0, 64);
                d.select(0);
                d.cmd(0, 0x00);
            },
            "busy"},
        {"address without command",
            [](NandcDriver& d) {
                d.select(0);
                d.addr(0, 0);
            },
            "without a command"},
        {"unknown command",
            [](NandcDriver& d) {
                d.select(0);
                d.cmd(0, 0x42);
            },
            "unknown"},
        {"two-plane on a one-plane chip",
            [](NandcDriver& d) {
                d.select(0);
                d.cmd(0, 0x80);
                d.send_column(0, 0);
                d.send_row(0, 0);
                d.cmd(0, 0x11);
            },
            "does not continue"},
        {"Hynix command on a Samsung chip",
            [](NandcDriver& d) {
                d.select(0);
                d.cmd(0, 0x37);
            },
            "not supported"},
        {"program confirm without setup",
            [](NandcDriver& d) {
                d.select(0);
                d.cmd(0, 0x10);
            },
            "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new board, with no command pending from the one before.
        System s("samsung-k9f1g08-f1-small");
        EXPECT_DEATH(c.run(s.d()), c.message);
    }
}

} // namespace
} // namespace cx::hw::test
