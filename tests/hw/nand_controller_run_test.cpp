// Word runs through the controller's buffer memory (memcpy_toio / memcpy_fromio): the same data,
// the same register accesses and the same device time as the words one at a time, a run the
// buffer cannot take whole declined untouched, and a power cut still landing inside a run.
#include <gtest/gtest.h>

#include <numeric>

#include "nand_faults.h"
#include "nandc_driver.h"

namespace cx::hw::test {
namespace {

struct System {
    std::string path = temp_image_path("run");
    std::unique_ptr<NandSystem> system;
    explicit System(unsigned generation)
    {
        NandBoardConfig board;
        board.controller_generation = generation;
        auto r = NandSystem::create(path, "samsung-k9f1g08-f1-small", board);
        EXPECT_TRUE(r) << r.error;
        system = std::move(r.system);
    }
    ~System()
    {
        system.reset();
        std::filesystem::remove(path);
    }
    NandController& nandc() { return system->controller(); }
    uint64_t now() { return system->clock().now_ns; }
    uint64_t accesses() { return system->counters().ops.register_accesses; }
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), seed);
    return v;
}

class ControllerRuns : public ::testing::TestWithParam<unsigned> { };

// Slot 1 whole, and the spare area's first 16 bytes, written and read back: by runs on one
// controller, word by word on another.
TEST_P(ControllerRuns, ARunCountsAndTimesAsItsWordsOneByOne)
{
    System runs(GetParam()), words(GetParam());
    const uint32_t slot = runs.nandc().data_slot(1);
    const uint32_t spare = GetParam() == 2 ? 0x1200 : 0x200;
    const std::vector<uint8_t> data = Bytes(512, 7), extra = Bytes(16, 90);

    ASSERT_TRUE(runs.nandc().io_write_run(slot, data.data(), 512));
    ASSERT_TRUE(runs.nandc().io_write_run(spare, extra.data(), 16));
    std::vector<uint8_t> back(512), back_spare(16);
    ASSERT_TRUE(runs.nandc().io_read_run(slot, back.data(), 512));
    ASSERT_TRUE(runs.nandc().io_read_run(spare, back_spare.data(), 16));
    EXPECT_EQ(back, data);
    EXPECT_EQ(back_spare, extra);

    auto word_at = [](const std::vector<uint8_t>& v, size_t i) {
        return uint32_t(v[i]) | uint32_t(v[i + 1]) << 8 | uint32_t(v[i + 2]) << 16
            | uint32_t(v[i + 3]) << 24;
    };
    for (uint32_t i = 0; i < 512; i += 4)
        words.nandc().io_write(slot + i, word_at(data, i), 4);
    for (uint32_t i = 0; i < 16; i += 4)
        words.nandc().io_write(spare + i, word_at(extra, i), 4);
    for (uint32_t i = 0; i < 512; i += 4)
        EXPECT_EQ(words.nandc().io_read(slot + i, 4), word_at(data, i));
    for (uint32_t i = 0; i < 16; i += 4)
        EXPECT_EQ(words.nandc().io_read(spare + i, 4), word_at(extra, i));

    EXPECT_EQ(runs.now(), words.now());
    EXPECT_EQ(runs.accesses(), words.accesses());
    EXPECT_EQ(runs.accesses(), 2u * (128 + 4));
}

// Runs that leave the buffer memory, start off a word, or name registers are declined with
// nothing counted, timed or changed: the caller's word-by-word accesses then meet the controller's
// own checks.
TEST_P(ControllerRuns, ARunTheBufferCannotTakeWholeIsDeclined)
{
    System s(GetParam());
    const uint32_t last_slot = s.nandc().data_slot(3);
    const std::vector<uint8_t> data = Bytes(512, 1);
    struct Case {
        uint32_t offset, bytes;
    };
    const Case cases[] = {
        {last_slot + 4, 512}, // past the last slot
        {last_slot + 2, 8},   // off a word
        {0x000, 8},           // NANDC_CTRL and NANDC_TIMING
        {s.nandc().chip_window(0), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const uint64_t t = s.now(), n = s.accesses();
        std::vector<uint8_t> out(c.bytes, 0x5A);
        EXPECT_FALSE(s.nandc().io_write_run(c.offset, data.data(), c.bytes));
        EXPECT_FALSE(s.nandc().io_read_run(c.offset, out.data(), c.bytes));
        EXPECT_EQ(out, std::vector<uint8_t>(c.bytes, 0x5A));
        EXPECT_EQ(s.now(), t);
        EXPECT_EQ(s.accesses(), n);
    }
}

// A cut set for a device time that a run's accesses pass still ends the process there.
TEST_P(ControllerRuns, APowerCutLandsInsideARun)
{
    System s(GetParam());
    const uint32_t slot = s.nandc().data_slot(0);
    const std::vector<uint8_t> data = Bytes(512, 3);
    const uint64_t start = s.now();
    s.system->faults().power_cut_at_time(start + 1);
    const int code = run_until_power_cut([&] { s.nandc().io_write_run(slot, data.data(), 512); });
    EXPECT_EQ(code, kPowerLossExitCode);
}

INSTANTIATE_TEST_SUITE_P(Generations, ControllerRuns, ::testing::Values(2u, 3u, 4u),
    [](const auto& info) { return "gen" + std::to_string(info.param); });

} // namespace
} // namespace cx::hw::test
