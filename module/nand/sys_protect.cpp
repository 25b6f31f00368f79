// System-area protection switches and checks.
//
// The first rsvdBlkNum logical blocks of the flash belong to the boot loader (its code, the ID
// block, its parameters). While protection is on, the page operations refuse to program or erase
// any PSN up to sysProtAddr; with fewer than three reserved blocks the layer does not know where
// the loader's area ends and protects the whole flash. The FTL switches protection off (the
// constant FLASH_SYS_PROT_OFF) around its own, deliberate writes to that area and on again after.
#include "nand/sys_protect.h"

void FlashSysProtSet(u32 value) { gFlashInfo.sysInfo.sysProtOff = value; }

s32 FlashSysProtChk(u32 psn)
{
    if (gFlashInfo.sysInfo.sysProtOff == FLASH_SYS_PROT_OFF)
        return 0;
    if (gFlashInfo.sysInfo.rsvdBlkNum <= 2)
        return 1;
    return psn <= gFlashInfo.sysInfo.sysProtAddr ? 1 : 0;
}

s32 FlashRsvdBlkChk(u32 psn)
{
    // 64-bit product: the three factors come from the flash and must not wrap into a small area.
    u64 areaEnd
        = (u64)gFlashInfo.sysInfo.rsvdBlkNum * gFlashInfo.blkInterleave * gFlashInfo.secPerBlock;
    return (u64)psn >= areaEnd ? 1 : 0;
}
