// The platform and OS adaptation of the eMMC backend: pin multiplexing, module resets, the eMMC
// mode bits, card power, and the event bookkeeping, checked on the register files of the board.
#include <gtest/gtest.h>

#include <map>

#include "emmc/sdoam.h"
#include "emmc/sdpam.h"
#include "emmc_board.h"
#include "kernel_control.h"

namespace emmctest {
namespace {

// Runs the pin, reset, mode, power and event routines on modelled registers and compares whole
// words, so a disturbed neighbouring bit fails a test just as a missing one does. A test presets
// the words, makes the call and reads them back. Write counts reveal what a final value hides, and
// the platform clock reveals delays. The pin routine is driven by a table of cases, and this list
// names the words checked after each of them.
constexpr u32 kPinWords[] = {0x54, 0x58, 0x60, 0x64};

struct PinCase {
    u32 id;
    u32 widthCode;
    u32 result;
    // Words after the call, from all-ones and from all-zeros; words not listed keep their value.
    std::map<u32, u32> fromOnes;
    // Two starting states are needed because all-ones exposes the bits a call clears and all-zeros
    // those it sets. For controller 1, width code 1, 0xFFFF405F and 0x00004050 together show bits
    // 4..15 rewritten to 0x405 and the rest kept.
    std::map<u32, u32> fromZeros;
};

const PinCase kPinCases[] = {
    {0, 1, 1, {{0x54, 0x0015FFFF}, {0x58, 0xFFFFFFF0}}, {{0x54, 0x00150000}, {0x58, 0}}},
    {0, 2, 1, {{0x54, 0x0555FFFF}, {0x58, 0xFFFFFFF0}}, {{0x54, 0x05550000}, {0x58, 0}}},
    {0, 3, 1, {{0x54, 0x5555FFFF}, {0x58, 0xFFFFFFF0}}, {{0x54, 0x55550000}, {0x58, 0x50000000}}},
    {1, 1, 1, {{0x54, 0xFFFF405F}}, {{0x54, 0x00004050}}},
    {1, 2, 1, {{0x60, 0xF555FFFF}}, {{0x60, 0x05550000}}},
    {2, 1, 1, {{0x60, 0x0015FFFF}, {0x64, 0xFFFFFFF0}}, {{0x60, 0x00150000}, {0x64, 0}}},
    {2, 2, 1, {{0x60, 0xF555FFFF}, {0x64, 0xFFFFFFF0}}, {{0x60, 0x05550000}, {0x64, 0}}},
    {2, 3, 1, {{0x60, 0x5555FFFF}, {0x64, 0xFFFFFFF5}}, {{0x60, 0x55550000}, {0x64, 5}}},
    // Controller 1 has no 8-bit wiring; width codes outside 1..3 select nothing.
    {1, 3, 0, {}, {}},
    {2, 4, 0, {}, {}},
    {2, 0, 0, {}, {}},
    {0, 4, 0, {}, {}},
};

class EmmcPlatformTest : public ::testing::Test {
protected:
    // Declared before the two references, which bind to register files inside it; members are
    // initialised in declaration order.
    EmmcBoard board{cx::hw::emmc_identity(0x10000)};
    cx::hw::RegisterFile& grf = board.sys().grf();
    cx::hw::RegisterFile& cru = board.sys().cru();
};

TEST_F(EmmcPlatformTest, PinRoutinesWriteTheirWordsAndKeepTheOtherBits)
{
    for (const PinCase& c : kPinCases) {
        for (u32 preset : {0xFFFFFFFFu, 0u}) {
            for (u32 w : kPinWords)
                grf.set_value(w, preset);
            uint64_t writesBefore = grf.writes();
            const auto& expected = preset != 0 ? c.fromOnes : c.fromZeros;
            SCOPED_TRACE(testing::Message() << "controller " << c.id << " width " << c.widthCode
                                            << " preset 0x" << std::hex << preset);
            EXPECT_EQ(SDPAM_IOMUX_SetSDPort(c.id, c.widthCode), c.result);
            for (u32 w : kPinWords) {
                auto it = expected.find(w);
                EXPECT_EQ(grf.value(w), it != expected.end() ? it->second : preset)
                    << "word 0x" << std::hex << w;
            }
            // Equal values alone would not rule out a write that stored the old contents again, so
            // a refused combination must also leave the write count unchanged.
            if (c.result == 0) {
                EXPECT_EQ(grf.writes(), writesBefore);
            }
        }
    }
}

TEST_F(EmmcPlatformTest, ModuleResetBitsSpreadOverConsecutiveWords)
{
    cru.set_value(0x6C, 0x100);
    cru.set_value(0x70, 0x1);
    // Module 45 is 32 + 13, so it falls in the second word, 0x70, at bit 13: 0x1 becomes 0x2001.
    // Module 3 stays in the first word, 0x6C, at bit 3: 0x100 becomes 0x108.
    SCURstModule(45);
    EXPECT_EQ(cru.value(0x70), 0x2001u);
    SCURstModule(3);
    EXPECT_EQ(cru.value(0x6C), 0x108u);
    SCUUnrstModule(45);
    EXPECT_EQ(cru.value(0x70), 0x1u);
    EXPECT_EQ(cru.value(0x6C), 0x108u);
}

TEST_F(EmmcPlatformTest, ControllerResetPulseLeavesTheResetBitClear)
{
    cru.set_value(0x70, 0x1);
    uint64_t writesBefore = cru.writes();
    SDPAM_SDCReset(2);
    // The value equals the preset, which a call that did nothing would also give; the write count
    // below is what proves the pulse.
    EXPECT_EQ(cru.value(0x70), 0x1u);
    EXPECT_EQ(cru.writes(), writesBefore + 2); // set, then clear
}

TEST_F(EmmcPlatformTest, EmmcModeBitsAreTheOnlyBitsChanged)
{
    grf.set_value(0xBC, 0xF0F0F0F0);
    EXPECT_EQ(eMMC_changemode(1), 1u);
    // Mode 1 sets bits 8 and 9, turning the second-lowest byte from 0xF0 into 0xF3; mode 0 clears
    // both again.
    EXPECT_EQ(grf.value(0xBC), 0xF0F0F3F0u);
    EXPECT_EQ(eMMC_changemode(0), 0u);
    EXPECT_EQ(grf.value(0xBC), 0xF0F0F0F0u);
}

TEST_F(EmmcPlatformTest, PowerCycleDrivesBusLinesLowAndEndsPowered)
{
    cx::hw::RegisterFile& gpio1 = board.sys().gpio1();
    cx::hw::RegisterFile& gpio3 = board.sys().gpio3();
    grf.set_value(0x50, 0xFFFFFFFF);
    // The upper half 0x5555 here and the low 5 of word 0x64 are what the pin table expects for
    // controller 2 at width code 3, so the cycle starts from pins switched to the 8-bit bus.
    grf.set_value(0x60, 0x5555ABCD);
    grf.set_value(0x64, 0x12345675);
    // Data words start all ones and the words at 0x04 all zeros, so a line driven low shows as a
    // cleared bit in the first and a set bit in the second.
    gpio1.set_value(0x00, 0xFFFFFFFF);
    gpio1.set_value(0x04, 0);
    gpio3.set_value(0x00, 0xFFFFFFFF);
    gpio3.set_value(0x04, 0);
    uint64_t start = cx::kernel::platform_now_ns();
    EMMC_PowerON(1);
    EXPECT_GE(cx::kernel::platform_now_ns() - start, 500'000'000u);
    EXPECT_EQ(grf.value(0x50), 0xFFFFF3FFu);   // the power line is a GPIO
    EXPECT_EQ(gpio1.value(0x00), 0xFFFFFFDFu); // line 5 low: powered
    EXPECT_EQ(gpio1.value(0x04), 0x20u);
    EXPECT_EQ(grf.value(0x60), 0x0000ABCDu); // eMMC pins back to GPIO
    EXPECT_EQ(grf.value(0x64), 0x12345670u);
    EXPECT_EQ(gpio3.value(0x00), 0xFFFC00FFu); // lines 8..17 driven low
    EXPECT_EQ(gpio3.value(0x04), 0x0003FF00u);
}

TEST_F(EmmcPlatformTest, PowerOnWithoutCycleTouchesOnlyThePowerLine)
{
    cx::hw::RegisterFile& gpio3 = board.sys().gpio3();
    grf.set_value(0x60, 0x5555ABCD);
    gpio3.set_value(0x00, 0xFFFFFFFF);
    board.sys().gpio1().set_value(0x00, 0xFFFFFFFF);
    EMMC_PowerON(0);
    EXPECT_EQ(board.sys().gpio1().value(0x00), 0xFFFFFFDFu);
    EXPECT_EQ(grf.value(0x60), 0x5555ABCDu);
    EXPECT_EQ(gpio3.value(0x00), 0xFFFFFFFFu);
}

TEST_F(EmmcPlatformTest, ThirdEventCreationReusesTheFirstEntry)
{
    void* a = SDOAM_CreateEvent("SDC0");
    void* b = SDOAM_CreateEvent("SDC1");
    void* c = SDOAM_CreateEvent("SDC2");
    EXPECT_EQ(a, &gSDOAMEventTbl[0].value);
    EXPECT_EQ(b, &gSDOAMEventTbl[1].value);
    // The table wraps after two entries, so the first and third callers now hold the same pointer
    // and the entry carries the newer name.
    EXPECT_EQ(c, &gSDOAMEventTbl[0].value);
    EXPECT_STREQ(gSDOAMEventTbl[0].name, "SDC2");
    EXPECT_FALSE(completion_done(&cx41_emmc_xfer_done));
}

TEST_F(EmmcPlatformTest, EventWaitGivesUpWhenNoEventComes)
{
    SDOAM_CreateEvent("SDC2");
    SDOAM_SetEvent(nullptr, 0);
    // The first wait consumes the event set above and returns 1; the second finds none left and
    // returns 0. Both sides pass a null handle, so the signal does not depend on one.
    EXPECT_EQ(SDOAM_GetEvent(nullptr, 0), 1u);
    EXPECT_EQ(SDOAM_GetEvent(nullptr, 0), 0u);
}

} // namespace
} // namespace emmctest
