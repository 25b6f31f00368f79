// The controller's timing register and the bus clock: the worked examples of the timing rule on
// each generation, the clocks that are ignored, and the AHB clock computed from the
// clock-and-reset unit's registers.
#include <gtest/gtest.h>

#include "board.h"
#include "common/register_windows.h"
#include "kernel_control.h"
#include "nand/flash_info.h"
#include "nand/nandc.h"

using namespace cxtest;

namespace {

struct TimingCase {
    unsigned generation;
    uint32_t khz;
    uint8_t accessTime;
    uint32_t expected; // NANDC_TIMING, or 0xFFFFFFFF: left unchanged
    const char* text;  // the printed line, or null when nothing is printed
};

class TimingRegister : public ::testing::TestWithParam<TimingCase> { };

TEST_P(TimingRegister, ProgramsTheFieldsFromTheAccessTime)
{
    const TimingCase& c = GetParam();
    Board board({"samsung-k9f1g08-f1-small", c.generation});
    ASSERT_TRUE(board.ok()) << board.error();
    NandcWrite(NANDC_TIMING, 0x3F3F);
    const uint32_t before = NandcRead(NANDC_TIMING);
    gFlashInfo.accessTime = c.accessTime;
    cx::kernel::clear_log();
    FlashTimingCfg(c.khz);
    if (c.expected == 0xFFFFFFFFu) {
        EXPECT_EQ(NandcRead(NANDC_TIMING), before);
        EXPECT_TRUE(cx::kernel::log_lines().empty());
    } else {
        EXPECT_EQ(NandcRead(NANDC_TIMING), c.expected);
        EXPECT_TRUE(cx::kernel::log_contains(c.text)) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, TimingRegister,
    ::testing::Values(TimingCase{2, 150000, 50, 0x1082, "ATime: 50 ns AHB: 150 timming: 1082"},
        TimingCase{3, 210000, 50, 0x10E3, "ATime: 50 ns AHB: 210 timming: 10e3"},
        TimingCase{4, 210000, 50, 0x10E3, "ATime: 50 ns AHB: 210 timming: 10e3"},
        // 100 MHz, 20 ns on generation 3: t = 100, k = 2, w = 3, F2 = 2, F1 = 1.
        TimingCase{3, 100000, 20, 0x1041, "ATime: 20 ns AHB: 100 timming: 1041"},
        // 60 ns at 150 MHz on generation 2: t = 66, k = 10, w = 7, F2 = 6, F1 = 1 -> 2.
        TimingCase{2, 150000, 60, 0x10C2, "ATime: 60 ns AHB: 150 timming: 10c2"},
        TimingCase{2, 999, 50, 0xFFFFFFFFu, nullptr},
        TimingCase{4, 500000, 50, 0xFFFFFFFFu, nullptr},
        TimingCase{3, 0, 50, 0xFFFFFFFFu, nullptr}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct ClockCase {
    uint32_t select; // CRU 0x14
    uint32_t pllOffset;
    uint32_t pll;
    uint32_t mhz;
};

// PLL word from NF, NR and the NO shift.
constexpr uint32_t Pll(uint32_t nf, uint32_t nr, uint32_t noShift)
{
    return ((nf - 1) << 3) | ((nr - 1) << 10) | (noShift << 1);
}
// Clock select word from the source, the bus divider and the post-divider shift.
constexpr uint32_t Select(uint32_t source, uint32_t div, uint32_t postShift)
{
    return (source << 12) | ((div - 1) << 14) | (postShift << 21);
}

class AhbClock : public ::testing::TestWithParam<ClockCase> { };

TEST_P(AhbClock, ComputedFromTheSelectedPll)
{
    const ClockCase& c = GetParam();
    Board board({"samsung-k9f1g08-f1-small", 4});
    ASSERT_TRUE(board.ok()) << board.error();
    volatile u8 __iomem* cru = static_cast<volatile u8 __iomem*>(CX41_CRU_REG_BASE);
    for (uint32_t off : {0x00u, 0x04u, 0x08u, 0x0Cu})
        writel(Pll(1, 1, 0), cru + off); // 24 MHz on the PLLs not selected
    writel(c.pll, cru + c.pllOffset);
    writel(c.select, cru + 0x14);
    EXPECT_EQ(GetAHBCLK(), c.mhz);
}

INSTANTIATE_TEST_SUITE_P(Sources, AhbClock,
    ::testing::Values(
        // 24 x 50 / (1 x 2) = 600 MHz, / (3 x 2) = 100.
        ClockCase{Select(0, 3, 1), 0x0C, Pll(50, 1, 1), 100},
        // Source 1 doubles: 24 x 2 x 25 / (1 x 1) = 1200, / (4 x 1) = 300.
        ClockCase{Select(1, 4, 0), 0x00, Pll(25, 1, 0), 300},
        // 24 x 99 / (2 x 4) = 297 (integer), / (1 x 1).
        ClockCase{Select(2, 1, 0), 0x04, Pll(99, 2, 2), 297},
        // 24 x 128 / (3 x 8) = 128, / (2 x 8) = 8.
        ClockCase{Select(3, 2, 3), 0x08, Pll(128, 3, 3), 8}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(AhbClockUnmapped, ZeroWithoutTheClockUnit)
{
    void __iomem* saved = CX41_CRU_REG_BASE;
    CX41_CRU_REG_BASE = nullptr;
    EXPECT_EQ(GetAHBCLK(), 0u);
    CX41_CRU_REG_BASE = saved;
}

} // namespace
