// Helpers shared by the page operations (not part of the layer's interface).
#pragma once

#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand/sys_protect.h"

// Whether a logical page is made of small physical pages programmed one at a time
// (planeNum x secPerPhyPage <= 7), for psn.
static inline bool FlashUsesSmallPagePath(u32 psn)
{
    if ((u32)gFlashInfo.planeNum * gFlashInfo.secPerPhyPage > 7)
        return false;
    return !gFlashInfo.largePage || (u64)psn >= FlashLoaderAreaSec();
}

// Erased contents used for the parts of a program the caller gave no buffer for: four sectors of
// 0xFF data and four spare slots of 0xFF (spare word 0xFFFF).
extern const u8 gFlashErasedData[4 * 512];
extern const u8 gFlashErasedSpare[4 * 16];

// ---- the pending-operation record ----
//
// The fields of gFlashInfo from pendValid to prevSpareWords (with the spare words of a pending
// program) describe the last operation the chip was asked to do: a program or erase whose status
// is still to be checked, or a page read whose data the chip holds, with the page requested ahead
// and the cache-program confirms counted since the last read or erase. They are written only by
// the routines below and by FlashWaitBusy, which completes a pending program or erase; all live
// in wait_busy.cpp.

// Start-up: nothing pending, no page requested ahead, no cache confirms. Caller: FlashInit.
void FlashPendClear(void);
// A program of secNum sectors at psn was issued from data and spare (the caller's buffers, either
// null; the first eight spare words are kept for the block replacement). earlierPageFailed: an
// earlier physical page of it reported a failure that the chip's last status hides;
// cacheConfirm: it ended with the cache-program confirm.
void FlashPendProgram(u32 psn, const void* data, const void* spare, u16 secNum,
    bool earlierPageFailed, bool cacheConfirm);
// An erase of psn was issued.
void FlashPendErase(u32 psn);
// A read command was sent: the chip holds a page for reading, nothing to check.
void FlashPendRead(void);
// The page at t was requested ahead (t = totalSec: none); a read ends a run of cache confirms.
void FlashPendReadAhead(u32 t);
// A status command was sent: the chip no longer streams the page requested ahead.
void FlashPendForgetReadAhead(void);
// One more program ended with the cache-program confirm.
void FlashPendCountCacheConfirm(void);
