// System-area protection: the switch the FTL uses around its own writes to the loader's area,
// and the two checks on a PSN.
//
// The switch-off value itself is FLASH_SYS_PROT_OFF (sys_prot.h). Protection is on from FlashInit
// (sysProtOff = 0, sysProtAddr = the last sector of the loader's area).
#pragma once

#include "kapi.h"

// Stores `value` in gFlashInfo.sysInfo.sysProtOff: FLASH_SYS_PROT_OFF switches protection off,
// anything else on. Caller: the FTL, serialised like every call into the layer.
void FlashSysProtSet(u32 value);

// 1 when a program or erase of psn is refused by system protection, else 0: never while switched
// off; always while rsvdBlkNum <= 2 (no system area known); otherwise for psn <= sysProtAddr.
s32 FlashSysProtChk(u32 psn);

// 1 when psn lies beyond the system area (psn >= rsvdBlkNum x blkInterleave x secPerBlock), else 0.
s32 FlashRsvdBlkChk(u32 psn);
