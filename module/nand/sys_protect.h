// System-area protection: the two checks on a PSN. The switch the FTL uses around its own writes
// to the loader's area, FlashSysProtSet, and its switch-off value FLASH_SYS_PROT_OFF are in
// nand_api.h.
// Protection is on from FlashInit
// (sysProtOff = 0, sysProtAddr = the last sector of the loader's area).
#pragma once

#include "kapi.h"
#include "nand/nand_api.h"

// 1 when a program or erase of psn is refused by system protection, else 0: never while switched
// off; always while rsvdBlkNum <= 2 (no system area known); otherwise for psn <= sysProtAddr.
s32 FlashSysProtChk(u32 psn);

// 1 when psn lies beyond the system area (psn >= rsvdBlkNum x blkInterleave x secPerBlock), else 0.
s32 FlashRsvdBlkChk(u32 psn);
