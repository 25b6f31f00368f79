// The eMMC start-up and shut-down: identification with its retries, the capacity, the ID data
// from boot partition 1, the failures of the platform steps, and the registers left for the boot
// ROM.
#include <gtest/gtest.h>

#include <cstring>

#include "cx41_dma.h"
#include "dma_bus.h"
#include "emmc/emmc.h"
#include "emmc/sdc.h"
#include "emmc/sdc_regs.h"
#include "emmc_board.h"
#include "iomem_bus.h"
#include "kernel_control.h"
#include "nand/flash_init.h"

namespace emmctest {
namespace {

using cx::hw::CardArea;

// Runs eMMC start-up and shut-down on a modelled board and checks the driver's globals, the
// registers, the log and the card afterwards. The successful path places ID data in boot partition
// 1 before Start, because start-up copies it to gIdDataBuf, and then expects the card to be back
// on its user area. The failure tests break one platform step before calling Init, whose error
// code they compare. The shut-down test needs a completed Start first.
TEST(EmmcStartupTest, BootsAnEmmcAndCopiesTheIdDataOfBootPartitionOne)
{
    EmmcBoard board(cx::hw::emmc_identity(0x40000, 2));
    std::vector<uint8_t> id = SectorPattern(0, 4, 7);
    ASSERT_TRUE(board.sys().image().write(CardArea::boot1, 0, id));
    board.Start();
    EXPECT_EQ(UserCapSize, 0x40000u);
    EXPECT_EQ(EmmcGetCapacity(), 0x40000u);
    EXPECT_EQ(board.record().bootSize, 512u);
    EXPECT_EQ(gSDMDriver[2].open, 1);
    EXPECT_EQ(0, memcmp(gIdDataBuf, id.data(), id.size()));
    EXPECT_EQ(board.card().access_area(), CardArea::user);
    EXPECT_TRUE(cx::kernel::log_contains("EmmcBus_khz = 48000"));
    EXPECT_EQ(cx::kernel::log_count("retry : "), 0u);
}

} // namespace
} // namespace emmctest

namespace emmctest {
namespace {

TEST(EmmcStartupTest, MissingClockFailsBeforeAnythingIsTouched)
{
    EmmcBoard board(cx::hw::emmc_identity(0x40000));
    cx::kernel::set_clock_missing("emmc", true);
    EXPECT_EQ(board.Init(), -ENODEV);
    EXPECT_EQ(eMMInfo.regs, nullptr);
    // Besides the error code, the order matters: the clock is looked up before the first register
    // access and before the DMA channel is requested.
    EXPECT_EQ(board.host().counters().register_accesses, 0u);
    EXPECT_FALSE(cx::kernel::dma_channel_state(EMMC_DMA_CHANNEL).requested);
}

TEST(EmmcStartupTest, UnmappableWindowFails)
{
    EmmcBoard board(cx::hw::emmc_identity(0x40000));
    // Removing the device at the controller's physical address makes the mapping step fail.
    cx::kernel::detach_io_device(EMMC_REG_PHYS);
    EXPECT_EQ(board.Init(), -ENOMEM);
}

TEST(EmmcStartupTest, DmaChannelInUseFailsWithTheServiceResult)
{
    EmmcBoard board(cx::hw::emmc_identity(0x40000));
    cx41_dma_client other = {"other"};
    ASSERT_EQ(cx41_dma_request(EMMC_DMA_CHANNEL, &other, nullptr), 0);
    const int emmc = cx::kernel::clock_enable_count("emmc");
    EXPECT_EQ(board.Init(), -EBUSY);
    EXPECT_EQ(eMMInfo.dmaAvail & 1u, 0u);
    // The channel stays the other client's; the clocks are given back.
    EXPECT_EQ(cx41_dma_free(EMMC_DMA_CHANNEL, &other), 0);
    EXPECT_EQ(cx::kernel::clock_enable_count("emmc"), emmc);
    EXPECT_EQ(board.Sent(0), 0u); // no identification without DMA
}

// A start-up that fails once it has the clocks (and the DMA channel) gives them back: the storage
// serves nothing, and another driver may take them.
struct FailedStartUp {
    const char* name;
    void (*fault)(EmmcBoard& board);
    s32 result;
};

void PrintTo(const FailedStartUp& c, std::ostream* os) { *os << c.name; }

class EmmcFailedStartUp : public ::testing::TestWithParam<FailedStartUp> { };

TEST_P(EmmcFailedStartUp, GivesBackItsDmaChannelAndClocks)
{
    EmmcBoard board(cx::hw::emmc_identity(0x40000));
    GetParam().fault(board);
    const int emmc = cx::kernel::clock_enable_count("emmc");
    const int hclk = cx::kernel::clock_enable_count("hclk_emmc");
    EXPECT_EQ(board.Init(), GetParam().result);
    EXPECT_EQ(cx::kernel::clock_enable_count("emmc"), emmc);
    EXPECT_EQ(cx::kernel::clock_enable_count("hclk_emmc"), hclk);
    EXPECT_FALSE(cx::kernel::dma_channel_state(EMMC_DMA_CHANNEL).requested);
    // The channel can be had again.
    cx41_dma_client other = {"other"};
    EXPECT_EQ(cx41_dma_request(EMMC_DMA_CHANNEL, &other, nullptr), 0);
}

const FailedStartUp kFailedStartUps[] = {
    {"NoCard", [](EmmcBoard& b) { b.sys().remove_card(); }, -1},
    {"UnmappableWindow", [](EmmcBoard&) { cx::kernel::detach_io_device(EMMC_REG_PHYS); }, -ENOMEM},
};

INSTANTIATE_TEST_SUITE_P(Cases, EmmcFailedStartUp, ::testing::ValuesIn(kFailedStartUps),
    [](const ::testing::TestParamInfo<FailedStartUp>& info) {
        return std::string(info.param.name);
    });

TEST(EmmcStartupTest, ShutDownLeavesBootRomValuesAndPowersTheCardAgain)
{
    EmmcBoard board(cx::hw::emmc_identity(0x40000));
    board.Start();
    // Preset after Start, so that the value checked below results from the shut-down alone.
    board.sys().cru().set_value(0x30, 0xFFFFFFFF);
    uint64_t start = cx::kernel::platform_now_ns();
    EXPECT_EQ(Emmc_Deinit(), 0);
    EXPECT_GE(cx::kernel::platform_now_ns() - start, 500'000'000u);
    EXPECT_TRUE(cx::kernel::log_contains("Emmc_Deinit"));
    EXPECT_EQ(board.HostReg(SDMMC_CTYPE), 0u);
    EXPECT_EQ(board.HostReg(SDMMC_BLKSIZ), 512u);
    EXPECT_EQ(board.HostReg(SDMMC_BYTCNT), 512u);
    EXPECT_EQ(board.HostReg(SDMMC_INTMASK), 0u);
    // Bits 0, 1, 21 and 23 are cleared and the others kept, which the all-ones preset makes
    // visible.
    EXPECT_EQ(board.sys().cru().value(0x30), 0xFF5FFFFCu);
    EXPECT_EQ(board.sys().gpio1().value(0x00) & 0x20u, 0u); // power line low: powered
}

} // namespace
} // namespace emmctest
