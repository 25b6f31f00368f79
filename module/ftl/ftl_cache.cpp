// The write cache.
//
// Writes that do not fill an FTL page, and short whole-page writes that do not continue an open
// exchange, go to 32 page-sized slots in RAM. Every change of a slot is logged as one cache page
// (the slot's whole buffer, with its page LBA and sector mask in the spare words) into a ring of
// up to 16 cache blocks, so the cache survives a power loss; reads overlay the cached sectors.
// A slot reaches the data blocks when it is evicted, when a longer write starts inside its page,
// or when it holds the page just before a whole page that goes straight to an exchange: its page
// is completed from the flash and written through an exchange, and a tombstone (a cache page
// with mask 0) declares that the page has no cached data any more. One partial page may be held
// back in RAM without logging (the delayed slot) until the next write or a flush.
//
// Ring. Cache pages are appended to the current block (cacheBlk[curBlkAddr] at curPageOffset);
// a full block moves on to the next entry and raises cacheVer, which tags every page of a block.
// When all 16 entries are used the oldest block is given back once no live slot's newest copy is
// in it. Should the oldest block still hold live slots, those slots are written through to the
// data blocks first (their logged copies are then no longer needed) and the block is recycled in
// the same way: at no moment is a logged copy of acknowledged data the only copy in a block that
// has been given back to the free queue, and a power loss while the ring moves on finds either
// the old ring or the new one.
//
// Failures. A page's program status is known only at the next flash operation. A slot's location
// moves to a newly logged page only once its program is confirmed, and a slot written through to
// the data blocks is dropped only once that program is confirmed: until then the slot and its
// older logged copy are the data's only safe places.
//
// Recovery. After a clean shutdown the snapshot names each slot's newest copy (cacheLocBlk /
// cacheLocOffset) and exactly those pages are reloaded. After a power loss the full scan keeps the
// run of cache blocks with consecutive versions, and the pages are replayed newest first: the
// first copy of a page LBA found wins, and a tombstone hides every older copy.
#include "ftl/ftl_cache.h"

#include "common/ftl_mem.h"
#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_write.h"
#include "nand/nand_api.h"

#define ORDER_END 0xFFu

// The page LBA FtlCacheWrite is logging, and whether the block replacement noted it lost.
static u32 gLoggingLba = FTL_NONE32;
static u32 gLoggingLost;

static u32 slot_index(const CacheSlot* s) { return (u32)(s - gFtlInfo.cacheSlot); }
static u8* slot_spare(CacheSlot* s) { return s->buffer + FTL_PAGE_BYTES; }

// ---- the order list: valid slots by ascending page LBA ----

static u32 order_count(void)
{
    u32 n = 0;
    while (n < FTL_CACHE_SLOTS && gFtlInfo.cacheOrder[n] != ORDER_END)
        n++;
    return n;
}

static s32 order_position(const CacheSlot* s)
{
    const u32 n = order_count();
    for (u32 k = 0; k < n; k++)
        if (gFtlInfo.cacheOrder[k] == slot_index(s))
            return (s32)k;
    return -1;
}

static void order_insert(CacheSlot* s)
{
    u8* order = gFtlInfo.cacheOrder;
    const u32 n = order_count();
    u32 at = 0;
    while (at < n && gFtlInfo.cacheSlot[order[at]].pageLba <= s->pageLba)
        at++;
    for (u32 k = n; k > at; k--)
        order[k] = order[k - 1];
    order[at] = static_cast<u8>(slot_index(s));
}

static void order_remove(s32 pos)
{
    u8* order = gFtlInfo.cacheOrder;
    for (u32 k = (u32)pos; k < FTL_CACHE_SLOTS; k++)
        order[k] = order[k + 1];
    order[FTL_CACHE_SLOTS] = ORDER_END;
}

static CacheSlot* order_slot(u32 pos) { return &gFtlInfo.cacheSlot[gFtlInfo.cacheOrder[pos]]; }

void FtlCacheInit(void)
{
    FtlInfo& f = gFtlInfo;
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++) {
        CacheSlot& s = f.cacheSlot[i];
        s.pageLba = 0;
        s.secMask = 0;
        s.lruRank = static_cast<u8>(i);
        s.valid = 0;
        s.cacheBlkNo = 0;
        s.cacheOffset = 0;
        s.buffer = FtlSlotBuffer(i);
        ftl_memset(s.buffer + FTL_PAGE_BYTES, 0xFF, FTL_SPARE_BYTES);
    }
    ftl_memset(f.cacheOrder, ORDER_END, sizeof f.cacheOrder);
    f.delayedCache = nullptr;
}

// Waits for the status of the last program. 0 when no failure since `unrepaired`
// (FtlUnrepairedCount) went without a replacement.
static s32 confirm_programs(u32 unrepaired)
{
    FlashWaitBusy(0, nullptr);
    return FtlUnrepairedCount() == unrepaired ? 0 : -1;
}

// Writes the slot's page through an exchange: the sectors it does not hold are read from the
// flash first (in runs). The slot stays valid; the caller drops it once this returned 0, which
// it does only once the page's program is confirmed. -1: the page found no block or could not be
// programmed, so the slot still holds its only safe copy.
static s32 write_page_through(CacheSlot* s)
{
    const u32 spp = gFtlInfo.secPerPage;
    u32 i = 0;
    while (i < spp) {
        if (s->secMask & (1u << i)) {
            i++;
            continue;
        }
        u32 run = 1;
        while (i + run < spp && !(s->secMask & (1u << (i + run))))
            run++;
        FtlRead(0, s->pageLba + i, run, s->buffer + i * 512);
        i += run;
    }
    const u32 unrepaired = FtlUnrepairedCount();
    if (FtlWritePage(s->pageLba, s->buffer, 1) != 0)
        return -1;
    return confirm_programs(unrepaired);
}

// Removes the slot from the cache without logging anything.
static void drop_silently(CacheSlot* s)
{
    const s32 pos = order_position(s);
    s->secMask = 0;
    if (gFtlInfo.delayedCache == s)
        gFtlInfo.delayedCache = nullptr;
    s->valid = 0;
    if (pos >= 0)
        order_remove(pos);
}

s32 FtlCacheFree(CacheSlot* s)
{
    if (s == nullptr || !s->valid)
        return 0;
    if (write_page_through(s) != 0)
        return -1;
    return FtlCacheInvalid(s);
}

s32 FtlCacheInvalid(CacheSlot* s)
{
    const s32 pos = order_position(s);
    if (pos >= 0) {
        const u32 mask = s->secMask;
        const bool held = gFtlInfo.delayedCache == s;
        s->secMask = 0;
        s32 logged = 0;
        if (held) {
            // Held back and never logged in this form; an older logged copy of the page would
            // come back after a power loss, so it is hidden by a tombstone.
            gFtlInfo.delayedCache = nullptr;
            if (s->cacheBlkNo != 0)
                logged = FtlCacheWrite(s);
        } else {
            logged = FtlCacheWrite(s);
        }
        if (logged != 0) {
            // No room for the tombstone: the older logged copy would come back after a power
            // loss, so the slot stays as it was and keeps answering for its sectors.
            s->secMask = mask;
            if (held && gFtlInfo.delayedCache == nullptr)
                gFtlInfo.delayedCache = s;
            return -1;
        }
        // The tombstone may have been written through the ring's move (it stays in the order
        // list until here), so look the position up again.
        const s32 now = order_position(s);
        if (now >= 0)
            order_remove(now);
    }
    s->valid = 0;
    return 0;
}

// Recency: the slot becomes the most recently used.
static void touch(CacheSlot* s)
{
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++)
        if (gFtlInfo.cacheSlot[i].lruRank > s->lruRank)
            gFtlInfo.cacheSlot[i].lruRank--;
    s->lruRank = FTL_CACHE_SLOTS - 1;
}

static CacheSlot* first_free_slot(void)
{
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++)
        if (!gFtlInfo.cacheSlot[i].valid)
            return &gFtlInfo.cacheSlot[i];
    return nullptr;
}

// The longest run of consecutive pages in the order list (ties: the earlier run).
static void longest_run(u32* start, u32* len)
{
    const u32 n = order_count();
    const u32 spp = gFtlInfo.secPerPage;
    *start = 0;
    *len = n ? 1 : 0;
    u32 s = 0;
    for (u32 k = 1; k <= n; k++) {
        const bool continues = k < n && order_slot(k - 1)->pageLba + spp == order_slot(k)->pageLba;
        if (continues)
            continue;
        if (k - s > *len) {
            *start = s;
            *len = k - s;
        }
        s = k;
    }
}

// Writes out the slots at order positions [from, from + count): collected first, since each
// write-out removes its slot from the list.
static void write_out_positions(u32 from, u32 count)
{
    CacheSlot* victims[FTL_CACHE_SLOTS];
    for (u32 k = 0; k < count; k++)
        victims[k] = order_slot(from + k);
    for (u32 k = 0; k < count; k++)
        FtlCacheFree(victims[k]);
}

// Frees slots when all 32 are valid; returns the slot to use.
static CacheSlot* evict(void)
{
    u32 s, len;
    longest_run(&s, &len);
    if (len >= 4) {
        u32 j = 0;
        while (j + 1 < len && !ExchBlkMatch(order_slot(s + j)->pageLba))
            j++;
        if (j + 1 < len) {
            write_out_positions(s + j, len - 1 - j);
            if (len - j > 3)
                return first_free_slot();
        } else {
            write_out_positions(s, len - 1);
            return first_free_slot();
        }
    }
    CacheSlot* victim = &gFtlInfo.cacheSlot[0];
    for (u32 i = 1; i < FTL_CACHE_SLOTS; i++)
        if (gFtlInfo.cacheSlot[i].lruRank < victim->lruRank)
            victim = &gFtlInfo.cacheSlot[i];
    if (victim->valid) {
        const s32 pos = order_position(victim);
        u32 count = 1;
        const u32 n = order_count();
        const u32 spp = gFtlInfo.secPerPage;
        while ((u32)pos + count < n
            && order_slot(pos + count - 1)->pageLba + spp == order_slot(pos + count)->pageLba)
            count++;
        write_out_positions((u32)pos, count);
    }
    // A victim that could not be written through keeps its data; one of the pages behind it may
    // have been freed instead, or none (null: the cache is full of pages that found no block).
    return victim->valid ? first_free_slot() : victim;
}

CacheSlot* FtlCacheOpen(u32 lba)
{
    FtlInfo& f = gFtlInfo;
    const u32 page = lba - lba % f.secPerPage;
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++) {
        CacheSlot* s = &f.cacheSlot[i];
        if (s->valid && s->pageLba == page) {
            touch(s);
            return s;
        }
    }
    CacheSlot* s = first_free_slot();
    if (s == nullptr)
        s = evict();
    if (s == nullptr)
        return nullptr;
    s->valid = 1;
    s->pageLba = page;
    s->secMask = 0;
    s->cacheBlkNo = 0;
    s->cacheOffset = 0;
    order_insert(s);
    touch(s);
    return s;
}

// Whether a valid slot other than `except` has its newest copy in cache block b.
static bool block_holds_live_slot(u16 b, const CacheSlot* except)
{
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++) {
        const CacheSlot& s = gFtlInfo.cacheSlot[i];
        if (&s != except && s.valid && s.cacheBlkNo == b)
            return true;
    }
    return false;
}

// The ring is full: writes through the live slots (other than `except`, the slot being logged)
// whose newest copy is in the oldest block, so that the block can be given back. No tombstones:
// every copy of those pages is in that block or in blocks already given back. The slots are
// dropped only when every one of them reached its block; otherwise all stay (those written
// through merely hold what the flash holds) together with the block, whose copies would
// otherwise come back over newer data after a power loss. false: the block must stay.
static bool clear_oldest_block(const CacheSlot* except)
{
    const u16 oldest = gFtlInfo.cacheBlk[0];
    bool all = true;
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++) {
        CacheSlot* s = &gFtlInfo.cacheSlot[i];
        // A slot without sectors (stale, about to be dropped) has nothing to write.
        if (s != except && s->valid && s->cacheBlkNo == oldest && s->secMask != 0
            && write_page_through(s) != 0)
            all = false;
    }
    if (!all)
        return false;
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++) {
        CacheSlot* s = &gFtlInfo.cacheSlot[i];
        if (s != except && s->valid && s->cacheBlkNo == oldest)
            drop_silently(s);
    }
    return true;
}

// Moves the ring to its next block. Returns false when no block could be had (nothing logged).
// *stale receives a block the ring gave up before it had all 16 (0 when none): its pages are the
// version just before the ring's oldest, which a scan would take for part of the ring, so the
// caller erases it once the page being logged is in the new block, and then frees it.
static bool next_cache_block(const CacheSlot* logging, u16* stale)
{
    FtlInfo& f = gFtlInfo;
    *stale = 0;
    const bool full = f.curBlkAddr == FTL_CACHE_BLOCKS - 1;
    // On a small pool the ring gives up its oldest block early rather than grow: the last free
    // blocks are the exchanges' and merges', and once none is left nothing more is logged.
    bool early = !full && f.curBlkAddr >= 1 && f.cacheBlk[0] != 0 && f.freeCount > 0
        && f.freeCount <= FtlFreeReserve();
    if ((full || early) && f.cacheBlk[0] != 0 && block_holds_live_slot(f.cacheBlk[0], logging)
        && !clear_oldest_block(logging)) {
        if (full)
            return false; // the oldest block still holds a slot's only copy: the ring stays full
        early = false;    // the ring grows instead
    }
    f.curPageOffset = 0;
    f.cacheVer += 1;
    if (full || early) {
        if (early)
            *stale = f.cacheBlk[0];
        else if (f.cacheBlk[0] != 0)
            QueueIn(f.cacheBlk[0]);
        for (u32 k = 0; k + 1 < FTL_CACHE_BLOCKS; k++)
            f.cacheBlk[k] = f.cacheBlk[k + 1];
        f.cacheBlk[FTL_CACHE_BLOCKS - 1] = 0;
        f.curBlkAddr -= 1;
    }
    f.curBlkAddr = (f.curBlkAddr + 1) % FTL_CACHE_BLOCKS;
    f.allocMode = FTL_ALLOC_HOT;
    u16 b = QueueOut();
    if (b == 0 && *stale != 0 && logging->cacheBlkNo != *stale) {
        // The write-throughs took the last free block: the block given up is taken again at once
        // (its program erases it), unless it holds the newest copy of the slot being logged.
        QueueIn(*stale);
        *stale = 0;
        f.allocMode = FTL_ALLOC_HOT;
        b = QueueOut();
    }
    if (b == 0) {
        // No free block: the current block stays full and the slot is not logged this time.
        f.curPageOffset = f.secPerBlk;
        f.curBlkAddr = f.curBlkAddr == 0 ? 0 : f.curBlkAddr - 1;
        f.cacheVer -= 1;
        return false;
    }
    f.cacheBlk[f.curBlkAddr] = b;
    return true;
}

// Erases block b and gives it to the free queue (a replacement block when the erase moved it; a
// block whose erase failed beyond repair stays out).
static void give_back_erased(u16 b)
{
    u32 psn = (u32)b * gFtlInfo.secPerBlk, ec = 0;
    if (FtlBlockErase(&psn, &ec) == 0)
        QueueIn(static_cast<u16>(psn / gFtlInfo.secPerBlk));
}

// The current cache block's erase failed and no block replaced it: it leaves the ring (nothing of
// it was logged in this use), which goes back to its previous block, full, or to no ring at all.
// The block is recorded as bad, so that no later scan queues it again.
static void drop_failed_cache_block(void)
{
    FtlInfo& f = gFtlInfo;
    SetBadBlkTbl(f.cacheBlk[f.curBlkAddr]);
    f.cacheBlk[f.curBlkAddr] = 0;
    if (f.curBlkAddr == 0) {
        f.curBlkAddr = FTL_NONE32;
        f.curPageOffset = FTL_NONE32;
        return;
    }
    f.curBlkAddr -= 1;
    f.curPageOffset = f.secPerBlk;
    f.cacheVer -= 1;
}

s32 FtlCacheWrite(CacheSlot* s)
{
    FtlInfo& f = gFtlInfo;
    if (s == nullptr || !s->valid)
        return 0;
    const bool held = f.delayedCache == s;
    if (held) {
        f.delayedCache = nullptr;
        CacheDelayCount--;
    }
    f.allocMode = FTL_ALLOC_HOT;
    bool placed = true;
    u16 stale = 0;
    if (f.curBlkAddr == FTL_NONE32 && f.curPageOffset == FTL_NONE32) {
        const u16 b = QueueOut();
        placed = b != 0;
        if (placed) {
            f.curBlkAddr = 0;
            f.curPageOffset = 0;
            f.cacheBlk[0] = b;
        }
    } else if (f.curBlkAddr >= FTL_CACHE_BLOCKS || f.curPageOffset >= f.secPerBlk
        || FtlBlkProtected(f.cacheBlk[f.curBlkAddr])) {
        // A current block that the system area's protection came to cover counts as full: its
        // programs would be refused.
        if (f.curBlkAddr >= FTL_CACHE_BLOCKS)
            f.curBlkAddr = FTL_CACHE_BLOCKS - 1;
        placed = next_cache_block(s, &stale);
    }
    if (placed) {
        // Earlier programs complete first: a failure among them is theirs (and may move the
        // current block to a replacement).
        FlashWaitBusy(0, nullptr);
        const u32 offset = f.curPageOffset;
        u8* sp = slot_spare(s);
        FtlSpareCache(sp, f.cacheVer, s->pageLba, s->secMask);
        const s32 r
            = Ftl2FlashProg(f.cacheBlk[f.curBlkAddr] * f.secPerBlk + offset, s->buffer, sp, 0);
        if (r != -1) {
            // The slot's location changes only once its page is confirmed on the flash (a failure
            // repaired on the way moved the current block, and the page with it); until then the
            // older copy it names stays the one a restart reloads and the ring keeps.
            f.curPageOffset += f.secPerPage;
            gLoggingLba = s->pageLba;
            gLoggingLost = 0;
            FlashWaitBusy(0, nullptr);
            const bool lost = gLoggingLost != 0;
            gLoggingLba = FTL_NONE32;
            if (!lost) {
                s->cacheBlkNo = f.cacheBlk[f.curBlkAddr];
                s->cacheOffset = static_cast<u16>(offset);
                CacheWriteCount++;
                if (stale != 0)
                    give_back_erased(stale);
                return 0;
            }
            // Nothing replaced the failed block: the page is not on the flash; the current block
            // goes on behind it. A block given up early that holds the slot's newest copy stays
            // out of the queue, as below.
            if (stale != 0 && s->cacheBlkNo != stale)
                give_back_erased(stale);
            if (held) {
                f.delayedCache = s;
                CacheDelayCount++;
            }
            return -1;
        }
        // A block given up early stays as it is, out of the queue: it may hold this slot's
        // newest logged copy. A scan finds it again.
        drop_failed_cache_block();
    }
    // Not logged (no block for the ring): the slot keeps its data in RAM, a held slot stays held,
    // and the caller reports the failure.
    if (held) {
        f.delayedCache = s;
        CacheDelayCount++;
    }
    return -1;
}

s32 FtlCacheDelayHook(void)
{
    if (gFtlInfo.delayedCache == nullptr)
        return 0;
    if (FtlCacheWrite(gFtlInfo.delayedCache) != 0)
        return -1; // still held: the next write or flush tries again
    gFtlInfo.delayedCache = nullptr;
    return 0;
}

void FtlCacheNoteLost(u32 pageLba)
{
    if (pageLba == gLoggingLba)
        gLoggingLost = 1;
}

s32 FtlDelayWriteCacheEn(u32 enable)
{
    s32 result = 0;
    if (enable == 0) {
        // A held page that cannot be logged (no block for the cache ring) stays in RAM only: the
        // flush fails, so that the sync behind it does not report the page durable.
        const u32 unrepaired = FtlUnrepairedCount();
        if (FtlCacheDelayHook() != 0)
            result = -1;
        // This is the flush of a sync: the last program's status is otherwise checked only at
        // the next flash operation, after the sync has returned. A failure found then is repaired
        // from data that is still here now; a power loss before it would lose the page.
        FlashWaitBusy(0, nullptr);
        if (FtlUnrepairedCount() != unrepaired)
            result = -1;
    }
    gFtlInfo.delayWriteEn = enable ? 1 : 0;
    return result;
}

void FtlWriteCacheEn(u32 enable) { FtlDelayWriteCacheEn(enable); }

void FtlCacheWriteBack(void)
{
    printk("FtlCacheWriteBack\n");
    if (gFtlInfo.delayWriteEn == 1)
        FtlCacheDelayHook();
    const FtlInfo& f = gFtlInfo;
    const u32 psn = f.totalLogicBlk * f.secPerBlk - 1 - gFlashInfo.sysInfo.zoneSec[0]
        - gFlashInfo.sysInfo.zoneSec[1];
    FlashReadEnhanced(psn, nullptr, nullptr, 1, FLASH_NO_READ_AHEAD);
}

void PwrOffSaveCacheLocInfo(void)
{
    FtlInfo& f = gFtlInfo;
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++) {
        const CacheSlot& s = f.cacheSlot[i];
        f.cacheLocBlk[i] = s.valid ? s.cacheBlkNo : 0;
        f.cacheLocOffset[i] = s.valid ? s.cacheOffset : 0;
    }
}

// Reads the whole cache page at psn into the slot's buffer (data and spare).
static s32 read_cache_page(CacheSlot* s, u32 psn)
{
    return FlashReadEnhanced(
        psn, s->buffer, slot_spare(s), static_cast<u8>(gFtlInfo.secPerPage), FLASH_NO_READ_AHEAD);
}

// One saved location read the long way: the tags first, then the data into the slot they name.
// Returns 0 when the slot was loaded or the location is unreadable (skipped), 1 when it holds no
// valid cache page.
static s32 load_cache_location_twice(u32 i, u32 psn)
{
    FtlInfo& f = gFtlInfo;
    u8 spare[FTL_SPARE_PAGE_BYTES];
    if (FlashReadEnhanced(psn, nullptr, spare, 8, FLASH_NO_READ_AHEAD) != 0)
        return 0;
    const u32 mask = FtlSpareCacheMask(spare);
    if (FtlSpareKind(spare) != FTL_TAG_CACHE || mask == 0)
        return 1;
    CacheSlot* s = FtlCacheOpen(FtlSpareCacheLba(spare));
    if (s == nullptr)
        return 1;
    s->secMask = mask;
    s->cacheBlkNo = f.cacheLocBlk[i];
    s->cacheOffset = f.cacheLocOffset[i];
    return read_cache_page(s, psn) != 0 ? 1 : 0;
}

// Reads n sectors from sector `from` of the cache page at psn into the slot's buffer (data and
// spare).
static s32 read_cache_sectors(CacheSlot* s, u32 psn, u32 from, u32 n)
{
    return FlashReadEnhanced(psn + from, s->buffer + from * 512,
        slot_spare(s) + from * FTL_SPARE_SLOT, static_cast<u8>(n), FLASH_NO_READ_AHEAD);
}

// Sectors of a cache page up to the end of the physical page that holds its tags (w0 to w5, the
// spare words of sectors 0 to 5).
static u32 tag_sectors(void)
{
    const u32 spp = gFtlInfo.secPerPage;
    const u32 phys = gFlashInfo.secPerPhyPage ? gFlashInfo.secPerPhyPage : 1;
    const u32 head = (6 + phys - 1) / phys * phys;
    return head < spp ? head : spp;
}

s32 PwrOnLoadCacheData(void)
{
    FtlInfo& f = gFtlInfo;
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++) {
        if (f.cacheLocBlk[i] == 0)
            continue;
        if (f.cacheLocBlk[i] >= f.totalPhyBlk)
            return 1;
        const u32 psn = f.cacheLocBlk[i] * f.secPerBlk + f.cacheLocOffset[i];
        // The page is read once, data and tags together, into a free slot (the one a new page
        // opens): first up to the end of the physical page holding the tags, the rest only when
        // the mask names a sector there (a slot's other sectors carry no meaning). Only a page
        // that does not read cleanly is read again the long way.
        CacheSlot* into = first_free_slot();
        const u32 head = tag_sectors();
        if (into == nullptr || read_cache_sectors(into, psn, 0, head) != 0) {
            if (load_cache_location_twice(i, psn) != 0)
                return 1;
            continue;
        }
        const u8* spare = slot_spare(into);
        const u32 mask = FtlSpareCacheMask(spare);
        if (FtlSpareKind(spare) != FTL_TAG_CACHE || mask == 0)
            return 1;
        if (head < f.secPerPage && (mask >> head) != 0
            && read_cache_sectors(into, psn, head, f.secPerPage - head) != 0)
            return 1;
        CacheSlot* s = FtlCacheOpen(FtlSpareCacheLba(spare));
        if (s == nullptr)
            return 1;
        if (s != into)
            ftl_memcpy(s->buffer, into->buffer, FTL_PAGE_BUF_BYTES);
        s->secMask = mask;
        s->cacheBlkNo = f.cacheLocBlk[i];
        s->cacheOffset = f.cacheLocOffset[i];
    }
    return 0;
}

static bool seen(const u32* list, u32 n, u32 lba)
{
    for (u32 k = 0; k < n; k++)
        if (list[k] == lba)
            return true;
    return false;
}

// The first erased page of the current cache block may be the page whose program the power cut
// stopped early: it reads erased and clean, yet a second program of it before an erase comes
// back unreadable, which would lose the acknowledged sectors logged there. It is programmed once
// with a filler that names no page (w2 .. w7 erased, skipped by the recovery) and the ring goes
// on behind it.
static void fill_resume_page(void)
{
    FtlInfo& f = gFtlInfo;
    if (f.curBlkAddr >= FTL_CACHE_BLOCKS || f.curPageOffset == 0 || f.curPageOffset >= f.secPerBlk)
        return;
    u8 spare[FTL_SPARE_BYTES];
    ftl_memset(spare, 0xFF, sizeof spare);
    FtlSpareSetTagAge(spare, FTL_TAG_CACHE, f.cacheVer);
    Ftl2FlashProg(f.cacheBlk[f.curBlkAddr] * f.secPerBlk + f.curPageOffset, nullptr, spare, 0);
    f.curPageOffset += f.secPerPage;
}

void FtlCacheRecovery(void)
{
    FtlInfo& f = gFtlInfo;
    const u32 spp = f.secPerPage;
    const u32 pages = f.secPerBlk / spp;
    u32* list = static_cast<u32*>(ftl_malloc(FTL_CACHE_BLOCKS * pages * sizeof(u32)));
    f.curPageOffset = FTL_NONE32;
    f.curBlkAddr = FTL_NONE32;
    if (list == nullptr)
        return;
    u32 listed = 0;
    u32 rebuilt = 0;
    for (s32 k = FTL_CACHE_BLOCKS - 1; k >= 0; k--) {
        const u16 b = f.cacheBlk[k];
        if (b == 0 || b >= f.totalPhyBlk)
            continue;
        const u32 base = b * f.secPerBlk;
        if (f.curBlkAddr == FTL_NONE32) {
            f.curBlkAddr = (u32)k;
            f.curPageOffset = FFFPage(base);
        }
        for (s32 p = (s32)pages - 1; p >= 0 && rebuilt < FTL_CACHE_SLOTS; p--) {
            const u32 psn = base + (u32)p * spp;
            // Only words w2 .. w7 are read (sectors 2 .. 7 of the page), into their places.
            u8 spare[FTL_SPARE_PAGE_BYTES];
            ftl_memset(spare, 0xFF, sizeof spare);
            if (FlashReadEnhanced(
                    psn + 2, nullptr, spare + 2 * FTL_SPARE_SLOT, 6, FLASH_NO_READ_AHEAD)
                != 0) {
                if ((u32)k == f.curBlkAddr) {
                    printk("FtlCacheRecovery error!!,pCacheBlkInfo->curBlkAddr = %lx\n",
                        (unsigned long)k);
                    f.curPageOffset = f.secPerBlk;
                }
                continue;
            }
            const u32 lba = FtlSpareCacheLba(spare);
            // The page LBA's low word reads erased: the page was never programmed.
            if ((lba & 0xFFFFu) == 0xFFFFu)
                continue;
            // A page the power cut left half programmed (w7 erased, see FtlSpareWhole) is no
            // copy: its mask and data are partly erased. Older copies of its page stand.
            if (!FtlSpareWhole(spare))
                continue;
            const u32 mask = FtlSpareCacheMask(spare);
            if (seen(list, listed, lba))
                continue;
            if (mask != 0) {
                CacheSlot* s = FtlCacheOpen(lba);
                if (s == nullptr)
                    break;
                s->secMask = mask;
                s->cacheBlkNo = b;
                s->cacheOffset = static_cast<u16>(p * spp);
                if (read_cache_page(s, psn) != 0) {
                    // A page whose data cannot be read is no copy to trust: an older copy of the
                    // page, if any, takes its place.
                    drop_silently(s);
                    continue;
                }
                rebuilt++;
            }
            if (listed < FTL_CACHE_BLOCKS * pages)
                list[listed++] = lba;
        }
    }
    ftl_free(list);
    fill_resume_page();
}
