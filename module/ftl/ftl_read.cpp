// Logical read path: translate each LBA through the block map and the open exchanges' page maps,
// lay newer sectors from the write cache over the data, count reads per block for a slow
// background re-read of heavily read blocks, and refresh one block that the page operations
// found near its ECC limit at the end of every read.
#include <cstring>

#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_journal.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_queue_refill.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_snapshot.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "nand/nand_api.h"

#define READ_SCRUB_THRESHOLD 10000u
#define READ_SCRUB_INTERVAL  500u
#define READ_SCRUB_PAGES     16u

// Maps a fresh block to logical block lb: its first and last page are programmed without data, so
// that a full scan finds the block's owner. Returns the block, or 0 when no free block is left
// (lb stays unmapped). lowest: the lowest-numbered free block rather than the queue's choice.
static u16 map_fresh_block(u16 lb, bool lowest)
{
    FtlInfo& f = gFtlInfo;
    // A read-only FTL keeps its last blocks: the logical block reads as zeroes.
    if (FtlReadOnlyCheck())
        return 0;
    // The map changes on the flash: a clean snapshot must not outlive it.
    PwrOffSaveRemapTbl(FTL_MODE_CLEAR);
    // The map page first: its move into a new block must not find the block taken below was the
    // last one.
    if (MapPageHold(lb) == 0)
        return 0;
    u16 nb = lowest ? QueueLowestOut() : QueueOut();
    if (nb == 0)
        return 0;
    GetRemapBlk(lb, nb);
    u8 spare[FTL_SPARE_BYTES];
    memset(spare, 0xFF, sizeof spare);
    FtlSpareNewBlock(spare, lb, nb);
    const s32 moved = Ftl2FlashProg((u32)nb * f.secPerBlk, nullptr, spare, 0);
    if (moved == -1)
        return nb; // erase failed beyond repair: the block stays mapped, unwritten
    if (moved > 0)
        nb = (u16)((u32)moved / f.secPerBlk); // an erase failure moved the block (map updated)
    // Both pages carry the erase count that the first page's erase gave the block.
    const u16 ec = FtlSpareEc(spare);
    FtlSpareNewBlock(spare, lb, nb);
    FtlSpareSetEc(spare, ec);
    Ftl2FlashProg((u32)(nb + 1) * f.secPerBlk - f.secPerPage, nullptr, spare, 0);
    // A failed program of either page is repaired only once its status is checked, and the
    // repair moves the block (the map follows it): the caller reads from the block the map names
    // then, never the failed one, whose first page reads uncorrectable.
    FlashWaitBusy(0, nullptr);
    return GetRemapBlk(lb, 0);
}

u16 MapLowestFreeBlock(u16 lb)
{
    const u16 pb = GetRemapBlk(lb, 0);
    if (pb != 0)
        return pb;
    // The lowest free block may be one that no list names (the queue holds only part of a large
    // pool).
    QueueRefillLowest();
    return map_fresh_block(lb, true);
}

u32 GetRemap(u32 lba, u32 lookup)
{
    FtlInfo& f = gFtlInfo;
    const u16 lb = (u16)(lba / f.secPerBlk);
    const u32 off = lba % f.secPerBlk;
    u16 pb = GetRemapBlk(lb, 0);
    if (pb == 0)
        pb = map_fresh_block(lb, false);
    u32 psn = (u32)pb * f.secPerBlk + off;
    if (lookup == 1 && pb != 0) {
        for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
            const ExchBlkInfo& e = f.exchBlk[i];
            if (e.inUse != 1 || (e.endPos - f.secPerBlk) / f.secPerBlk != psn / f.secPerBlk)
                continue;
            const u16 page = ExchPageMap(&e)[off / f.secPerPage];
            if (page == 0xFFFF)
                psn = e.srcStart + off;
            else
                psn = (u32)pb * f.secPerBlk + page * f.secPerPage + off % f.secPerPage;
            break;
        }
    }
    return psn;
}

void BlkReadCountInit(void)
{
    FtlInfo& f = gFtlInfo;
    memset(f.readCount, 0, sizeof f.readCount);
    f.scrubCallCount = 0;
    f.scrubOffset = 0;
    f.scrubStart = FTL_NONE32;
}

void FlashReadCountLog(u32 psn)
{
    FtlInfo& f = gFtlInfo;
    const u32 b = psn / f.secPerBlk;
    if (b >= f.totalPhyBlk || f.totalPhyBlk >= FTL_READ_COUNTERS)
        return;
    f.readCount[b] += 1;
    if (f.scrubStart == FTL_NONE32) {
        if (f.readCount[b] > READ_SCRUB_THRESHOLD) {
            f.readCount[b] = 0;
            f.scrubOffset = 0;
            f.scrubStart = b * f.secPerBlk;
        }
        return;
    }
    const u32 prev = f.scrubCallCount;
    f.scrubCallCount = prev + 1;
    if (prev <= READ_SCRUB_INTERVAL)
        return;
    f.scrubCallCount = 0;
    for (u32 pages = 0; pages < READ_SCRUB_PAGES && f.scrubOffset < f.secPerBlk; pages++) {
        FlashReadEnhanced(f.scrubStart + f.scrubOffset, nullptr, nullptr, (u8)f.secPerPage, 0);
        f.scrubOffset += f.secPerPage;
    }
    if (f.scrubOffset >= f.secPerBlk)
        f.scrubStart = FTL_NONE32;
}

// Copies count sectors of the block at row to the staging PSN and back, with the copy journal
// naming the staging copy while the block itself is rewritten.
static void copy_in_place(u32 row, u32 staging, u32 count)
{
    FlashSysProtSet(FLASH_SYS_PROT_OFF);
    LostPwrHandleCount(FTL_MODE_SET, staging, row, count);
    FlashCopyProg(staging, row, count, nullptr);
    LostPwrHandle(FTL_MODE_CLEAR, 0, 0);
    FlashSysProtSet(0);
}

// The staging copy of a system-area data block keeps the block's own spare words, its age among
// them: a plain copy would carry the age raised by one and so outrank the block in a full scan
// for as long as the staging block is not reused, while it holds a half-done copy (a power loss
// before the copy journal names it), a copy with unreadable pages (the first copy failed and the
// refresh gave up), or data an image write has since rewritten in place (image pages start
// again at age 0). On a tie the scan keeps the lower block, and every free block lies above the
// protected area. The copy back raises the age as usual, so the rewritten block outranks its
// staging copy. Returns the spare array to copy with, or none for any other kind of block.
static u8* staging_spare(u32 row)
{
    static u8 spare[FTL_SPARE_BYTES];
    memset(spare, 0xFF, sizeof spare);
    FlashReadEnhanced(row, nullptr, spare, 8, FLASH_NO_READ_AHEAD);
    return FtlSpareKind(spare) == FTL_TAG_DATA ? spare : nullptr;
}

u16 gFtlStagingBlk = 0;

// Refreshes count sectors of the block at row through a staging copy in the free block at the
// head of the queue, which stays queued. A program failure during the staging copy moves it on
// into a replacement block (gFtlStagingBlk follows it), which then holds the whole copy and is
// given back to the queue afterwards. The copy back runs only when every page of the block could
// be read: otherwise the block keeps its unreadable pages (which the start-up passes over) rather
// than getting readable garbage in their place, and the staging copy, which holds that garbage,
// is erased, so that no full scan takes it for the block.
static void refresh_through_free_block(u32 row, u32 count, const void* spare)
{
    FtlInfo& f = gFtlInfo;
    const u16 head = f.freeQueue[f.freeHead];
    gFtlStagingBlk = head;
    const s32 copied = FlashCopyProg(row, (u32)head * f.secPerBlk, count, spare);
    u16 staged = gFtlStagingBlk;
    gFtlStagingBlk = 0;
    if (copied == 0) {
        copy_in_place(row, (u32)staged * f.secPerBlk, count);
    } else {
        // A failed erase moves the block on into a replacement taken from the queue (the failed
        // one is retired and leaves the queue): the replacement is the one to give back.
        u32 psn = (u32)staged * f.secPerBlk, ec = 0;
        if (FtlBlockErase(&psn, &ec) == 0)
            staged = static_cast<u16>(psn / f.secPerBlk);
    }
    if (staged != head)
        QueueIn(staged);
}

// Refreshes the block at row; false when it must wait (no staging block free).
static bool refresh_block(u32 row)
{
    FtlInfo& f = gFtlInfo;
    const u32 spb = f.secPerBlk;
    if (row <= gFlashInfo.sysInfo.sysProtAddr) {
        if (f.freeCount == 0)
            return false; // no staging block: the refresh waits for a free block
        // Only the written pages: the blocks here are filled in page order (images, the
        // bad-block table, the journals), and a copied erased page comes back programmed, which
        // the block's next append would then program a second time.
        const u32 written = FFFPage(row);
        if (written == 0)
            return true;
        refresh_through_free_block(row, written, staging_spare(row));
        return true;
    }
    PwrOffSaveRemapTbl(FTL_MODE_CLEAR);
    const u16 lb = GetUnremap(row);
    if (lb < f.totalLogicBlk) {
        const u32 s = (u32)lb * spb;
        ExchBlkMove(s);
        return true;
    }
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        ExchBlkInfo& e = f.exchBlk[i];
        if (e.inUse == 1 && e.srcStart / spb == row / spb) {
            ExchBlkClose(&e);
            return true;
        }
    }
    if (f.curBlkAddr > FTL_CACHE_BLOCKS - 1)
        return true;
    for (u32 k = 0; k <= f.curBlkAddr; k++) {
        if (f.cacheBlk[k] != row / spb)
            continue;
        const u32 count = k == f.curBlkAddr ? (u16)f.curPageOffset : spb;
        if (count == 0)
            return true;
        if (count < spb) {
            const u32 j = (u32)f.journalBlk * spb;
            const u32 unrepaired = FtlUnrepairedCount();
            gFtlStagingBlk = f.journalBlk;
            FlashSysProtSet(FLASH_SYS_PROT_OFF);
            const s32 copied = FlashCopyProg(row, j, count, nullptr);
            FlashSysProtSet(0);
            const u16 staged = gFtlStagingBlk;
            gFtlStagingBlk = 0;
            if (staged != f.journalBlk) {
                // A program failed and the staging copy went on in a replacement of the journal
                // block (now recorded bad; the journal stays where it is). The refresh is given
                // up, the cache block keeps its pages, and the replacement, holding nothing
                // anyone names, goes back to the queue once the copy is done with it.
                QueueIn(staged);
                return true;
            }
            // As above: no readable garbage for unreadable pages, nor a page that failed with
            // no replacement.
            if (copied == 0 && FtlUnrepairedCount() == unrepaired)
                copy_in_place(row, j, count);
            return true;
        }
        // A full cache block fills the journal block and would leave no page for the journal
        // record (which would erase the staged copy); it is staged in a free block instead.
        if (f.freeCount == 0)
            return false;
        refresh_through_free_block(row, spb, nullptr);
        return true;
    }
    return true;
}

void FlashRefreshHook(void)
{
    u32* entry = nullptr;
    for (u32 i = 0; i < FLASH_REFRESH_ENTRIES; i++) {
        if (gFlashInfo.refreshBlk[i] != FLASH_REFRESH_FREE) {
            entry = &gFlashInfo.refreshBlk[i];
            break;
        }
    }
    if (entry == nullptr)
        return;
    const u32 row = *entry;
    if (refresh_block(row))
        *entry = FLASH_REFRESH_FREE;
}

s32 FtlRead(u32 type, u32 lba, u32 n, void* buf)
{
    FtlInfo& f = gFtlInfo;
    const u32* zone = gFlashInfo.sysInfo.zoneSec;
    if (type == 1)
        lba += zone[0];
    else if (type == 2)
        lba += zone[0] + zone[1];
    if (type > 2 || f.secPerPage == 0 || (u64)lba + n > (u64)f.totalLogicBlk * f.secPerBlk) {
        FlashRefreshHook();
        return -1;
    }
    s32 result = 0;
    u8* out = (u8*)buf;
    const u32 S = f.secPerPage;
    for (bool first = true; n > 0; first = false) {
        // Each logical block may take a free block (a fresh mapping): the queue is topped up
        // before each one, never inside a step.
        if (first || lba % f.secPerBlk == 0)
            QueueRefillIfLow();
        const u32 psn = GetRemap(lba, 1);
        const u32 off = lba % S;
        const u32 k = S - off < n ? S - off : n;
        if (FtlMapPageLost((u16)(lba / f.secPerBlk))) {
            // Its map page did not read: where its block is is not known, so no data is given.
            memset(out, 0, k * 512);
            result = -1;
        } else if (psn < f.secPerBlk) {
            // No block could be mapped (no free block): a never-written block reads as zeroes.
            memset(out, 0, k * 512);
        } else {
            FlashReadCountLog(psn);
            s32 r = FlashReadEnhanced(psn, out, nullptr, (u8)k, 0);
            if (r != 0) {
                // The read is the flash operation that finds a failed program of the block
                // (a fresh block mapped just above): the block was replaced meanwhile, and the
                // page is read again where it lives now.
                const u32 moved = GetRemap(lba, 1);
                if (moved != psn && moved >= f.secPerBlk)
                    r = FlashReadEnhanced(moved, out, nullptr, (u8)k, 0);
            }
            if (r != 0)
                result = -1;
        }
        for (u32 i = 0; i < FTL_CACHE_SLOTS && f.cacheOrder[i] != 0xFF; i++) {
            const CacheSlot& c = f.cacheSlot[f.cacheOrder[i]];
            if (c.pageLba != lba - off)
                continue;
            for (u32 j = 0; j < k && c.secMask != 0; j++)
                if ((c.secMask >> (off + j)) & 1u)
                    memcpy(out + j * 512, c.buffer + (off + j) * 512, 512);
            break;
        }
        lba += k;
        out += k * 512;
        n -= k;
    }
    FlashRefreshHook();
    return result;
}
