// The FTL's side of block replacement after a failed program or erase.
//
// The NAND layer replaces a failed block from inside a page operation (FlashProgError) and asks
// the FTL, through the hooks of nand/nand_hooks.h, for a free block, to point everything that
// names the failed block at the new one, to record the failed block as bad, and to program pages
// with the FTL's program. Everything that names a block: the map entry of the logical block it
// holds, the open exchange being written into it (its write position moves to the same offset of
// the new block), the cache block of the ring, the cache slots whose newest copy was logged in it,
// the metadata blocks the FTL appends to (map pages, erase counts, page maps, exchange journal)
// and the staging block of a refresh in progress. Blocks whose numbers the loader fixed (bad-block
// table, journal and info blocks) stay.
#include <cstring>

#include "ftl/ftl_bbt.h"
#include "ftl/ftl_cache.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_page_remap.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_snapshot.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "nand/nand_api.h"
#include "nand/nand_hooks.h"

// Not while the bad-block table is written: its blocks are fixed, and a replacement would record
// a bad block from inside the table's own update.
u32 FtlHookReplaceReady(void) { return gFtlInfo.ftlReady == 1 && FtlBbtWriting() == 0 ? 1 : 0; }

// The replacement changes the map, the queues and the bad-block table: after a clean state the
// dirty marker goes first, or a clean close would save nothing and the next start-up would load
// the snapshot that still names the failed block (an image rewritten in place, a refresh, ...).
// The map page of the failed block's logical block is brought into a slot before the block is
// taken: a map that moves into a new block gives its old one back, while a replacement taken
// first could be the last free block, and the map would then not follow the data.
// The block is erased before anything moves onto it: should its erase fail with nothing left to
// replace it in turn, the failed block keeps everything that names it and the failure counts as
// not replaced (the write under way fails), instead of the logical block, the exchange or the
// cache block moving onto a block that was never erased while its pages are marked bad with the
// failed one. A block whose erase moved it to a replacement hands that one out.
u16 FtlHookTakeBlock(u32 psn)
{
    PwrOffSaveRemapTbl(FTL_MODE_CLEAR);
    const u16 lb = GetUnremap(psn);
    if (lb < gFtlInfo.totalLogicBlk && MapPageHold(lb) == 0)
        return 0; // not replaced: the FTL is read-only and the write under way fails
    const u16 b = QueueOut();
    if (b == 0)
        return 0;
    u32 at = (u32)b * gFtlInfo.secPerBlk, ec = 0;
    if (FtlBlockErase(&at, &ec) != 0) {
        FtlHookMarkBad(
            static_cast<u16>(at / gFtlInfo.secPerBlk)); // the last one whose erase failed
        return 0;
    }
    const u16 erased = static_cast<u16>(at / gFtlInfo.secPerBlk);
    FtlProgNoteErased(erased);
    return erased;
}

// The newest copy of logical page `page` in exchange block blk below physical page `below`
// (spare words w6 name the logical page of each), or 0xFFFF when the source holds it.
static u16 older_copy(u16 blk, u32 page, u32 below)
{
    const u32 spp = gFtlInfo.secPerPage;
    u8 spare[FTL_SPARE_PAGE_BYTES];
    for (u32 p = below; p-- > 0;) {
        memset(spare, 0xFF, sizeof spare);
        if (FlashReadEnhanced(
                (u32)blk * gFtlInfo.secPerBlk + p * spp, nullptr, spare, 8, FLASH_NO_READ_AHEAD)
                == 0
            && FtlSpareWhole(spare) && FtlSpareKind(spare) == FTL_TAG_DATA
            && FtlSpareDataPage(spare) == page)
            return (u16)p;
    }
    return 0xFFFF;
}

// A failed program with no block to replace its block: the pool is worn out (the FTL turns
// read-only and the write under way fails). A page of an open exchange that did not reach the
// flash is taken out of the exchange's page map, so that its logical page reads its older copy
// (an earlier page of the exchange block, or the source block) rather than the failed page; the
// exchange is then in page-remap mode, and its close merges. A cache page is noted for the write
// cache, whose slot keeps the data in RAM and keeps naming its older logged copy. Metadata is
// rebuilt by the next start-up, which finds the page unreadable.
void FtlHookNotReplaced(u32 psn, u32 n, const u16* words)
{
    FtlReadOnlyUnrepaired();
    FtlInfo& f = gFtlInfo;
    PwrOffSaveRemapTbl(FTL_MODE_CLEAR); // the page maps below change
    if (n == 0 || f.secPerBlk == 0 || f.secPerPage == 0)
        return;
    if (words != nullptr && FTL_TAG_KIND(words[0]) == FTL_TAG_CACHE) {
        FtlCacheNoteLost(words[2] | ((u32)words[3] << 16));
        return;
    }
    const u16 blk = static_cast<u16>(psn / f.secPerBlk);
    const u32 phys = (psn % f.secPerBlk) / f.secPerPage;
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        ExchBlkInfo& e = f.exchBlk[i];
        if (e.inUse != 1 || (e.endPos - f.secPerBlk) / f.secPerBlk != blk)
            continue;
        u16* map = ExchPageMap(&e);
        for (u32 page = 0; page < FTL_EXCH_MAP_PAGES; page++) {
            if (map[page] != phys)
                continue;
            map[page] = older_copy(blk, page, phys);
            e.pageRemap = 1;
        }
        return;
    }
}

// Moves the exchange record or the cache block being written in block `old`.
static void move_write_position(u16 old, u16 nb)
{
    FtlInfo& f = gFtlInfo;
    const u32 spb = f.secPerBlk;
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        ExchBlkInfo& e = f.exchBlk[i];
        if (e.inUse == 1 && e.writePos / spb == old) {
            e.endPos = (nb + 1) * spb;
            e.writePos = e.writePos % spb + nb * spb;
            return;
        }
    }
    if (f.curBlkAddr == FTL_NONE32)
        return;
    for (u32 k = 0; k <= f.curBlkAddr && k < FTL_CACHE_BLOCKS; k++) {
        if (f.cacheBlk[k] == old) {
            f.cacheBlk[k] = nb;
            return;
        }
    }
}

// The replacement of a block whose number the loader fixed (journal or info block): the FTL keeps
// using the fixed block, so the replacement holds nothing anyone names once the NAND layer is
// done with it, and goes back to the free queue when the failed block is recorded bad.
static u16 gFixedFailed, gFixedReplacement;

void FtlHookMoveBlock(u32 psn, u16 nb)
{
    FtlInfo& f = gFtlInfo;
    const u16 old = static_cast<u16>(psn / f.secPerBlk);
    // The copy journal's block lent as the staging block of a refresh (ftl_read.cpp): the copy
    // goes on in the replacement, which the staging block follows; the refresh hands it back
    // once the copy is done with it, not while it is still being written.
    if ((old == f.journalBlk || old == f.infoBlk) && gFtlStagingBlk != old) {
        gFixedFailed = old;
        gFixedReplacement = nb;
    } else if (nb == gFixedFailed) {
        gFixedFailed = gFixedReplacement = 0; // moved back: the fixed block stays in use
    } else if (gFixedReplacement != 0 && old == gFixedReplacement) {
        gFixedReplacement = nb; // the replacement failed in turn: its own replacement goes back
    }
    const u16 lb = GetUnremap(psn);
    if (lb < f.totalLogicBlk)
        GetRemapBlk(lb, nb);
    move_write_position(old, nb);
    if (gFtlStagingBlk == old)
        gFtlStagingBlk = nb;
    ExchPageRemapTargetMoved(old, nb);
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++)
        if (f.cacheSlot[i].valid && f.cacheSlot[i].cacheBlkNo == old)
            f.cacheSlot[i].cacheBlkNo = nb;
    if (f.remapBlk == old)
        f.remapBlk = nb;
    if (f.ecTblBlk == old)
        f.ecTblBlk = nb;
    if (f.pageRemapBlk == old)
        f.pageRemapBlk = nb;
    if (f.exchJournalBlk == old)
        f.exchJournalBlk = nb;
}

// A block can fail while it is still queued (the staging copy of an in-place refresh is written
// into the head of the queue without taking it out): a bad block must not be handed out again.
void FtlHookMarkBad(u16 blk)
{
    SetBadBlkTbl(blk);
    QueueDrop(blk);
    if (gFixedReplacement != 0 && blk == gFixedFailed) {
        const u16 nb = gFixedReplacement;
        gFixedFailed = gFixedReplacement = 0;
        QueueIn(nb);
    }
}

s32 FtlHookProg(u32 psn, const void* data, void* spare, u32 cacheFlag)
{
    return Ftl2FlashProg(psn, data, spare, cacheFlag);
}
