// Cells as real chips have them: MLC programs in ascending order and once per erase (SLC up to
// four times), loudly unless told to corrupt; lower pages program faster than upper pages; a
// failed or cut upper program damages its lower page when pairing damage is on; bit errors grow
// with wear, age and read disturb, persist in the image and repeat from the seed; failures come
// near endurance.
#include <gtest/gtest.h>

#include "device_clock.h"
#include "flash_image.h"
#include "nand_chip.h"
#include "nand_faults.h"
#include "nand_host_access.h"
#include "nandc_driver.h"
#include "page_pairing.h"

namespace cx::hw::test {
namespace {

constexpr const char* kMlc = "samsung-k9gbg08-d7-small"; // 8 KiB pages, lower pages 0, 1, 3, 5, ...
constexpr const char* kSlc = "samsung-k9f1g08-f1-small";
// The correction level the driver sets for pages above 2 KiB, in bits per chunk.
constexpr unsigned kLevel = 40;

// A chip image in a temporary file with the system and driver running on it. The file outlives
// reboot(), which is how the tests tell state kept in the image from state of one run.
struct Board {
    std::string path = temp_image_path("cell");
    std::unique_ptr<NandSystem> system;
    std::unique_ptr<NandcDriver> driver;
    explicit Board(const char* profile, uint64_t seed = 1) { boot(profile, seed); }
    ~Board()
    {
        // The driver works on the system and the system on the file, so they go in that order.
        driver.reset();
        system.reset();
        std::filesystem::remove(path);
    }
    void boot(const char* profile, uint64_t seed)
    {
        NandBoardConfig board;
        board.fault_seed = seed;
        // A null profile opens the image already at the path and takes the chip from it; a name
        // creates a new one.
        auto r = profile ? NandSystem::create(path, profile, board) : NandSystem::open(path, board);
        EXPECT_TRUE(r) << r.error;
        system = std::move(r.system);
        driver = std::make_unique<NandcDriver>(*system);
        driver->init();
        // The level follows the page size: 8 for 512-byte pages, 40 above 2 KiB and 16 for 2 KiB.
        // kMlc with its 8 KiB pages gets 40.
        driver->bch(system->profile().small_page()   ? 8
                : system->profile().page_size > 2048 ? kLevel
                                                     : 16);
    }
    // Both objects are destroyed before the file is opened again, so the new system sees only what
    // reached the image. Fault settings such as the wear model have to be made again by the
    // caller.
    void reboot(uint64_t seed = 1)
    {
        driver.reset();
        system.reset();
        boot(nullptr, seed);
    }
    NandSystem& s() { return *system; }
    NandcDriver& d() { return *driver; }
    unsigned sectors() const { return system->profile().page_size / 512; }
    void program(uint32_t block, uint32_t page, uint32_t seed = 0)
    {
        // The seed selects the data pattern, so pages programmed with different seeds can be told
        // apart.
        d().program_page(0, system->chip(0).row_of(block, page), pattern(sectors() * 512, seed),
            words_for(sectors(), 0));
        // Waiting here lets a test issue its next operation at once; a command to a busy chip
        // aborts.
        d().wait_ready();
    }
    void erase(uint32_t block)
    {
        d().erase_block(0, system->chip(0).row_of(block, 0));
        d().wait_ready();
    }
    // Reads a page back through the controller: whether any chunk was uncorrectable, and the
    // bits the engine corrected.
    struct Read {
        bool uncorrectable;
        uint64_t corrected;
    };
    Read read(uint32_t block, uint32_t page)
    {
        // The counters run on for the life of the system, so the result of one read is the
        // difference across it. The data itself is dropped.
        const uint64_t before = system->counters().ops.corrected_bits;
        const uint64_t bad = system->counters().ops.uncorrectable_chunks;
        d().read_page(0, system->chip(0).row_of(block, page), sectors());
        return {system->counters().ops.uncorrectable_chunks != bad,
            system->counters().ops.corrected_bits - before};
    }
};

// ---------------------------------------------------------------------------------------------

TEST(ProgramRules, BreakingThemIsALoudErrorNamingTheBlockAndPage)
{
    struct Case {
        const char* name;
        const char* profile;
        std::vector<uint32_t> pages; // programs of block 4 in this order
        const char* message;
    };
    const Case cases[] = {
        {"MLC out of order", kMlc, {5, 3}, "block 4 page 3 after page 5"},
        {"MLC page twice", kMlc, {2, 2}, "program 2 of block 4 page 2 since its erase"},
        {"SLC page five times", kSlc, {1, 1, 1, 1, 1}, "program 5 of block 4 page 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The board is built outside the death statement, so its destructor still runs in this
        // process and removes the image file.
        Board b(c.profile);
        // The whole sequence runs in the child process. The programs before the offending one are
        // legal there, and the message has to name the program that broke the rule.
        EXPECT_DEATH(
            {
                for (uint32_t page : c.pages)
                    b.program(4, page);
            },
            c.message);
    }
}

TEST(ProgramRules, WhatIsAllowedPassesAndACorruptSettingGivesTheBrokenPage)
{
    Board mlc(kMlc);
    mlc.program(4, 0);
    mlc.program(4, 3); // skipping pages is allowed, going back is not
    EXPECT_FALSE(mlc.read(4, 3).uncorrectable);
    mlc.s().faults().set_program_rule_violation(ProgramRuleViolation::corrupt);
    // Page 1 comes after page 3, which would abort under the default setting. Now the program goes
    // through, page 1 cannot be corrected, and page 3 keeps its data.
    mlc.program(4, 1, 7);
    EXPECT_TRUE(mlc.read(4, 1).uncorrectable) << "programmed out of order";
    EXPECT_FALSE(mlc.read(4, 3).uncorrectable);

    Board slc(kSlc);
    for (unsigned n = 0; n < 4; ++n)
        slc.program(4, 1); // four partial programs are in the chip's rules
    // With the rule set to allow, a fifth program does not abort but is still counted, as the page
    // state shows.
    slc.s().faults().set_program_rule_violation(ProgramRuleViolation::allow);
    slc.program(4, 1);
    EXPECT_EQ(
        slc.s().image().page_state(0, slc.s().image().page_index(4, 1)) & kPageProgramCountMask,
        5u);
}

TEST(PagePairing, LowerPagesProgramFasterThanUpperPages)
{
    Board b(kMlc);
    const ChipProfile& p = b.s().profile();
    const PagePairing pairing(p);
    ASSERT_EQ(pairing.level(0), PageLevel::lower);
    ASSERT_EQ(pairing.level(2), PageLevel::upper);
    // These three checks guard the loop below: without both page kinds and two different times it
    // would prove nothing.
    ASSERT_GT(p.timings.program_upper_ns, p.timings.program_ns);
    for (uint32_t page : {0u, 1u, 2u}) {
        b.d().program_page(0, b.s().chip(0).row_of(6, page), pattern(8192, page), words_for(16, 0));
        // The remaining busy time is taken before wait_ready() moves the clock to the end of the
        // program.
        const uint64_t busy = b.s().chip(0).ready_at() - b.s().clock().now_ns;
        const uint64_t tprog = pairing.level(page) == PageLevel::lower ? p.timings.program_ns
                                                                       : p.timings.program_upper_ns;
        // Up to 1000 ns may already have passed since the array started, so the remainder may fall
        // short of the program time by less than that, but may not exceed it.
        EXPECT_GT(busy, tprog - 1000) << "page " << page;
        EXPECT_LE(busy, tprog) << "page " << page;
        b.d().wait_ready();
    }
}

TEST(PagePairing, AFailedOrCutUpperProgramDamagesItsLowerPageOnlyWithTheSwitchOn)
{
    struct Case {
        const char* name;
        bool damage;
        bool cut; // a power cut in the middle of the upper program, else a failed program
    };
    const Case cases[] = {
        {"failure, switch off", false, false},
        {"failure, switch on", true, false},
        {"cut, switch on", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b(kMlc);
        const PagePairing pairing(b.s().profile());
        // Page 2 shares its cells with page 0 only. Page 1 therefore serves as the control that
        // must survive every case.
        ASSERT_EQ(pairing.shared_below(2), std::vector<uint32_t>{0});
        // Pages 0, 1 and 2 are programmed in ascending order, as the MLC rule demands.
        b.program(7, 0, 10);
        b.program(7, 1, 11);
        if (c.cut) {
            const int code = run_until_power_cut([&] {
                b.s().faults().set_pairing_damage(true);
                // The cut is set for the first program from here on, halfway through. Pages 0 and
                // 1 are already done, so it hits page 2.
                b.s().faults().schedule_power_cut({PowerLossOn::program, 1, 0.5});
                b.program(7, 2, 12);
            });
            ASSERT_EQ(code, kPowerLossExitCode);
            // After the cut only the image counts, so the board is started again from it before
            // the pages are read.
            b.reboot();
        } else {
            b.s().faults().set_pairing_damage(c.damage);
            b.s().faults().fail_program(0, 7, 2);
            b.program(7, 2, 12);
        }
        // The lower page is lost exactly in the cases with the switch on; in the first case the
        // upper program fails and page 0 still reads.
        EXPECT_EQ(b.read(7, 0).uncorrectable, c.damage) << "the lower page of the pair";
        EXPECT_FALSE(b.read(7, 1).uncorrectable) << "another word line";
    }
}

// ---------------------------------------------------------------------------------------------

WearModel TestWear()
{
    WearModel m;
    m.enabled = true;
    m.endurance = 100;
    // Over an 8 KiB page this is about 4 flips when fresh, and the next setting about 64 at the
    // full endurance of 100 cycles.
    m.fresh_per_kib = 0.5;
    m.at_endurance_per_kib = 8;
    m.per_year_per_kib = 3;
    m.per_100k_reads_per_kib = 2e5; // two more flips per KiB per read, to show in a few reads
    // No random program or erase failures, so the bit error tests see flips alone.
    m.failure_at_endurance = 0;
    return m;
}

TEST(Wear, BitErrorsGrowWithCyclesAgeAndReadsAndPersistInTheImage)
{
    Board b(kMlc);
    // An empty string means the model was accepted; otherwise it holds the error.
    ASSERT_EQ(b.s().faults().set_wear(TestWear()), "");
    const uint32_t block = 9;
    b.program(block, 0);
    const Board::Read fresh = b.read(block, 0);
    EXPECT_FALSE(fresh.uncorrectable);

    // 100 erases bring the block exactly to the model's endurance. The last one also leaves it
    // ready for page 0 to be programmed again.
    for (unsigned cycle = 0; cycle < 100; ++cycle)
        b.erase(block);
    b.program(block, 0);
    const Board::Read worn = b.read(block, 0);
    b.s().faults().age_flash(365 * 86400);
    const Board::Read aged = b.read(block, 0);
    EXPECT_LT(fresh.corrected, worn.corrected);
    // The margin of 32 flips is 4 per KiB of the page, so a small random rise is not enough.
    EXPECT_LT(worn.corrected + 8 * 4, aged.corrected) << "a year at this wear";

    // The next boot finds the same cycles, age and reads: the errors carry on from there.
    const uint32_t loads = b.s().image().block_wear(0, block).reads_since_erase;
    b.reboot();
    // The model is set again after the reboot, while the cycles, age and read count must come from
    // the image.
    ASSERT_EQ(b.s().faults().set_wear(TestWear()), "");
    EXPECT_EQ(b.s().image().block_wear(0, block).reads_since_erase, loads);
    EXPECT_EQ(b.s().image().erase_count(0, block), 100u);
    // At least a year and not exactly one, because device time adds to the age as well.
    EXPECT_GE(b.s().faults().flash_age_s(), 365u * 86400);
    EXPECT_GT(b.read(block, 0).corrected, aged.corrected) << "read disturb adds on";

    // Erased chunks carry a few flips and read as erased; past the level they do not.
    b.erase(block);
    // Page 1 has not been programmed since the erase. Its few flipped bits must be recognised as
    // noise on an erased page and come back as 0xFF.
    const ChunkRead erased = b.d().read_page(0, b.s().chip(0).row_of(block, 1), 16);
    EXPECT_EQ(erased.data, std::vector<uint8_t>(8192, 0xFF));
    for (uint32_t status : erased.status)
        EXPECT_EQ(status & 4, 0u) << "no chunk uncorrectable";
    WearModel heavy = TestWear();
    // 200 flips per KiB is far above the correction level of 40.
    heavy.fresh_per_kib = 200;
    b.s().faults().set_wear(heavy);
    EXPECT_TRUE(b.read(block, 1).uncorrectable) << "too many flips for an erased chunk";
}

TEST(Wear, TimeWarpAgesTheFlashWithDeviceTime)
{
    Board b(kMlc);
    ASSERT_EQ(b.s().faults().set_wear(TestWear()), "");
    b.program(3, 0);
    b.s().faults().set_time_warp(1e10); // a device millisecond is some four months
    const uint64_t before = b.s().faults().flash_age_s();
    const Board::Read first = b.read(3, 0);
    // The programs go to another block, so block 3 gains no cycles from them. What it gains in
    // errors comes from the time they take and from its own reads.
    for (int i = 0; i < 10; ++i)
        b.program(4, uint32_t(i)); // device time passes
    EXPECT_GT(b.s().faults().flash_age_s(), before + 365u * 86400);
    EXPECT_GT(b.read(3, 0).corrected, first.corrected + 20);
}

TEST(Wear, ErrorsAndFailuresRepeatFromTheSeedAndFailuresComeNearEndurance)
{
    // Each run builds a new board and does the same operations, so the seed is the only thing that
    // can make two results differ.
    auto run = [](uint64_t seed) {
        Board b(kMlc, seed);
        WearModel m = TestWear();
        m.failure_at_endurance = 0.5;
        // With an endurance of 20, the 40 erases below take the block to twice its rated life.
        m.endurance = 20;
        b.s().faults().set_wear(m);
        std::vector<uint64_t> seen;
        unsigned failures_young = 0, failures_old = 0;
        for (unsigned attempt = 0; attempt < 40; ++attempt) {
            b.erase(2);
            // Status bit 0 reports the last operation, so it is read before a program can replace
            // it.
            const bool failed = b.d().status(0) & 1;
            (attempt < 10 ? failures_young : failures_old) += failed;
            // Corrected bits are sampled at attempts 0, 8, 16, 24 and 32, unless that erase
            // failed. A failed sample shortens the list, which also shows up when two runs are
            // compared.
            if (!failed && attempt % 8 == 0) {
                b.program(2, 0);
                seen.push_back(b.read(2, 0).corrected);
            }
        }
        // The failure counts go in last, so they are found from the end of the list however many
        // samples precede them.
        seen.push_back(failures_young);
        seen.push_back(failures_old);
        return seen;
    };
    const std::vector<uint64_t> first = run(3);
    EXPECT_EQ(run(3), first);
    EXPECT_NE(run(4), first);
    EXPECT_LE(first[first.size() - 2], 1u) << "young blocks rarely fail";
    EXPECT_GE(first.back(), 5u) << "worn blocks fail often";
}

} // namespace
} // namespace cx::hw::test
