// The loader's system area and its protection: the one place that says where the area ends and
// whether a program or erase of a PSN is refused.
//
// The first rsvdBlkNum logical blocks of the flash belong to the boot loader. Two sizes of that
// area are in use, and each has one owner here:
//   - FlashSysAreaSec, rsvdBlkNum x blkInterleave x secPerBlock: the system area as the FTL counts
//     it in FTL blocks. Two-plane addressing, refresh block sizes and the block copy's unit
//     change at its end (FlashRsvdBlkChk).
//   - FlashLoaderAreaSec, rsvdBlkNum x secPerBlock: the area as the loader wrote it, in logical
//     blocks. The program and erase paths of chips with pages shorter than 8 sectors decide by it
//     whether a page is one of the loader's 4-sector units, whatever the FTL's interleave.
// The two agree whenever blkInterleave is 1, which FlashInit sets and every flash-info record
// written by the loader keeps.
//
// The switch the FTL uses around its own writes to the loader's area, FlashSysProtSet, and its
// switch-off value FLASH_SYS_PROT_OFF are in nand_api.h. Protection is on from FlashInit
// (sysProtOff = 0, sysProtAddr = the last sector of the loader's area).
#pragma once

#include "kapi.h"
#include "nand/nand_api.h"

// Sectors of the system area in FTL blocks: rsvdBlkNum x blkInterleave x secPerBlock.
u64 FlashSysAreaSec(void);
// Sectors of the loader's area in logical blocks: rsvdBlkNum x secPerBlock.
u64 FlashLoaderAreaSec(void);

// 1 when a program or erase of psn is refused by system protection, else 0: never while switched
// off; always while rsvdBlkNum <= 2 (no system area known); otherwise for psn <= sysProtAddr.
// Every program and erase path applies this check and no other.
s32 FlashSysProtChk(u32 psn);

// 1 when psn lies beyond the system area (psn >= FlashSysAreaSec()), else 0.
s32 FlashRsvdBlkChk(u32 psn);
