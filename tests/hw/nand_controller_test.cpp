// The controller model driven by raw register sequences: generation probing, program and read
// back through the BCH engine per generation and level, the ECC status as a driver decodes it,
// uncorrectable chunks, erased pages, agreement with the boot loader's host access, the bounded
// ready wait against every chip's erase time, and the clock registers.
#include <gtest/gtest.h>

#include <algorithm>

#include "bch_codec.h"
#include "device_clock.h"
#include "kapi.h"
#include "nand_chip.h"
#include "nand_faults.h"
#include "nand_host_access.h"
#include "nandc_driver.h"
#include "register_file.h"

namespace cx::hw::test {
namespace {

// Runs a simulated NAND controller with its chips and board registers, and checks data, ECC
// status, device time and access counts against worked-out figures. A test builds a System, which
// owns one NandSystem backed by a temporary image file, and usually lays a NandcDriver over it:
// init first, then bch to choose the ECC level, then erase, program and read. Erases and programs
// finish on the simulated clock, so wait_ready normally separates them from the next operation on
// the chip. Bit flips are injected once a page is programmed, and decode_large turns the raw
// status of a chunk, two 512-byte sectors on large pages, into a correction count or an
// uncorrectable verdict.
struct System {
    std::string path;
    std::unique_ptr<NandSystem> system;
    System(const std::string& profile, unsigned generation, unsigned chips = 0)
    {
        path = temp_image_path("ctl");
        NandBoardConfig board;
        board.controller_generation = generation;
        auto r = NandSystem::create(path, profile, board, chips);
        EXPECT_TRUE(r) << r.error;
        system = std::move(r.system);
    }
    ~System()
    {
        // Members are destroyed after the destructor body, so without this reset the model would
        // still exist while its image file is being removed.
        system.reset();
        std::filesystem::remove(path);
    }
    NandSystem& operator*() { return *system; }
    NandSystem* operator->() { return system.get(); }
};

// The ECC status decoded the way the NAND layer decodes it for large pages.
struct Decoded {
    bool uncorrectable;
    unsigned corrected;
};
// From generation 3 a chunk is one codeword: bit 2 means uncorrectable and bits 7:3 hold the
// count, so 0x28 decodes to 5. Generation 2 packs two codewords into one status, with failure bits
// 2 and 9 and counts in bits 6:3 and 13:10. The larger count wins there: 0xC00 holds 0 and 3 and
// decodes to 3.
Decoded decode_large(unsigned generation, uint32_t s, bool first_odd = false)
{
    if (generation >= 3)
        return {(s & 4) != 0, (s >> 3) & 0x1F};
    if (first_odd)
        return {(s & 4) != 0, (s >> 3) & 0xF};
    return {(s & 4) || (s & (1u << 9)), std::max((s >> 3) & 0xF, (s >> 10) & 0xF)};
}

// ---------------------------------------------------------------------------------------------

TEST(NandcProbe, GenerationsAnswerTheInitialisationProbe)
{
    // Register 0 tells the generations apart by which bits keep a written value. Generation 2 must
    // fail at least one of the two low byte readbacks, the later ones must pass both, and bit 13
    // sticks only from generation 4.
    for (unsigned gen : {2u, 3u, 4u, 6u}) {
        SCOPED_TRACE(gen);
        System s("samsung-k9f1g08-f1-small", gen);
        NandcDriver d(*s);
        d.write(0x000, 0);
        const bool low_byte_reads_zero = (d.read(0x000) & 0xFF) == 0;
        d.write(0x000, 0xFF);
        const bool low_byte_reads_ff = (d.read(0x000) & 0xFF) == 0xFF;
        EXPECT_EQ(gen == 2, !(low_byte_reads_zero && low_byte_reads_ff));
        if (gen == 2)
            continue;
        d.write(0x000, 0x2000);
        const bool bit13 = d.read(0x000) & 0x2000;
        EXPECT_EQ(gen >= 4, bit13);
        // Register 0x160 carries the generation number in bits 19:16. The read stays behind this
        // check because the register is unmapped on generation 3, where reading it ends the
        // process.
        if (gen >= 4) {
            EXPECT_EQ((d.read(0x160) >> 16) & 0xF, gen);
        }
    }
}

TEST(NandcProbe, ReadyFlagFollowsTheSelectedChip)
{
    System s("micron-mt29f4g08-dc-small", 4);
    NandcDriver d(*s);
    d.init();
    // No wait follows, because the checks below need chip 1 to be still busy. They cost only a few
    // register accesses, little device time compared with an erase.
    d.erase_block(1, 64); // chip 1 busy for its erase
    d.select(0);
    EXPECT_TRUE(d.read(0) & d.ready_bit());
    d.select(1);
    EXPECT_FALSE(d.read(0) & d.ready_bit());
    // With nothing selected the flag is the combined line, so idle chip 0 cannot hide busy chip 1.
    // The wait below therefore lasts until chip 1 has finished its erase.
    d.deselect(); // no chip selected: the wired R/B# of all chips
    EXPECT_FALSE(d.read(0) & d.ready_bit());
    EXPECT_LT(d.wait_ready(), 100000u);
}

// ---------------------------------------------------------------------------------------------

struct LevelCase {
    const char* profile;
    unsigned generation;
    unsigned level;
};

class ProgramRead : public ::testing::TestWithParam<LevelCase> { };

TEST_P(ProgramRead, PageReadsBackWithItsSpareWords)
{
    const LevelCase c = GetParam();
    System s(c.profile, c.generation);
    NandcDriver d(*s);
    d.init();
    d.bch(c.level);
    const ChipProfile& p = s->profile();
    // One spare word belongs to each 512-byte sector. A 2048-byte page gives 4 sectors, 4 words
    // and two chunk statuses; a 512-byte page gives a single sector.
    const unsigned sectors = p.page_size / 512;
    const uint32_t row = s->chip(0).row_of(3, 5);
    auto bytes = pattern(sectors * 512, 7);
    auto words = words_for(sectors, 0xA500);

    // The erase covers the whole of block 3, so it prepares page 5 for the controller and also
    // page 6, which the host access programs further down.
    d.erase_block(0, s->chip(0).row_of(3, 0));
    ASSERT_LT(d.wait_ready(), 100000u);
    d.program_page(0, row, bytes, words);
    ASSERT_LT(d.wait_ready(), 100000u);
    const uint8_t st = d.status(0);
    EXPECT_EQ(st & 0x41, 0x40) << "ready, no failure";

    ChunkRead r = d.read_page(0, row, sectors);
    EXPECT_EQ(r.data, bytes);
    EXPECT_EQ(r.words, words);
    for (uint32_t status : r.status) {
        Decoded dec = decode_large(c.generation, status);
        EXPECT_FALSE(dec.uncorrectable);
        EXPECT_EQ(dec.corrected, 0u);
    }

    // The boot loader's host access decodes what the controller stored, and the other way round.
    std::vector<uint8_t> host_data(sectors * 512);
    std::vector<uint16_t> host_words(sectors);
    // The braces name chip 0, block 3, page 5, the same page as row. Passing the generation as
    // well as the level matters because the layout of a page differs between generations.
    NandHostReadResult hr = nand_host_read_sectors(
        *s, {0, 3, 5}, 0, sectors, host_data, host_words, c.generation, c.level);
    ASSERT_TRUE(hr.ok) << hr.error;
    EXPECT_FALSE(hr.uncorrectable);
    EXPECT_EQ(host_data, bytes);
    EXPECT_EQ(host_words, words);

    auto other = pattern(sectors * 512, 8);
    // This goes to page 6, not page 5, because a page programmed a second time without an erase no
    // longer decodes.
    NandHostResult hw
        = nand_host_program_sectors(*s, {0, 3, 6}, 0, sectors, other, words, c.generation, c.level);
    ASSERT_TRUE(hw.ok) << hw.error;
    ChunkRead back = d.read_page(0, s->chip(0).row_of(3, 6), sectors);
    EXPECT_EQ(back.data, other);
    EXPECT_EQ(back.words, words);
}

INSTANTIATE_TEST_SUITE_P(GenerationsAndLevels, ProgramRead,
    ::testing::Values(LevelCase{"samsung-k9f1g08-f1-small", 2, 8},
        LevelCase{"samsung-k9gbg08-d7-small", 2, 14}, LevelCase{"samsung-k9f1g08-f1-small", 2, 0},
        LevelCase{"samsung-k9f1g08-f1-small", 3, 16}, LevelCase{"samsung-k9gbg08-d7-small", 3, 24},
        LevelCase{"hynix-h27ubg8t2b-de-small", 4, 40}, LevelCase{"samsung-tlc-d7-192-small", 5, 60},
        LevelCase{"samsung-k9f1g08-f1-small", 4, 0}, LevelCase{"samsung-k9f1208-512-small", 2, 8},
        LevelCase{"samsung-k9f1208-512-small", 3, 0}, LevelCase{"samsung-k9f1208-512-small", 4, 16},
        LevelCase{"samsung-k9f2g16-ca-small", 4, 16}, LevelCase{"samsung-k9f2g16-ca-small", 2, 8}));

// ---------------------------------------------------------------------------------------------

TEST(NandcEcc, ErasedPagesReadCleanAsFF)
{
    for (unsigned gen : {2u, 3u, 4u}) {
        SCOPED_TRACE(gen);
        System s("samsung-k9f1g08-f1-small", gen);
        NandcDriver d(*s);
        d.init();
        d.bch(gen == 2 ? 8 : 16);
        // Nothing has been programmed, so this reads block 2 as the new image presents it. The raw
        // status must be exactly zero, which is stricter than a decoded count of 0: the
        // errors-seen flag in bit 0 has to be clear too.
        ChunkRead r = d.read_page(0, s->chip(0).row_of(2, 0), 4);
        EXPECT_TRUE(std::all_of(r.data.begin(), r.data.end(), [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(r.words, std::vector<uint16_t>(4, 0xFFFF));
        for (uint32_t st : r.status)
            EXPECT_EQ(st, 0u);
    }
}

struct FlipCase {
    unsigned generation;
    const char* profile;
    unsigned level;
    unsigned sector; // sector of the page that gets the flips
    unsigned flips;
};

// Flips a chosen number of bits inside the data of one sector, then checks the verdict, the count,
// the delivered bytes and that the other chunks are untouched. The limit is the level itself: at
// level 16, 16 flips are repaired and 17 are not.
class EccCounts : public ::testing::TestWithParam<FlipCase> { };

TEST_P(EccCounts, CorrectedUpToTheLevelUncorrectableAbove)
{
    const FlipCase c = GetParam();
    System s(c.profile, c.generation);
    NandcDriver d(*s);
    d.init();
    d.bch(c.level);
    const unsigned sectors = s->profile().page_size / 512;
    auto bytes = pattern(sectors * 512, 11);
    const uint32_t row = s->chip(0).row_of(1, 0);
    d.program_page(0, row, bytes, words_for(sectors, 1));
    d.wait_ready();

    // The data bytes of the chosen sector inside the page register.
    uint32_t first_byte;
    // Generation 2 stores each sector as its own codeword, 528 bytes apart at level 8 and 538 at
    // level 14, so sector 3 at level 8 starts at 3 * 528 = 1584. Later generations store two
    // sectors back to back at the head of a chunk, so sector 9 is in chunk 4, 512 bytes past that
    // chunk's start.
    if (c.generation == 2)
        first_byte = c.sector * (c.level == 8 ? 528 : 538);
    else
        first_byte = (c.sector / 2) * chunk_format(c.level)->size + (c.sector % 2) * 512;
    // Chip, block, page, first byte, length and number of flips. The 512-byte length keeps the
    // flips inside the sector's data, so its neighbour and the parity stay intact.
    s->faults().add_bit_flips({0, 1, 0, first_byte, 512, c.flips});

    ChunkRead r = d.read_page(0, row, sectors);
    const unsigned chunk = c.sector / 2;
    const bool correctable = c.flips <= c.level;
    Decoded dec = decode_large(c.generation, r.status[chunk]);
    EXPECT_EQ(dec.uncorrectable, !correctable);
    if (correctable) {
        // The count field saturates at its width, 4 bits on generation 2 and 5 bits later. 24
        // flips are reported as 24, but 40 or 60 corrected flips both read as 31 although the data
        // is fully repaired.
        EXPECT_EQ(dec.corrected, std::min(c.flips, c.generation == 2 ? 15u : 31u));
        EXPECT_EQ(r.data, bytes);
    } else {
        EXPECT_NE(std::vector<uint8_t>(
                      r.data.begin() + c.sector * 512, r.data.begin() + c.sector * 512 + 512),
            std::vector<uint8_t>(
                bytes.begin() + c.sector * 512, bytes.begin() + c.sector * 512 + 512))
            << "the corrupted data is delivered";
    }
    if (c.generation == 2 && correctable) {
        // The later codeword of the chunk reports in bits 6:3, the earlier one in bits 13:10.
        const uint32_t field
            = c.sector % 2 ? (r.status[chunk] >> 3) & 0xF : (r.status[chunk] >> 10) & 0xF;
        // decode_large keeps only the larger count and so cannot show which half of the chunk was
        // hit. This pins the position: sector 2 reports in bits 13:10, sector 3 in bits 6:3.
        EXPECT_EQ(field, c.flips);
    }
    for (unsigned k = 0; k < r.status.size(); ++k) {
        if (k != chunk) {
            EXPECT_EQ(r.status[k], 0u) << "chunk " << k;
        }
    }
}

// Pairs such as 16 and 17 flips at level 16, or 60 and 61 at level 60, sit on both sides of the
// correction limit. The cases with 40 and 60 flips also exceed what the count field can show.
INSTANTIATE_TEST_SUITE_P(Levels, EccCounts,
    ::testing::Values(FlipCase{3, "samsung-k9f1g08-f1-small", 16, 2, 5},
        FlipCase{3, "samsung-k9f1g08-f1-small", 16, 3, 16},
        FlipCase{3, "samsung-k9f1g08-f1-small", 16, 3, 17},
        FlipCase{4, "samsung-k9gbg08-d7-small", 24, 9, 24},
        FlipCase{4, "samsung-k9gbg08-d7-small", 24, 9, 25},
        FlipCase{4, "samsung-k9gbg08-d7-small", 40, 15, 40},
        FlipCase{4, "samsung-tlc-d7-192-small", 60, 0, 60},
        FlipCase{4, "samsung-tlc-d7-192-small", 60, 0, 61},
        FlipCase{2, "samsung-k9f1g08-f1-small", 8, 2, 3},
        FlipCase{2, "samsung-k9f1g08-f1-small", 8, 3, 8},
        FlipCase{2, "samsung-k9f1g08-f1-small", 8, 3, 9},
        FlipCase{2, "samsung-k9gbg08-d7-small", 14, 4, 14},
        FlipCase{2, "samsung-k9gbg08-d7-small", 14, 5, 15}));

TEST(NandcEcc, SmallPageSectorStatusUsesBitsZeroAndTwo)
{
    for (unsigned gen : {2u, 4u}) {
        SCOPED_TRACE(gen);
        System s("samsung-k9f1208-512-small", gen);
        NandcDriver d(*s);
        d.init();
        d.bch(gen == 2 ? 8 : 16);
        auto bytes = pattern(512, 3);
        d.program_page(0, 40, bytes, {0x1234});
        d.wait_ready();
        // Row 40 is page 8 of block 1 with 32 pages to a block, since 1 * 32 + 8 = 40. The fault
        // names that same page by block and page.
        s->faults().add_bit_flips({0, 1, 8, 0, 512, 6});
        ChunkRead r = d.read_page(0, 40, 1);
        EXPECT_EQ(r.status[0] & 5, 1u) << "errors seen, not uncorrectable";
        // A lone sector reports its count in bits 6:3 on both generations. On a large generation 2
        // page the first sector of a chunk would use bits 13:10.
        EXPECT_EQ((r.status[0] >> 3) & 0xF, 6u);
        EXPECT_EQ(r.data, bytes);
        // Faults on the same bytes add up, so 6 and 3 make 9. Both generations are held to a limit
        // of 8 for a single sector, although generation 4 was set to level 16. Masked with 5, the
        // status then shows errors seen (1) and uncorrectable (4) together.
        s->faults().add_bit_flips({0, 1, 8, 0, 512, 3}); // 9 > 8
        r = d.read_page(0, 40, 1);
        EXPECT_EQ(r.status[0] & 5, 5u);
    }
}

TEST(NandcEcc, ChunkWrittenAtAnotherLevelIsUncorrectable)
{
    struct Case {
        unsigned gen, written, read;
    };
    for (Case c : {Case{3, 16, 24}, Case{4, 24, 16}, Case{4, 40, 60}, Case{2, 8, 14}}) {
        // Folds both levels into one number for the failure message: written at 16 and read at 24
        // shows as 1624.
        SCOPED_TRACE(c.written * 100 + c.read);
        System s("samsung-tlc-d7-192-small", c.gen);
        NandcDriver d(*s);
        d.init();
        d.bch(c.written);
        const uint32_t row = s->chip(0).row_of(2, 1);
        d.program_page(0, row, pattern(16 * 512, 4), words_for(16, 9));
        d.wait_ready();
        // Only the controller setting changes; the stored page stays as it is. Chunk 0 is the one
        // checked because it starts at byte 0 at either level, so the failure does not come from a
        // shifted start.
        d.bch(c.read);
        ChunkRead r = d.read_page(0, row, 16);
        EXPECT_TRUE(decode_large(c.gen, r.status[0]).uncorrectable);
    }
}

TEST(NandcEcc, PageProgrammedTwiceIsUncorrectable)
{
    for (bool same_data : {true, false}) {
        SCOPED_TRACE(same_data);
        System s("samsung-k9f1g08-f1-small", 4);
        NandcDriver d(*s);
        d.init();
        d.bch(16);
        const uint32_t row = s->chip(0).row_of(4, 2);
        auto bytes = pattern(2048, 1);
        d.program_page(0, row, bytes, words_for(4, 0));
        d.wait_ready();
        // Programming can only clear bits, so writing equal data twice would change nothing by
        // itself. The same_data case therefore passes only if a second program without an erase
        // spoils the page in its own right.
        d.program_page(0, row, same_data ? bytes : pattern(2048, 2), words_for(4, 0));
        d.wait_ready();
        ChunkRead r = d.read_page(0, row, 4);
        EXPECT_TRUE(decode_large(4, r.status[0]).uncorrectable
            || decode_large(4, r.status[1]).uncorrectable);
    }
}

TEST(NandcEcc, BitFlipsGrowWithReads)
{
    System s("samsung-k9f1g08-f1-small", 4);
    NandcDriver d(*s);
    d.init();
    d.bch(16);
    const uint32_t row = s->chip(0).row_of(5, 0);
    d.program_page(0, row, pattern(2048, 5), words_for(4, 0));
    d.wait_ready();
    // The seventh value is the growth per page read. The first read sees 14 flips, then 15, then
    // 16, the most level 16 can repair, and the fourth read sees 17 and fails. An extra read added
    // between these checks would shift the whole sequence.
    s->faults().add_bit_flips({0, 5, 0, 0, 1024, 14, 1, 0});
    EXPECT_EQ(decode_large(4, d.read_page(0, row, 2).status[0]).corrected, 14u);
    EXPECT_EQ(decode_large(4, d.read_page(0, row, 2).status[0]).corrected, 15u);
    EXPECT_EQ(decode_large(4, d.read_page(0, row, 2).status[0]).corrected, 16u);
    EXPECT_TRUE(decode_large(4, d.read_page(0, row, 2).status[0]).uncorrectable);
}

TEST(NandcEcc, ReadDisturbGrowsUntilTheBlockIsErased)
{
    System s("samsung-k9f1g08-f1-small", 4);
    NandcDriver d(*s);
    d.init();
    d.bch(16);
    const uint32_t row = s->chip(0).row_of(6, 0);
    d.program_page(0, row, pattern(2048, 5), words_for(4, 0));
    d.wait_ready();
    s->faults().set_read_disturb(4);
    unsigned total = 0;
    for (unsigned read = 0; read < 12; ++read) {
        // With the setting at 4, one more bit flips after every fourth read: reads 0 to 3 see
        // none, 4 to 7 see one and 8 to 11 see two. The counts of both chunks are added because a
        // flip may land in either.
        ChunkRead r = d.read_page(0, row, 4);
        total = decode_large(4, r.status[0]).corrected + decode_large(4, r.status[1]).corrected;
        EXPECT_EQ(total, read / 4) << "read " << read;
    }
    // The erase has to clear both the flipped bits and the block's read count. The page is then
    // programmed afresh, so that a zero total comes from corrected real data and not from an empty
    // page.
    d.erase_block(0, s->chip(0).row_of(6, 0));
    d.wait_ready();
    d.program_page(0, row, pattern(2048, 5), words_for(4, 0));
    d.wait_ready();
    ChunkRead r = d.read_page(0, row, 4);
    EXPECT_EQ(decode_large(4, r.status[0]).corrected + decode_large(4, r.status[1]).corrected, 0u);
}

TEST(NandcEcc, WornOutBlocksFailTheirErase)
{
    System s("samsung-k9f1g08-f1-small", 4);
    NandcDriver d(*s);
    d.init();
    s->faults().set_erase_endurance(3);
    // With an endurance of 3, erases 1 to 3 leave the fail bit, bit 0 of the status, clear and the
    // fourth sets it. The failed attempt is still counted, hence 4 erases at the end.
    for (unsigned erase = 1; erase <= 4; ++erase) {
        d.erase_block(0, s->chip(0).row_of(8, 0));
        d.wait_ready();
        EXPECT_EQ(d.status(0) & 1, erase <= 3 ? 0 : 1) << "erase " << erase;
    }
    EXPECT_EQ(s->counters().block(0, 8).erases, 4u);
}

// ---------------------------------------------------------------------------------------------

TEST(NandcTiming, BoundedReadyWaitOutlastsEverySlowestErase)
{
    const NandBoardConfig board;
    for (const ChipProfile& p : chip_profiles()) {
        // A ready poll is one register access, so 100000 polls span 100000 times the bus access
        // time. A chip with a longer erase would still be busy when the driver's bound ran out.
        // This part is plain arithmetic and covers all profiles; the loop below runs the erase on
        // the small ones.
        EXPECT_LT(p.timings.erase_ns, 100000ull * board.bus_access_ns) << p.name;
    }
    for (const ChipProfile& p : chip_profiles()) {
        if (!p.name.ends_with("-small"))
            continue;
        SCOPED_TRACE(std::string(p.name));
        System s(std::string(p.name), 4);
        NandcDriver d(*s);
        d.init();
        d.erase_block(0, s->chip(0).row_of(1, 0));
        // The model may skip the polls of a busy wait, but counts them as register accesses.
        const uint64_t accesses = s->counters().ops.register_accesses;
        const unsigned polls = d.wait_ready();
        EXPECT_LT(polls, 100000u);
        const uint64_t counted = s->counters().ops.register_accesses - accesses;
        EXPECT_LT(counted, 100000u);
        // Accesses times access time gives the device time spent waiting. Asking for at least half
        // the erase time catches a model that drops busy without letting time pass, and the count
        // must include skipped polls for this to hold.
        EXPECT_GT(counted * board.bus_access_ns, p.timings.erase_ns / 2)
            << "the erase took device time";
    }
}

// A poll loop that the controller cuts short ends at the device time and with the access count
// of the loop polled to the end; one look at a busy flag costs one access and moves nothing.
TEST(NandcTiming, SkippedPollsEndWhereTheWholeLoopWouldHave)
{
    enum class Wait { ready_flag, status_byte, single_look };
    for (Wait wait : {Wait::ready_flag, Wait::status_byte, Wait::single_look}) {
        SCOPED_TRACE(int(wait));
        System s("samsung-k9f1g08-f1-small", 4);
        NandcDriver d(*s);
        d.init();
        d.erase_block(0, s->chip(0).row_of(1, 0));
        // The baselines are taken after the erase is issued, so the differences below cover the
        // wait alone. The time at which the chip becomes ready is already fixed here.
        const uint64_t ready_at = s->chip(0).ready_at();
        const uint64_t t0 = s->clock().now_ns, a0 = s->counters().ops.register_accesses;
        uint64_t rounds = 0, per_round = 1;
        if (wait == Wait::ready_flag) {
            rounds = d.wait_ready();
        } else if (wait == Wait::status_byte) {
            per_round = 6; // select (read, write), 0x70, status, deselect (read, write)
            do
                ++rounds;
            while (!(d.status(0) & 0x40));
        } else {
            // A single look is not a loop, so nothing may be skipped: the flag still shows busy,
            // the clock moves by one access and the skip counter stays at zero.
            EXPECT_FALSE(d.read(0x000) & d.ready_bit());
            EXPECT_EQ(s->clock().now_ns - t0, s->board().bus_access_ns);
            EXPECT_EQ(s->counters().ops.skipped_polls, 0u);
            continue;
        }
        const uint64_t period = per_round * s->board().bus_access_ns;
        // The loop's rounds are t0 + k * period; the first at or after ready_at sees it ready.
        const uint64_t expected_rounds = (ready_at - t0 + period - 1) / period;
        // The expected rounds are rounded up, as a loop notices readiness only at the end of a
        // whole round. A wait of 1000 ns with a period of 300 ns would take 1299 / 300 = 4 rounds
        // and end at 1200 ns, not at 1000.
        EXPECT_EQ(s->clock().now_ns, t0 + expected_rounds * period);
        EXPECT_EQ(s->counters().ops.register_accesses - a0, expected_rounds * per_round);
        // Matching time and access counts would also come from polling every round. This line
        // shows that more than half the rounds were really jumped over.
        EXPECT_GT(s->counters().ops.skipped_polls, expected_rounds / 2);
        EXPECT_LE(rounds, 4u); // the loop shows itself in two equal rounds, then one jump
    }
}

TEST(NandcTiming, ReadAheadOverlapsTheCopyOut)
{
    // The chip loads the next page while the CPU copies the current one out of the slots: issuing
    // the next read before copying costs less device time than reading strictly one after another.
    auto run = [](bool ahead) {
        System s("samsung-k9gbg08-d7-small", 4);
        NandcDriver d(*s);
        d.init();
        d.bch(24);
        const uint64_t t0 = s->clock().now_ns;
        d.select(0);
        d.cmd(0, 0x00);
        d.send_column(0, 0);
        d.send_row(0, 0);
        d.cmd(0, 0x30);
        d.wait_ready();
        for (uint32_t page = 0; page < 4; ++page) {
            std::vector<uint8_t> sector(512);
            uint16_t w;
            for (unsigned chunk = 0; chunk < 8; ++chunk) {
                d.transfer(0, false, 0, 2);
                d.wait_transfer();
                // The next load may start only after wait_transfer for the last chunk. By then the
                // page's data is in the controller's slots, and the chip's page register can be
                // overwritten while the CPU copies.
                if (chunk == 7 && ahead) {
                    d.cmd(0, 0x00);
                    d.send_column(0, 0);
                    d.send_row(0, page + 1);
                    d.cmd(0, 0x30);
                }
                // Both sectors land in the same buffer on purpose: the contents are never checked,
                // only the time the copies take.
                d.get_sector(0, sector.data(), &w);
                d.get_sector(1, sector.data(), &w);
            }
            if (!ahead) {
                d.cmd(0, 0x00);
                d.send_column(0, 0);
                d.send_row(0, page + 1);
                d.cmd(0, 0x30);
            }
            // Waits for the page loaded for the next round. When reading ahead, part of that load
            // has already passed during the two copies above, and that is where the time is saved.
            d.wait_ready();
        }
        return s->clock().now_ns - t0;
    };
    EXPECT_LT(run(true), run(false));
}

// ---------------------------------------------------------------------------------------------

TEST(SocRegisters, CruGivesTheBoardAhbClock)
{
    System s("samsung-k9f1g08-f1-small", 4);
    ClockResetUnit& cru = s->cru();
    // The computation as the NAND layer does it, from the registers read over the bus.
    const uint32_t sel = cru.io_read(0x14, 4);
    const uint32_t src[4] = {0x0C, 0x00, 0x04, 0x08}, f[4] = {1, 2, 1, 1};
    // Bits 13:12 of the select register choose the PLL and so index both tables: the offset of its
    // register and the factor on its output. Entry 1 is the register at 0x00 with its output
    // doubled.
    const uint32_t r = cru.io_read(src[(sel >> 12) & 3], 4);
    const uint32_t nf = ((r >> 3) & 0x7F) + 1, nr = ((r >> 10) & 0x1F) + 1,
                   no = 1u << ((r >> 1) & 3);
    // The PLL gives 24 MHz * nf / (nr * no). The result is then divided by the field in bits 18:14
    // plus one and by a power of two from bits 22:21.
    const uint32_t mhz = (24 * f[(sel >> 12) & 3] * nf / (nr * no))
        / ((((sel >> 14) & 0x1F) + 1) * (1u << ((sel >> 21) & 3)));
    EXPECT_EQ(mhz, 150u);
    EXPECT_EQ(cru.ahb_clock_mhz(), 150u);
    // Source 1 with a divider field of 3 means divide by 4, and bits 22:21 are zero, so nothing
    // more is divided. 300 MHz follows from a PLL at 600 MHz: 600 * 2 / 4.
    cru.io_write(0x14, (1u << 12) | (3u << 14), 4); // ARM PLL * 2 / 4
    EXPECT_EQ(cru.ahb_clock_mhz(), 300u);
}

TEST(SocRegisters, RegisterFilesRememberWrites)
{
    System s("samsung-k9f1g08-f1-small", 4);
    RegisterFile& grf = s->grf();
    grf.io_write(0x4C, 0x12345678, 4);
    // A read-modify-write of the top 12 bits: 0x12345678 keeps 0x45678 and gains 0x555 above it,
    // giving 0x55545678.
    grf.io_write(0x4C, (grf.io_read(0x4C, 4) & 0x000FFFFF) | (0x555u << 20), 4);
    EXPECT_EQ(grf.io_read(0x4C, 4), 0x55545678u);
    // A one-byte write at 0x51 lands in bits 15:8 of the word at 0x50, so the word reads 0xAB00
    // and its other three bytes stay zero.
    grf.io_write(0x51, 0xAB, 1);
    EXPECT_EQ(grf.io_read(0x50, 4), 0xAB00u);
    EXPECT_EQ(s->gpio3().io_read(0x100, 4), 0u);
    s->gpio1().io_write(0x4, 7, 4);
    EXPECT_EQ(s->gpio1().io_read(0x4, 4), 7u);
}

TEST(NandcMisuse, UnmappedRegisterIsALoudFailure)
{
    System s("samsung-k9f1g08-f1-small", 3);
    // The statement runs in a child process that is expected to die with this text on its error
    // output. The parent's system is unaffected and its destructor still removes the image.
    EXPECT_DEATH(s->controller().io_read(0x160, 4), "unmapped");
}

TEST(NandcMisuse, WindowOfAnUnselectedChipIsALoudFailure)
{
    System s("samsung-k9f1g08-f1-small", 4);
    NandcDriver d(*s);
    d.init();
    // init leaves no chip selected, so a command through chip 0's window must stop the process. A
    // select(0) before it would make the access legal.
    EXPECT_DEATH(d.cmd(0, 0x90), "unselected");
}

TEST(NandcMisuse, AbsentChipReadsZero)
{
    System s("samsung-k9f1g08-f1-small", 4);
    NandcDriver d(*s);
    d.init();
    // Chip 2 is selected first, so this is not the unselected case above. An empty position on the
    // board answers reads with zero and does not end the process.
    d.select(2);
    d.cmd(2, 0x90);
    d.addr(2, 0);
    EXPECT_EQ(d.data(2), 0u);
}

TEST(NandSystemBus, WindowsAreAttachedAtTheBoardAddresses)
{
    System s("samsung-k9f1g08-f1-small", 4);
    // Maps the register blocks at their board addresses, so that ioremap, readl and writel reach
    // the same objects the other tests call directly. The comparisons with value() below rely on
    // that.
    s->attach();
    void __iomem* nandc = ioremap(0x10500000, 0x4000);
    void __iomem* cru = ioremap(0x20000000, 0x1000);
    void __iomem* grf = ioremap(0x20008000, 0x4000);
    writel(0x100, nandc);
    EXPECT_EQ(readl(nandc) & 0x300, 0x300u) << "written bit and the ready flag";
    EXPECT_EQ((readl(static_cast<volatile uint8_t __iomem*>(nandc) + 0x160) >> 16) & 0xF, 4u);
    EXPECT_EQ(readl(static_cast<volatile uint8_t __iomem*>(cru) + 0x14), s->cru().value(0x14));
    writel(0x5550000, static_cast<volatile uint8_t __iomem*>(grf) + 0x4C);
    EXPECT_EQ(s->grf().value(0x4C), 0x5550000u);
    // Undoes attach while the system still exists, before the destructor of s takes the model
    // away.
    s->detach();
}

} // namespace
} // namespace cx::hw::test
