// The pending-operation record: what the chip was last asked to do.
//
// The fields of gFlashInfo from pendValid to prevSpareWords (with the spare words of a pending
// program) describe the last operation the chip was asked to do: a program or erase whose status
// is still to be checked, or a page read whose data the chip holds, with the page requested ahead
// and the cache-program confirms counted since the last read or erase. They are written only by
// the routines below and by FlashWaitBusy, which completes a pending program or erase.

#pragma once

#include "kapi.h"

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
