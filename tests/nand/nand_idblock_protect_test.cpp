// System-area protection switches and checks on a started flash: the last protected PSN, the
// whole flash while no system area is known, the switch-off value, and the end of the system
// area as FlashRsvdBlkChk sees it.
#include <gtest/gtest.h>

#include <cstdint>

#include "board.h"
#include "common/register_windows.h"
#include "loader_geometry.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_init.h"
#include "nand/nand_api.h"
#include "nand/read_retry.h"
#include "nand/sys_protect.h"

namespace cxtest {
namespace {

class NandSysProtect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(boot.FormatAndStart({"samsung-k9f2g08-da-small"}));
        ASSERT_GT(gFlashInfo.sysInfo.rsvdBlkNum, 2u);
        last = gFlashInfo.sysInfo.sysProtAddr;
        ASSERT_EQ(last, gFlashInfo.secPerBlock * gFlashInfo.sysInfo.rsvdBlkNum - 1);
    }
    Board boot;
    u32 last = 0;
};

TEST_F(NandSysProtect, ProtectsUpToTheLastSectorOfTheSystemArea)
{
    for (u32 psn : {0u, 1u, last - 1, last})
        EXPECT_EQ(FlashSysProtChk(psn), 1) << psn;
    for (u32 psn : {last + 1, gFlashInfo.totalSec - 1, 0xFFFFFFFFu})
        EXPECT_EQ(FlashSysProtChk(psn), 0) << psn;
}

TEST_F(NandSysProtect, TheSwitchOffValueAloneSwitchesItOff)
{
    FlashSysProtSet(FLASH_SYS_PROT_OFF);
    EXPECT_EQ(gFlashInfo.sysInfo.sysProtOff, FLASH_SYS_PROT_OFF);
    for (u32 psn : {0u, last, last + 1})
        EXPECT_EQ(FlashSysProtChk(psn), 0) << psn;
    for (u32 on : {0u, 1u, FLASH_SYS_PROT_OFF + 1, 0xFFFFFFFFu}) {
        FlashSysProtSet(on);
        EXPECT_EQ(FlashSysProtChk(last), 1) << "value " << on;
        EXPECT_EQ(FlashSysProtChk(last + 1), 0) << "value " << on;
    }
}

TEST_F(NandSysProtect, WithoutAKnownSystemAreaEverySectorIsProtected)
{
    for (u16 rsvd : {0, 1, 2}) {
        gFlashInfo.sysInfo.rsvdBlkNum = rsvd;
        for (u32 psn : {0u, last + 1, gFlashInfo.totalSec - 1})
            EXPECT_EQ(FlashSysProtChk(psn), 1) << "rsvd " << rsvd << " psn " << psn;
    }
    FlashSysProtSet(FLASH_SYS_PROT_OFF);
    EXPECT_EQ(FlashSysProtChk(0), 0);
    gFlashInfo.sysInfo.rsvdBlkNum = 3;
    FlashSysProtSet(0);
    EXPECT_EQ(FlashSysProtChk(last + 1), 0);
}

TEST_F(NandSysProtect, TheSystemAreaEndsAfterItsLogicalBlocks)
{
    u32 end = gFlashInfo.sysInfo.rsvdBlkNum * gFlashInfo.blkInterleave * gFlashInfo.secPerBlock;
    EXPECT_EQ(FlashRsvdBlkChk(0), 0);
    EXPECT_EQ(FlashRsvdBlkChk(end - 1), 0);
    EXPECT_EQ(FlashRsvdBlkChk(end), 1);
    EXPECT_EQ(FlashRsvdBlkChk(0xFFFFFFFFu), 1);
}

TEST_F(NandSysProtect, AHugeSystemAreaDoesNotWrapIntoASmallOne)
{
    // 0xFFFF blocks of 2 x 0x10000 sectors reach past 32-bit sector numbers: every PSN is inside.
    gFlashInfo.sysInfo.rsvdBlkNum = 0xFFFF;
    gFlashInfo.blkInterleave = 2;
    gFlashInfo.secPerBlock = 0x10000;
    for (u32 psn : {0u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(FlashRsvdBlkChk(psn), 0) << psn;
}

} // namespace
} // namespace cxtest
