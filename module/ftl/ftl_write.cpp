// Logical write path: whole pages that continue an open exchange (or belong to a long write) go
// straight into exchange blocks in one batch; partial pages and short out-of-order pages go
// through the write cache, a partial page of a short write may stay in RAM until the next write.
#include <cstring>

#include "ftl/ftl.h"
#include "ftl/ftl_cache.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue_refill.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_snapshot.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "ftl/ftl_sys_area.h"
#include "ftl/ftl_wear.h"
#include "ftl/ftl_write.h"
#include "nand/nand_api.h"

#define FTL_LONG_WRITE 16u // sectors; longer writes skip the exchange test
// Logical blocks of one piece of a long write.
#define FTL_WRITE_PIECE_BLOCKS 16u

// The last page of a batch is programmed from a copy: the program's data must stay valid until
// the next flash operation, after the caller has taken its buffer back. Two copies in turn, since
// the previous batch's last page may still be pending.
static u8 lastPageCopy[2][FTL_PAGE_BYTES];
static u32 lastPageNext;

s32 FtlWritePage(u32 lba, const void* data, u32 pages)
{
    FtlInfo& f = gFtlInfo;
    const u32 S = f.secPerPage, spb = f.secPerBlk;
    const u8* src = (const u8*)data;
    s32 result = 0;
    for (u32 p = 0; p < pages; p++, lba += S, src += S * 512) {
        // A worn-out pool takes no more pages: the rest keeps its old data.
        if (FtlReadOnlyCheck()) {
            result = -1;
            continue;
        }
        ExchBlkInfo* e = ExchBlkWriteMatch(lba);
        if (e == nullptr) {
            result = -1; // no free block for an exchange: the page keeps its old data
            continue;
        }
        u8 spare[FTL_SPARE_BYTES];
        memset(spare, 0xFF, sizeof spare);
        FtlSpareData(spare, e->age, (u16)(lba / spb), (u16)(e->srcStart / spb),
            (u16)(e->writePos / spb), (u16)((lba % spb) / S));
        const void* pageData = src;
        if (p + 1 == pages) {
            u8* copy = lastPageCopy[lastPageNext];
            lastPageNext ^= 1u;
            memcpy(copy, src, S * 512);
            pageData = copy;
        }
        if (Ftl2FlashProg(e->writePos, pageData, spare, p + 1 < pages ? 1 : 0) == -1) {
            // Only the first page of an exchange erases its block: that erase failed and nothing
            // replaced the block, so the exchange holds nothing and is given up; the page keeps
            // its old data in the source.
            ExchBlkAbandon(e);
            result = -1;
            continue;
        }
        e->writePos += S;
        if (e->writePos == e->endPos || (e->pageRemap == 1 && e->writePos + S == e->endPos))
            ExchBlkClose(e);
    }
    return result;
}

// Bits first .. first + count - 1 of a sector mask.
static u32 mask_bits(u32 first, u32 count)
{
    const u32 ones = count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
    return ones << first;
}

static CacheSlot* valid_slot_of(u32 page)
{
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++)
        if (gFtlInfo.cacheSlot[i].valid && gFtlInfo.cacheSlot[i].pageLba == page)
            return &gFtlInfo.cacheSlot[i];
    return nullptr;
}

// Cached copies of batch pages, dropped once the batch is on the flash: dropping logs a
// tombstone, which must not hide the cached data before the new page is programmed.
struct StaleSlots {
    CacheSlot* slot[FTL_CACHE_SLOTS];
    u32 count;
};

// A whole page at lba joins the batch: the cached page just before it is written through first
// (so pages reach the exchange in order); a cached copy of this page becomes stale.
static void prepare_batch_page(u32 lba, StaleSlots& stale)
{
    FtlInfo& f = gFtlInfo;
    const u32 S = f.secPerPage;
    for (s32 pos = FTL_CACHE_SLOTS - 1; pos >= 1; pos--) {
        const u8 idx = f.cacheOrder[pos];
        if (idx >= FTL_CACHE_SLOTS)
            continue;
        if (f.cacheSlot[idx].pageLba + S != lba)
            continue;
        bool inBatch = false; // the previous page is itself in the batch: nothing to write first
        for (u32 i = 0; i < stale.count; i++)
            inBatch = inBatch || stale.slot[i] == &f.cacheSlot[idx];
        if (!inBatch)
            FtlCacheFree(&f.cacheSlot[idx]);
        break;
    }
    CacheSlot* c = valid_slot_of(lba);
    if (c != nullptr && stale.count < FTL_CACHE_SLOTS)
        stale.slot[stale.count++] = c;
}

// Writes the batch, then drops the cached copies it replaced. -1 when a page found no block: the
// cached copies then all stay (over the old page or the new one, their sectors read as before),
// since a dropped copy of a page that was not written would be lost. -1 too when a tombstone could
// not be logged: that slot stays, and its sectors keep their cached data.
static s32 write_batch(u32 lba, const u8* data, u32 pages, StaleSlots& stale)
{
    const u32 unrepaired = FtlUnrepairedCount();
    s32 r = pages > 0 ? FtlWritePage(lba, data, pages) : 0;
    // The batch's programs are confirmed before any cached copy goes: a page that failed with
    // nothing to replace its block reads its older copy, and the cached one is then the newest.
    if (r == 0 && stale.count > 0) {
        FlashWaitBusy(0, nullptr);
        if (FtlUnrepairedCount() != unrepaired)
            r = -1;
    }
    // The cached sectors are stale from here: a tombstone logged below can move the cache ring
    // on, which writes the slots of its oldest block through, and must not put them back over
    // the batch.
    for (u32 i = 0; i < stale.count && r == 0; i++)
        stale.slot[i]->secMask = 0;
    for (u32 i = 0; i < stale.count && r == 0; i++)
        if (stale.slot[i]->valid && FtlCacheInvalid(stale.slot[i]) != 0)
            r = -1;
    stale.count = 0;
    return r;
}

// The cache step: k sectors of src into the slot of lba's page, from sector off of the page on.
// Returns the slot, or null when the cache found no block (the slot keeps what it held).
static CacheSlot* cache_sectors(u32 lba, u32 off, u32 k, const u8* src)
{
    CacheSlot* slot = FtlCacheOpen(lba);
    if (slot != nullptr) {
        memcpy(slot->buffer + off * 512, src, k * 512);
        slot->secMask |= mask_bits(off, k);
    }
    return slot;
}

// Writes n sectors at lba, a piece of a write of `total` sectors (whose length decides how whole
// pages go to the flash). `failed`: an earlier piece failed; `unrepaired`: FtlUnrepairedCount
// when the write began.
static s32 write_piece(u32 lba, u32 n, const void* data, u32 total, bool failed, u32 unrepaired)
{
    FtlInfo& f = gFtlInfo;
    s32 result = 0;
    ExchKeepFreeReserve();
    if (FtlReadOnlyCheck())
        return -1;
    const u32 S = f.secPerPage;
    const u8* src = (const u8*)data;
    u32 remaining = n;

    // A cache step that found no block fails the write (-1); the slot keeps what it held, so the
    // sectors of this write read old or new and everything acknowledged before stays.
    const u32 off = lba % S;
    if (off != 0 && n > 0) {
        const u32 k = S - off < n ? S - off : n;
        CacheSlot* slot = cache_sectors(lba, off, k, src);
        if (slot == nullptr) {
            result = -1;
        } else if (total > FTL_LONG_WRITE) {
            // Not written through: logged instead, as a shorter write would be.
            if (FtlCacheFree(slot) != 0 && FtlCacheWrite(slot) != 0)
                result = -1;
        } else if (f.delayWriteEn == 1) {
            if (f.delayedCache != nullptr && f.delayedCache != slot)
                FtlCacheDelayHook();
            if (f.delayedCache == nullptr || f.delayedCache == slot) {
                f.delayedCache = slot;
                CacheDelayCount += 1;
            } else if (FtlCacheWrite(slot) != 0) {
                result = -1; // the held page could not be logged and stays held
            }
        } else if (FtlCacheWrite(slot) != 0) {
            result = -1;
        }
        lba += k;
        src += k * 512;
        remaining = n - k;
    }
    if (remaining > 0)
        FtlCacheDelayHook(); // a held page that cannot be logged stays held for the next try

    u32 batchLba = 0, batchPages = 0;
    const u8* batchData = nullptr;
    StaleSlots stale{};
    while (remaining >= S) {
        if (total >= FTL_LONG_WRITE || ExchBlkMatch(lba) == 1) {
            prepare_batch_page(lba, stale);
            if (batchPages == 0) {
                batchLba = lba;
                batchData = src;
            }
            batchPages++;
        } else {
            if (write_batch(batchLba, batchData, batchPages, stale) != 0)
                result = -1;
            batchPages = 0;
            CacheSlot* slot = cache_sectors(lba, 0, S, src);
            if (slot == nullptr || FtlCacheWrite(slot) != 0)
                result = -1;
        }
        lba += S;
        src += S * 512;
        remaining -= S;
    }
    if (write_batch(batchLba, batchData, batchPages, stale) != 0)
        result = -1;

    // The tail of a write that has already failed is left as it was: held back in RAM it could
    // outlive every chance to log it (a pool worn out by this very failure), and reads would
    // show data that the next start-up does not find. A failed write's sectors read old or new.
    if (remaining > 0 && (failed || result != 0 || FtlUnrepairedCount() != unrepaired)) {
        result = -1;
        remaining = 0;
    }
    if (remaining > 0) {
        const bool held = valid_slot_of(lba - lba % S) != nullptr;
        CacheSlot* slot = cache_sectors(lba, 0, remaining, src);
        if (slot == nullptr) {
            result = -1;
        } else if (f.delayWriteEn == 1 && !held && f.delayedCache == nullptr) {
            f.delayedCache = slot;
            CacheDelayCount += 1;
        } else if (FtlCacheWrite(slot) != 0) {
            result = -1;
        }
    }
    WLReplace();
    // The status of the last program is known before the write is acknowledged: a failure is
    // repaired now, while the data is still the caller's, so that what returned is on the flash.
    FlashWaitBusy(0, nullptr);
    return result;
}

s32 FtlWrite(u32 type, u32 lba, u32 n, const void* data)
{
    FtlInfo& f = gFtlInfo;
    // A worn-out pool takes no write at all, not even the dirty marker: the flash stays as the
    // last clean close left it.
    if (FtlReadOnly())
        return -1;
    const u32 unrepaired = FtlUnrepairedCount();
    PwrOffSaveRemapTbl(FTL_MODE_CLEAR);
    const u32* zone = gFlashInfo.sysInfo.zoneSec;
    if (type == 1)
        lba += zone[0];
    else if (type == 2)
        lba += zone[0] + zone[1];
    if (type > 2 || f.secPerPage == 0 || lba < zone[0]
        || (u64)lba + n > (u64)f.secPerBlk * f.totalLogicBlk || FtlSysAreaRefuses(lba, n)) {
        WLReplace();
        return -1;
    }
    // A long write goes in pieces of whole logical blocks, with the free queue topped up before
    // each: a piece takes a bounded number of free blocks, the whole write need not.
    f.lastWriteLogicBlk = (u16)(lba / f.secPerBlk);
    const u8* src = (const u8*)data;
    const u32 total = n;
    s32 result = 0;
    do {
        QueueRefillIfLow();
        const u32 end = (lba / f.secPerBlk + FTL_WRITE_PIECE_BLOCKS) * f.secPerBlk;
        const u32 k = end - lba < n ? end - lba : n;
        if (write_piece(lba, k, src, total, result != 0, unrepaired) != 0)
            result = -1;
        lba += k;
        src += k * 512;
        n -= k;
    } while (n > 0);
    // A failure that no block replaced dropped a page of this write (or of the tables it moved).
    if (FtlUnrepairedCount() != unrepaired)
        result = -1;
    return result;
}
