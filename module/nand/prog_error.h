// Block replacement after a failed program or erase, and the block copy it is built on.
//
// FlashWaitBusy calls FlashProgError while completing a program or erase whose status reported a
// failure: it takes a free block from the FTL, points the FTL's tables at it, copies the pages
// already written before the failed one, programs the failed page again, marks the old block bad
// and returns where the data now continues. FlashCopyProg moves whole FTL pages from one place to
// another; the FTL also uses it directly (closing exchanges, refreshes, power-loss recovery).
#pragma once

#include "kapi.h"
#include "nand/nand_api.h"

// Bytes of one copy-buffer slot: four page buffers of 16 KiB data plus 512 bytes of spare slots.
#define FLASH_COPY_PAGE_BUF_BYTES 0x4200u
#define FLASH_COPY_SLOT_BYTES     0x10800u
#define FLASH_COPY_SLOTS          4u
#define FLASH_COPY_SPARE_BYTES    512u // 32 spare slots of 16 bytes after the data

// Handles the failure of the operation at psn (n: the failed program's sector count, 0 for an
// erase; data: its data, null for an erase or a program without data). Returns the PSN at which the data continues in the
// replacement block, psn itself when nothing was replaced. Caller: FlashWaitBusy.
u32 FlashProgError(u32 psn, const void* data, u32 n);

// One page program as the block replacement programs it again: where it was, its data (the
// caller's), its sector count, its first eight spare words and the ECC level it was stored with.
struct FlashProgPage {
    u32 psn;
    const void* data;
    u32 n;
    u16 words[8];
    u8 eccBits;
};

// FlashProgError for a page of a cache-program sequence whose failure the chip reported only with
// the page after it (`next`, the page that follows it in the same block): both are programmed
// again into the replacement, the failed one first. Returns the PSN after `next` there.
// Caller: FlashWaitBusy.
u32 FlashProgErrorCached(const FlashProgPage* failed, const FlashProgPage* next);
