// Exchange blocks: how a logical block takes new pages without rewriting the whole block.
//
// An exchange is a fresh block that takes over a logical block in the map at once and receives
// its new pages, while the older copy (the source block) still holds the pages not yet
// rewritten. Reads follow the exchange's page map (ftl_page_remap.h): a page the exchange has not
// received is read from the source. Up to 32 exchanges are open (gFtlInfo.exchBlk, saved with
// the state record); the least recently used one is closed when a record is needed.
//
// The states of one exchange record, and how each moves on:
//   - open, in order (inUse 1, pageRemap 0): page k of the exchange block holds logical page k.
//     A write of the page at writePos continues it (ExchBlkMatch); a write of any other page of
//     the logical block is appended at writePos all the same and turns it page-remapped.
//     Closing copies the source's pages from writePos on behind the written ones (FlashCopyProg)
//     and frees the source.
//   - page-remapped (pageRemap 1): pages arrive in any order and the page map says where each
//     one lies. Closing merges it. A reopened exchange after a power cut goes on in this mode,
//     behind a filler page (ftl_journal.cpp).
//   - merging (ExchPageRemapClose): the newest copy of every page, from the exchange or the
//     source, goes in logical order into a third block, framed by a begin and an end record in
//     the exchange journal, so that a merge a power cut broke off is redone at the next start-up
//     (ExchBlkRecovery). With no block for the merge, the exchange stays open and intact.
//   - closed (inUse 0): the logical block lives in one block again; the blocks it no longer
//     needs went back to the free queue. A close whose copy failed with no replacement block
//     leaves the exchange open in page-remap mode instead, reading the uncopied pages from the
//     source.
//   - abandoned (ExchBlkAbandon): the new block's erase failed with no replacement: the map goes
//     back to the source, the page map is cleared, the block is recorded bad, and the write that
//     wanted it fails.
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_page_remap.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "ftl/ftl_wear.h"
#include "nand/nand_api.h"

static u32 exch_block(const ExchBlkInfo& e)
{
    return (e.endPos - gFtlInfo.secPerBlk) / gFtlInfo.secPerBlk;
}

// A full exchange in page-remap mode: its last page stays unwritten (a scan takes a block whose
// last page holds data for complete), so the next page of its logical block needs the merge.
static bool exch_full(const ExchBlkInfo& e)
{
    return e.pageRemap == 1 && e.writePos + gFtlInfo.secPerPage >= e.endPos;
}

u32 ExchBlkMatch(u32 lba)
{
    FtlInfo& f = gFtlInfo;
    const u32 psn = GetRemap(lba, 0);
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        const ExchBlkInfo& e = f.exchBlk[i];
        if (e.inUse != 1)
            continue;
        if (e.pageRemap == 1) {
            if (psn / f.secPerBlk == e.writePos / f.secPerBlk)
                return 1;
        } else if (psn == e.writePos && psn < e.endPos) {
            return 1;
        }
    }
    return 0;
}

// The record with lruRank 0 becomes 31; those above the chosen one's rank move down by one.
static void touch(ExchBlkInfo& chosen)
{
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        ExchBlkInfo& e = gFtlInfo.exchBlk[i];
        if (e.lruRank > chosen.lruRank)
            e.lruRank -= 1;
    }
    chosen.lruRank = 31;
}

// Blocks that metadata kinds without a block yet (after a full scan: the page maps, the erase
// counts, a journal that was not found) take at their next record, at the latest at the next
// clean close.
static u32 metadata_blocks_owed(void)
{
    const FtlInfo& f = gFtlInfo;
    return (f.pageRemapBlk == FTL_BLOCK_NONE16) + (f.ecTblBlk == FTL_BLOCK_NONE16)
        + (f.exchJournalBlk == FTL_BLOCK_NONE16);
}

u32 FtlFreeReserve(void) { return FTL_EXCH_FREE_RESERVE + metadata_blocks_owed(); }

// Opening an exchange takes a free block for good, while the merges, journals and cache ring
// that keep acknowledged data need one at hand, and so do the metadata kinds still without a
// block: left to a clean close, they took the last free blocks, and the next start-up found every
// open exchange in page-remap mode and no block to merge one into. Below the reserve the least
// recently used exchanges are closed first: a close gives back more blocks than it takes. With
// an empty queue only an exchange written in order can close (it copies the rest of its source
// into its own block and gives the source back); one in page-remap mode would need a block for
// its merge. With none of those the write then fails and touches nothing.
void ExchKeepFreeReserve(void)
{
    FtlInfo& f = gFtlInfo;
    while (f.freeCount < FtlFreeReserve()) {
        ExchBlkInfo* lru = nullptr;
        for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
            ExchBlkInfo& e = f.exchBlk[i];
            if (e.inUse == 1 && (f.freeCount > 0 || e.pageRemap == 0)
                && (lru == nullptr || e.lruRank < lru->lruRank))
                lru = &e;
        }
        if (lru == nullptr)
            return;
        ExchBlkClose(lru);
        if (lru->inUse == 1)
            return; // no block even for the merge: nothing more to gain
    }
}

ExchBlkInfo* ExchBlkWriteMatch(u32 lba)
{
    FtlInfo& f = gFtlInfo;
    const u32 spb = f.secPerBlk;
    u32 psn = GetRemap(lba, 0);
    if (psn < spb)
        return nullptr; // the logical block has no block (no free block left)
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        ExchBlkInfo& e = f.exchBlk[i];
        if (e.inUse != 1 || e.writePos / spb != psn / spb)
            continue;
        if (!exch_full(e)) {
            ExchPageRemapAdd(&e, psn, e.writePos);
            touch(e);
            return &e;
        }
        // No page left (a close whose copy failed filled it): merged first, then the page opens
        // a new exchange on the merged block.
        ExchBlkClose(&e);
        if (e.inUse == 1)
            return nullptr;
        psn = GetRemap(lba, 0);
        break;
    }
    ExchKeepFreeReserve();
    ExchBlkInfo* e = nullptr;
    for (u32 i = 0; i < FTL_EXCH_RECORDS && e == nullptr; i++)
        if (f.exchBlk[i].inUse == 0)
            e = &f.exchBlk[i];
    if (e == nullptr) {
        for (u32 i = 0; i < FTL_EXCH_RECORDS && e == nullptr; i++)
            if (f.exchBlk[i].lruRank == 0)
                e = &f.exchBlk[i];
        if (e == nullptr)
            e = &f.exchBlk[0];
        ExchBlkClose(e);
        // A close that failed leaves the record in use, holding another logical block.
        if (e->inUse == 1)
            return nullptr;
    }
    // A program still pending (such as the tags of the block just mapped to lb) is completed
    // first: its failure replaces the block and moves lb's map entry, so the source block is
    // taken from the map only then, never the block given up.
    FlashWaitBusy(psn, nullptr);
    const u32 cur = GetRemap(lba, 0);
    const u32 src = cur - cur % spb;
    u8 spare[2 * FTL_SPARE_SLOT];
    FlashReadEnhanced(src, nullptr, spare, 2, FLASH_NO_READ_AHEAD);
    const u32 age = FtlSpareAge(spare) + 1;
    const u16 lb = (u16)(lba / spb);
    WLWriteCntRec(lb, age);
    // The new block must leave a replacement and a merge at hand.
    if (FtlReadOnlyCheck())
        return nullptr;
    // lb's map page is held before the block is taken (see MapPageHold).
    if (MapPageHold(lb) == 0)
        return nullptr;
    const u16 nb = QueueOut();
    if (nb == 0)
        return nullptr; // no free block: the logical block keeps its block, the page is not written
    e->age = age;
    GetRemapBlk(lb, nb);
    e->inUse = 1;
    e->logicBlk = lb;
    e->endPos = (u32)(nb + 1) * spb;
    e->writePos = (u32)nb * spb;
    e->srcStart = src;
    ExchPageMapBind(e);
    ExchPageRemapAdd(e, psn % spb, 0);
    touch(*e);
    return e;
}

// Pages of one run of the in-order close's copy: one batch of the block copy's buffers.
#define EXCH_CLOSE_RUN_PAGES 4u

// Copies the source's pages from the write position on behind the pages written in order, in
// runs, the last page alone. Returns true when every page reached the flash. When a program
// failed and no block replaced the exchange block, the copy stops behind the run that met the
// failure and returns false with *end at the sector offset behind the last page programmed: the
// last page is then left unwritten (unless its own program failed), so that the block never
// reads as complete to the next start-up's scan while a page of it is broken. A replacement moves
// the record (endPos) on the way, and each run follows it.
static bool copy_source_rest(ExchBlkInfo* e, u32* end)
{
    const u32 spb = gFtlInfo.secPerBlk, spp = gFtlInfo.secPerPage;
    const u32 unrepaired = FtlUnrepairedCount();
    u32 off = e->writePos - (e->endPos - spb); // spb when the block is full
    while (off < spb) {
        const u32 lastPage = spb - spp;
        u32 len = spp;
        if (off < lastPage) {
            len = lastPage - off;
            if (len > EXCH_CLOSE_RUN_PAGES * spp)
                len = EXCH_CLOSE_RUN_PAGES * spp;
        }
        FlashCopyProg(e->srcStart + off, e->endPos - spb + off, len, nullptr);
        off += len;
        if (FtlUnrepairedCount() != unrepaired) {
            *end = off;
            return false;
        }
    }
    *end = off;
    return true;
}

void ExchBlkClose(ExchBlkInfo* e)
{
    FtlInfo& f = gFtlInfo;
    if (e < f.exchBlk || e >= f.exchBlk + FTL_EXCH_RECORDS || e->inUse == 0)
        return;
    const u32 spb = f.secPerBlk, spp = f.secPerPage;
    if (e->pageRemap == 0) {
        // The page map stays as it is until the copy has succeeded: the pages written in order
        // read from the exchange block, the rest from the source, whatever the copy meets.
        const u32 written = (e->writePos - (e->endPos - spb)) / spp;
        u32 end = 0;
        if (!copy_source_rest(e, &end)) {
            // A copied page failed with no block to replace the exchange block. The exchange stays
            // open in page-remap mode behind the pages the copy programmed: the pages written
            // before the close read from the exchange block, every other page (the failed one
            // with them) from the source, which keeps them until a merge.
            u16* map = ExchPageMap(e);
            for (u32 p = 0; p < FTL_EXCH_MAP_PAGES; p++)
                if (map[p] != 0xFFFF && map[p] >= written)
                    map[p] = 0xFFFF;
            e->pageRemap = 1;
            if (end > spb - spp)
                end = spb - spp; // the last page failed too: nothing more goes into the block
            e->writePos = e->endPos - spb + end;
            return;
        }
    }
    const u32 merged = ExchPageRemapClose(e, 0);
    if (merged == EXCH_MERGE_NO_BLOCK)
        return; // no block for the merge: the exchange stays open and intact
    if (merged == 0)
        QueueIn((u16)(e->srcStart / spb));
    e->inUse = 0;
}

void ExchBlkAbandon(ExchBlkInfo* e)
{
    const u32 spb = gFtlInfo.secPerBlk;
    GetRemapBlk(e->logicBlk, (u16)(e->srcStart / spb));
    u16* map = ExchPageMap(e);
    for (u32 p = 0; p < FTL_EXCH_MAP_PAGES; p++)
        map[p] = 0xFFFF;
    e->pageRemap = 0;
    e->inUse = 0;
    SetBadBlkTbl((u16)(exch_block(*e)));
}

u32 ExchBlkMatchClose(u32 lba)
{
    FtlInfo& f = gFtlInfo;
    const u32 psn = GetRemap(lba, 0);
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        ExchBlkInfo& e = f.exchBlk[i];
        if (e.inUse == 1 && exch_block(e) == psn / f.secPerBlk) {
            const u32 remap = e.pageRemap;
            ExchBlkClose(&e);
            return remap;
        }
    }
    return 0;
}

void ExchBlkMove(u32 lba)
{
    if (ExchBlkMatchClose(lba) != 0)
        return; // merged into a new block, or left open when no block was there for the merge
    // An in-order exchange whose close failed is still open: opening one more for the move would
    // put a page into its map that was never written.
    const u32 psn = GetRemap(lba, 0);
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++)
        if (gFtlInfo.exchBlk[i].inUse == 1
            && exch_block(gFtlInfo.exchBlk[i]) == psn / gFtlInfo.secPerBlk)
            return;
    ExchBlkClose(ExchBlkWriteMatch(lba));
}
