// Power cuts inside an operation's busy time: a child process programs or erases until the cut
// ends it, and the next boot reads what a real chip leaves at each stage; a cut at a device time
// cuts every operation in flight on every chip (both planes, the page waiting behind a cache
// program, an erase on another chip); weak pages decay at a later boot; a cut replays from its
// seed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "chip_profile.h"
#include "device_clock.h"
#include "flash_image.h"
#include "nand_chip.h"
#include "nand_faults.h"
#include "nand_host_access.h"
#include "nandc_driver.h"

namespace cx::hw::test {
namespace {

constexpr const char* kSlc = "samsung-k9f1g08-f1-small"; // 2 KiB pages, one plane
constexpr unsigned kGeneration = 4, kLevel = 16;

// One image that boots several times.
class CutImage : public ::testing::Test {
public:
    std::string path = temp_image_path("cut");
    void TearDown() override { std::filesystem::remove(path); }

    std::unique_ptr<NandSystem> boot(uint64_t seed = 1)
    {
        NandBoardConfig board;
        board.controller_generation = kGeneration;
        board.fault_seed = seed;
        auto r = NandSystem::open(path, board);
        EXPECT_TRUE(r) << r.error;
        return std::move(r.system);
    }
    // Runs `body` over a boot in a child that the cut must end.
    template <typename Body>
    void cut_in_child(Body body, uint64_t seed = 1)
    {
        const int code = run_until_power_cut([&] {
            auto s = boot(seed);
            NandcDriver d(*s);
            d.init();
            d.bch(kLevel);
            body(*s, d);
        });
        ASSERT_EQ(code, kPowerLossExitCode);
    }
};

NandHostReadResult read_back(NandSystem& s, const NandPageAddress& at, std::vector<uint8_t>* data)
{
    const unsigned sectors = s.profile().page_size / 512;
    std::vector<uint8_t> bytes(sectors * 512);
    std::vector<uint16_t> words(sectors);
    NandHostReadResult r
        = nand_host_read_sectors(s, at, 0, sectors, bytes, words, kGeneration, kLevel);
    if (data)
        *data = bytes;
    return r;
}

// Programs a page through the controller and reads it back the way the controller decodes it.
NandHostReadResult program_and_read(NandSystem& s, const NandPageAddress& at, uint32_t seed)
{
    NandcDriver d(s);
    d.init();
    d.bch(kLevel);
    const unsigned sectors = s.profile().page_size / 512;
    d.program_page(at.chip_select, s.chip(at.chip_select).row_of(at.block, at.page),
        pattern(sectors * 512, seed), words_for(sectors, 0));
    d.wait_ready();
    return read_back(s, at, nullptr);
}

// ---------------------------------------------------------------------------------------------

enum class Left { unchanged, weak, uncorrectable, clean };

struct ProgramStage {
    const char* name;
    double busy_fraction;
    Left left;
};

TEST_F(CutImage, ACutProgramLeavesItsPageByHowFarItGot)
{
    const ProgramStage stages[] = {
        {"not started", 0.01, Left::unchanged},
        {"early", 0.2, Left::weak},
        {"middle", 0.5, Left::uncorrectable},
        {"late", 0.9, Left::clean},
    };
    const NandPageAddress page{0, 3, 5};
    for (const ProgramStage& stage : stages) {
        SCOPED_TRACE(stage.name);
        ASSERT_TRUE(NandSystem::create(path, kSlc));
        cut_in_child([&](NandSystem& s, NandcDriver& d) {
            s.faults().schedule_power_cut({PowerLossOn::program, 1, stage.busy_fraction});
            d.program_page(
                0, s.chip(0).row_of(page.block, page.page), pattern(2048, 9), words_for(4, 0));
            d.wait_ready();
        });
        auto s = boot();
        std::vector<uint8_t> data;
        const NandHostReadResult r = read_back(*s, page, &data);
        const bool marked
            = s->image().page_state(0, s->image().page_index(3, 5)) & kPageInterrupted;
        switch (stage.left) {
        case Left::unchanged:
            EXPECT_TRUE(r.erased);
            EXPECT_FALSE(marked);
            EXPECT_FALSE(program_and_read(*s, page, 9).uncorrectable) << "the page is as new";
            break;
        case Left::weak:
            EXPECT_TRUE(r.erased) << "reads erased and clean";
            EXPECT_TRUE(marked);
            EXPECT_TRUE(program_and_read(*s, page, 9).uncorrectable) << "but fails its program";
            break;
        case Left::uncorrectable:
            EXPECT_TRUE(r.uncorrectable);
            break;
        case Left::clean:
            EXPECT_FALSE(r.uncorrectable);
            EXPECT_EQ(data, pattern(2048, 9));
            break;
        }
    }
}

struct EraseStage {
    const char* name;
    double busy_fraction;
    Left left; // unchanged: old data; uncorrectable: old data with flips; clean: erased
};

TEST_F(CutImage, ACutEraseLeavesTheWholeBlockByHowFarItGot)
{
    const EraseStage stages[] = {
        {"not started", 0.01, Left::unchanged},
        {"early", 0.3, Left::uncorrectable},
        {"late", 0.8, Left::clean},
    };
    const uint32_t block = 4;
    for (const EraseStage& stage : stages) {
        SCOPED_TRACE(stage.name);
        {
            auto r = NandSystem::create(path, kSlc);
            for (uint32_t page = 0; page < 64; ++page)
                ASSERT_TRUE(nand_host_program_sectors(
                    *r.system, {0, block, page}, 0, 4, pattern(2048, page), {}, kGeneration, kLevel)
                                .ok);
        }
        cut_in_child([&](NandSystem& s, NandcDriver& d) {
            s.faults().schedule_power_cut({PowerLossOn::erase, 1, stage.busy_fraction});
            d.erase_block(0, s.chip(0).row_of(block, 0));
            d.wait_ready();
        });
        auto s = boot();
        unsigned erased = 0, uncorrectable = 0, old_data = 0;
        for (uint32_t page = 0; page < 64; ++page) {
            std::vector<uint8_t> data;
            const NandHostReadResult r = read_back(*s, {0, block, page}, &data);
            erased += r.erased;
            uncorrectable += r.uncorrectable;
            old_data += !r.uncorrectable && data == pattern(2048, page);
        }
        if (stage.left == Left::unchanged) {
            EXPECT_EQ(old_data, 64u);
        }
        if (stage.left == Left::uncorrectable) {
            EXPECT_EQ(uncorrectable, 64u) << "old data with flips in every page";
        }
        if (stage.left != Left::clean)
            continue;
        EXPECT_EQ(erased, 64u);
        // Unreliable until its next erase: some programs of it come back uncorrectable.
        unsigned failed = 0;
        for (uint32_t page = 0; page < 64; ++page)
            failed += program_and_read(*s, {0, block, page}, page).uncorrectable;
        EXPECT_GT(failed, 0u);
        EXPECT_LT(failed, 40u);
    }
}

TEST_F(CutImage, ACutAtADeviceTimeCutsEveryOperationInFlightOnEveryChip)
{
    const char* profile = "micron-mt29f4g08-dc-small"; // two planes, several chips
    const ChipProfile& p = *find_chip_profile(profile);
    const uint32_t erased_block = 10;
    {
        auto r = NandSystem::create(path, profile);
        for (uint32_t page = 0; page < 4; ++page)
            ASSERT_TRUE(nand_host_program_sectors(*r.system, {1, erased_block, page}, 0, 4,
                pattern(2048, page), {}, kGeneration, kLevel)
                            .ok);
    }
    cut_in_child([&](NandSystem& s, NandcDriver& d) {
        // Chip 1 erases a block that holds data.
        d.erase_block(1, s.chip(1).row_of(erased_block, 0));
        const uint64_t erase_start = s.clock().now_ns;
        // Chip 0: a two-plane cache program of page 0 of blocks 2 and 3, then page 1 of block 2,
        // which waits for the array.
        NandChip& chip = s.chip(0);
        d.select(0);
        d.cmd(0, 0x80);
        d.send_column(0, 0);
        d.send_row(0, chip.row_of(2, 0));
        d.write_sectors(0, pattern(2048, 1), words_for(4, 0), 4);
        d.cmd(0, 0x11);
        d.wait_ready();
        d.cmd(0, 0x81);
        d.send_column(0, 0);
        d.send_row(0, chip.row_of(3, 0));
        d.write_sectors(0, pattern(2048, 2), words_for(4, 0), 4);
        d.cmd(0, 0x15);
        const uint64_t program_start = s.clock().now_ns;
        d.wait_ready(); // tCBSY of chip 0 only
        d.deselect();
        d.program_page(0, chip.row_of(2, 1), pattern(2048, 3), words_for(4, 0));
        // The cut: in the middle of the two-plane program, early in the erase.
        const uint64_t cut = program_start + p.timings.program_ns / 2;
        if (erase_cut_stage(double(cut - erase_start) / p.timings.erase_ns) != CutStage::early)
            ::_exit(3);
        s.faults().power_cut_at_time(cut);
        d.wait_ready();
    });
    auto s = boot();
    EXPECT_TRUE(read_back(*s, {0, 2, 0}, nullptr).uncorrectable) << "plane 0";
    EXPECT_TRUE(read_back(*s, {0, 3, 0}, nullptr).uncorrectable) << "plane 1";
    EXPECT_TRUE(read_back(*s, {0, 2, 1}, nullptr).erased) << "the page behind the cache program";
    for (uint32_t page = 0; page < 4; ++page)
        EXPECT_TRUE(read_back(*s, {1, erased_block, page}, nullptr).uncorrectable)
            << "the erase on chip 1, page " << page;
}

// A program confirmed while the array still programs the page before it (a cache program) waits
// for the array: a power cut at its confirm finds it not begun. It reads erased, and the page
// before it is what the cut left of a program in flight; never the later page programmed with
// the earlier one still erased (MLC pages program in order).
TEST_F(CutImage, ACutAtAConfirmThatWaitsForTheArrayLeavesThatPageErased)
{
    const char* profile = "micron-mt29f4g08-dc-small";
    ASSERT_TRUE(NandSystem::create(path, profile));
    cut_in_child([&](NandSystem& s, NandcDriver& d) {
        NandChip& chip = s.chip(0);
        d.select(0);
        d.cmd(0, 0x80);
        d.send_column(0, 0);
        d.send_row(0, chip.row_of(2, 0));
        d.write_sectors(0, pattern(2048, 1), words_for(4, 0), 4);
        d.cmd(0, 0x15);
        d.wait_ready(); // tCBSY: the array goes on with page 0
        d.deselect();
        s.faults().power_loss_at(PowerLossOn::program, 1);
        d.program_page(0, chip.row_of(2, 1), pattern(2048, 3), words_for(4, 0));
        d.wait_ready();
    });
    auto s = boot();
    EXPECT_TRUE(read_back(*s, {0, 2, 1}, nullptr).erased) << "the page behind the cache program";
}

TEST_F(CutImage, AnEarlyCutPageDecaysAtTheSecondBootAfterTheCut)
{
    ASSERT_TRUE(NandSystem::create(path, kSlc));
    const NandPageAddress page{0, 6, 0};
    cut_in_child([&](NandSystem& s, NandcDriver& d) {
        s.faults().schedule_power_cut({PowerLossOn::program, 1, 0.1});
        d.program_page(
            0, s.chip(0).row_of(page.block, page.page), pattern(2048, 4), words_for(4, 0));
        d.wait_ready();
    });
    EXPECT_TRUE(read_back(*boot(), page, nullptr).erased) << "the recovery boot";
    EXPECT_TRUE(read_back(*boot(), page, nullptr).uncorrectable) << "the boot after it";
}

TEST_F(CutImage, ACutReplaysFromItsSeed)
{
    auto run = [&](uint64_t seed) {
        EXPECT_TRUE(NandSystem::create(path, kSlc));
        cut_in_child(
            [&](NandSystem& s, NandcDriver& d) {
                // The third program, at a point of its busy time drawn from the seed.
                s.faults().schedule_power_cut({PowerLossOn::program, 3});
                for (uint32_t page = 0; page < 8; ++page) {
                    d.program_page(
                        0, s.chip(0).row_of(5, page), pattern(2048, page), words_for(4, 0));
                    d.wait_ready();
                }
            },
            seed);
        std::ifstream f(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(f), {});
    };
    const std::vector<char> first = run(7);
    EXPECT_EQ(run(7), first);
    EXPECT_NE(run(8), first);
}

} // namespace
} // namespace cx::hw::test
