// What the FTL sees of the NAND physical layer: the page operations it calls, the geometry
// record and the system-protection switch.
//
// The FTL works in physical sector numbers (PSN): a 32-bit index of a 512-byte sector over all
// chip selects in order. Its units come from gFlashInfo (flash_info.h): an FTL page is secPerPage
// sectors, an FTL block secPerBlock x blkInterleave sectors. Spare arrays carry a 16-byte slot per
// sector whose first 16-bit little-endian word travels with the sector on the flash (0xFFFF =
// erased).
//
// A program or erase returns while the chip is still busy; its status is checked at the next flash
// operation or at FlashWaitBusy, which hands a failed block to the block replacement (nand_hooks.h)
// and tells the caller where its data now continues.
//
// Nothing here is reentrant and the layer takes no locks: callers serialise every call (the front
// end's access token); start-up and shut-down run alone.
#pragma once

#include "kapi.h"
#include "nand/flash_info.h"

// ---- start-up ----

// Brings the layer up on the mapped NANDC window `nandcReg`. Returns 0 when a flash and its ID
// block were found; -1 when chip 0's maker is unknown (no flash) or no ID block was found (the
// geometry, timing and ECC are then still set up). Caller: the FTL's start-up, once, alone.
s32 FlashInit(void __iomem* nandcReg);

// Sectors per logical page.
u32 FlashGetPageSize(void);

// ---- page operations ----

// Reads n (0..255) sectors from psn into data (n x 512 bytes, or null) and spare (n x 16, or null),
// page by page, with read retry on an uncorrectable chunk. hint: read-ahead target (0 = the next
// page, a PSN below totalSec = that PSN's page, FLASH_NO_READ_AHEAD = none).
// Returns 0, or -1 when any piece could not be read, even when a later piece needed and passed a
// retry (also for a PSN beyond the last chip). Caller: the FTL and the identification.
s32 FlashReadEnhanced(u32 psn, void* data, void* spare, u8 n, u32 hint);

// Programs the logical page at psn (its first sector) from data (secPerPage x 512, or null =
// erased bytes) and spare (secPerPage x 16, or null = erased spare words). cacheFlag nonzero lets
// the cache-program confirm be used. Returns 0 when issued or refused by system protection, -1
// when psn lies beyond the last chip. Success is known only at the next FlashWaitBusy; data must
// stay valid until the next flash operation. Caller: the FTL (through Ftl2FlashProg) and the
// block copy.
s32 FlashProgEnhanced(u32 psn, const void* data, const void* spare, u32 cacheFlag);

// Erases the logical block whose first sector is psn. out (optional) receives psn, moved to the
// replacement block when a failure moved the block. Returns 0 when erased or refused by system
// protection, -1 when the erase failed or psn lies beyond the last chip.
s32 FlashBlockErase(u32 psn, u32* out);

// Waits until the flash is ready and completes the status check of the pending program or erase.
// psn: the PSN the caller is about to use; inout (optional) is moved to the same offset in the
// replacement block when the failed operation was in psn's FTL block. Returns 0, or -1 when the
// pending operation had failed. Caller: every page operation and the FTL; not reentrant except
// through the block replacement's own operations.
s32 FlashWaitBusy(u32 psn, u32* inout);

// Remembers psn's block for refresh (a physical block inside the system area, an FTL block beyond
// it; at most FLASH_REFRESH_ENTRIES blocks, no duplicates). Caller: the read paths and the
// read-retry routines.
void FlashRefreshRec(u32 psn);

// Sector offset of the first page of the FTL block at `block` (a PSN) whose first spare word is
// 0xFFFF, or the block size in sectors when its last page is written. Assumes the pages of the
// block were written in order. Caller: the FTL at start-up (journals, exchange and cache blocks).
u16 FFFPage(u32 block);

// Writes the chip's default read-retry settings back (Hynix chips with retry; otherwise nothing).
// Caller: the FTL's close, so that the next boot finds the defaults in place.
void FlashSetReadRetryDefault(void);

// ---- block copy ----

// Copies n sectors (1 .. one FTL block, rounded down to whole pages) from src to dst through the
// FTL's page program. spare: the spare array (secPerPage slots) to write with every page, or
// null: then an FTL data block's pages all get its first page's words with the age raised by one
// and w3/w4 = source/destination block, and any other block's pages keep their own words. A
// failed program of the copy is replaced like any other and the copy goes on in the new block.
// Returns 0, or -1 when a source read failed (the copy still completes), the count was invalid or
// no buffer could be had (nothing done).
s32 FlashCopyProg(u32 src, u32 dst, u32 n, const void* spare);

// ---- system protection ----
//
// While protection is on, programs and erases of any PSN up to gFlashInfo.sysInfo.sysProtAddr (the
// boot loader's area) are refused and reported as done. The FTL switches it off around its own
// writes there and on again after.

// The switch-off value of gFlashInfo.sysInfo.sysProtOff ("POFF" as little-endian bytes); anything
// else means on (FlashInit: 0). A fixed constant rather than a flag, so that a stray write of a
// small number cannot switch protection off.
#define FLASH_SYS_PROT_OFF 0x46464F50u

// Stores `value` in gFlashInfo.sysInfo.sysProtOff: FLASH_SYS_PROT_OFF switches protection off,
// anything else on.
void FlashSysProtSet(u32 value);

// ---- yield of the busy waits ----

// 1 lets the ready wait yield the processor while a program or erase is in progress (set to 1 by
// FlashInit; the front end clears it around writes that must not yield).
extern u32 FlashWaitBusyScheduleEn;
