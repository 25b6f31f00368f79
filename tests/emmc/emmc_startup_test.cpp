// The eMMC start-up and shut-down: identification with its retries, the capacity, the ID data
// from boot partition 1, the failures of the platform steps, and the registers left for the boot
// ROM.
#include <gtest/gtest.h>

#include <cstring>

#include "dma_bus.h"
#include "emmc/emmc.h"
#include "emmc/sdc_regs.h"
#include "emmc_board.h"
#include "kernel_control.h"
#include "nand/flash_init.h"

namespace emmctest {
namespace {

using cx::hw::CardArea;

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
