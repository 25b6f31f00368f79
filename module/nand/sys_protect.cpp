// System-area sizes and protection checks (see sys_protect.h).
//
// While protection is on, the page operations refuse to program or erase any PSN up to
// sysProtAddr; with fewer than three reserved blocks the layer does not know where the loader's
// area ends and protects the whole flash. The FTL switches protection off (the constant
// FLASH_SYS_PROT_OFF) around its own, deliberate writes to that area and on again after.
#include "nand/sys_protect.h"

// 64-bit products: the factors come from the flash and must not wrap into a small area.
u64 FlashSysAreaSec(void)
{
    return (u64)gFlashInfo.sysInfo.rsvdBlkNum * gFlashInfo.blkInterleave * gFlashInfo.secPerBlock;
}

u64 FlashLoaderAreaSec(void) { return (u64)gFlashInfo.sysInfo.rsvdBlkNum * gFlashInfo.secPerBlock; }

void FlashSysProtSet(u32 value) { gFlashInfo.sysInfo.sysProtOff = value; }

s32 FlashSysProtChk(u32 psn)
{
    if (gFlashInfo.sysInfo.sysProtOff == FLASH_SYS_PROT_OFF)
        return 0;
    if (gFlashInfo.sysInfo.rsvdBlkNum <= 2)
        return 1;
    return psn <= gFlashInfo.sysInfo.sysProtAddr ? 1 : 0;
}

s32 FlashRsvdBlkChk(u32 psn) { return (u64)psn >= FlashSysAreaSec() ? 1 : 0; }
