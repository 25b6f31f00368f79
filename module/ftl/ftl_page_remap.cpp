// Page remap of exchange blocks.
//
// An exchange block is filled strictly in page order. While logical pages arrive in order, page k
// of the exchange block holds logical page k, and closing the exchange only copies the missing
// tail from the source block. A page that arrives out of order (a rewrite, or a page ahead of the
// next one) is still appended at the next free page; the exchange's page map records where each
// logical page went, and the exchange is in page-remap mode. Reads follow the map. Closing such an
// exchange merges the newest copy of every page, from the exchange block or the source block, in
// logical order into a third block, framed by a begin and an end record in the exchange journal so
// that a power loss in the middle is redone at the next start-up.
//
// The 32 page maps live in gExchPageRemapBuf (512 bytes per record; the second half of the buffer
// is unused and stays 0xFF). The whole buffer is saved at every save of the tables as 64 sectors
// in pageRemapBlk, stamped with the tick counter; the snapshot of the state record names the stamp
// of the valid copy. A start-up reads back only the pages holding the maps of open exchanges.
#include "ftl/ftl_page_remap.h"

#include "common/ftl_mem.h"
#include "ftl/ftl_append.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_journal.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_spare.h"
#include "nand/nand_api.h"

// Bytes of one saved copy of the page maps, and the sectors it takes.
#define PAGE_REMAP_SIZE    0x8000u
#define PAGE_REMAP_SECTORS 64u

// The merge under way (at most one, merges do not nest): its record and its current target.
static ExchBlkInfo* gMergeRecord;
static u16 gMergeTarget;

static u32 pages_per_block(void) { return gFtlInfo.secPerBlk / gFtlInfo.secPerPage; }

// Pages of one saved copy: ceil(64 / secPerPage).
static u32 saved_pages(void)
{
    return (PAGE_REMAP_SECTORS + gFtlInfo.secPerPage - 1) / gFtlInfo.secPerPage;
}

static void reset_map(ExchBlkInfo* e)
{
    u16* map = ExchPageMap(e);
    for (u32 p = 0; p < FTL_EXCH_MAP_PAGES; p++)
        map[p] = 0xFFFF;
}

void ExchPageRemapInit(void)
{
    ftl_memset(gExchPageRemapBuf, 0xFF, sizeof gExchPageRemapBuf);
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        gFtlInfo.exchBlk[i].pageRemap = 0;
        ExchPageMapBind(&gFtlInfo.exchBlk[i]);
    }
}

void ExchPageRemapAdd(ExchBlkInfo* e, u32 a, u32 b)
{
    const u32 spb = gFtlInfo.secPerBlk;
    const u32 spp = gFtlInfo.secPerPage;
    const u32 logical = (a % spb) / spp;
    const u32 physical = (b % spb) / spp;
    ExchPageMap(e)[logical] = static_cast<u16>(physical);
    if (logical != physical)
        e->pageRemap = 1;
}

// Copies the unmapped run of pages [i, i + len) from the source block into the target. A run
// that starts at page 0 gives the target its first page's words: the source's, with the age
// raised by two (one more than the exchange block's) and w3/w4 naming source and target, so that
// a full scan prefers the merged block.
static void copy_source_run(ExchBlkInfo* e, u32 t, u16 target, u32 i, u32 len)
{
    const u32 spp = gFtlInfo.secPerPage;
    const u32 src = e->srcStart + i * spp;
    if (i != 0) {
        FlashCopyProg(src, t + i * spp, len * spp, nullptr);
        return;
    }
    u8 spare[FTL_SPARE_BYTES];
    ftl_memset(spare, 0xFF, sizeof spare);
    FlashReadEnhanced(e->srcStart, nullptr, spare, 8, FLASH_NO_READ_AHEAD);
    u16 w0 = FtlSpareTagWord(spare);
    const u16 w1 = FtlSpareAgeLow(spare);
    const u16 raised = static_cast<u16>(w1 + 2);
    if (raised < w1)
        w0 = static_cast<u16>(FTL_TAG_DATA | ((w0 + 1) & 0xFF));
    FtlSpareSetTagWord(spare, w0);
    FtlSpareSetAgeLow(spare, raised);
    FtlSpareSetDataSrc(spare, static_cast<u16>(e->srcStart / gFtlInfo.secPerBlk));
    FtlSpareSetDataBlk(spare, target);
    FlashCopyProg(src, t, spp, spare);
    // The first page's erase or program may have failed and moved the target to a replacement
    // (gMergeTarget follows it): the rest of the run goes there, not into the failed block.
    if (len > 1)
        FlashCopyProg(src + spp, gMergeTarget * gFtlInfo.secPerBlk + spp, (len - 1) * spp, nullptr);
}

u32 ExchPageRemapClose(ExchBlkInfo* e, u16 target)
{
    const u32 spb = gFtlInfo.secPerBlk;
    const u32 spp = gFtlInfo.secPerPage;
    const u32 pages = pages_per_block();
    u16* map = ExchPageMap(e);
    if (e->pageRemap == 0) {
        reset_map(e);
        return 0;
    }
    // A program still pending (the exchange's last page, written just before) completes first.
    // Its failure found later, inside the merge, would move the exchange into a replacement
    // after the begin record named the failed block, and a start-up redoing the merge would read
    // the failed page and give the block, by then recorded bad, back to the free queue.
    FlashWaitBusy(0, nullptr);
    if (target == 0) {
        // The map page is held before the target is taken (see MapPageHold): without it the
        // merge cannot point the logical block at the target, and must not free the blocks.
        if (MapPageHold(e->logicBlk) == 0)
            return EXCH_MERGE_NO_BLOCK;
        // The exchange journal without a block takes one at the begin record: with none left
        // behind the target the merge would run unjournalled, and a power cut in it would leave
        // the half-merged target, the logical block's newest copy, to the next scan as an open
        // exchange of the source, without the pages the exchange block held. (The start-up's
        // merges go on as before: nothing else can be done with an unreadable exchange there.)
        if (gFtlInfo.ftlReady == 1 && gFtlInfo.exchJournalBlk == FTL_BLOCK_NONE16
            && gFtlInfo.freeCount < 2)
            return EXCH_MERGE_NO_BLOCK;
        target = QueueOut();
        // No free block: the merge cannot be built. The exchange stays open and readable through
        // its page map; block 0 (or any live block) is never written in its place.
        if (target == 0)
            return EXCH_MERGE_NO_BLOCK;
    }
    const u32 writePos = e->writePos;
    const u32 unrepaired = FtlUnrepairedCount();
    e->pageRemap = 0;
    GetRemapBlk(e->logicBlk, target);
    e->writePos = e->endPos - spb;

    gMergeRecord = e;
    gMergeTarget = target;
    ExchLostPwrHandle(e, target, FTL_MODE_SET);

    u32 i = 0;
    while (i < pages) {
        // A failed program of the merge moves the target to a replacement block (journalled
        // again, see ExchPageRemapTargetMoved): the merge goes on there.
        target = gMergeTarget;
        const u32 t = target * spb;
        u32 len = 1;
        if (map[i] != 0xFFFF) {
            while (i + len < pages && map[i + len] == map[i + len - 1] + 1)
                len++;
            FlashCopyProg(e->writePos + map[i] * spp, t + i * spp, len * spp, nullptr);
        } else {
            while (i + len < pages && map[i + len] == 0xFFFF)
                len++;
            copy_source_run(e, t, target, i, len);
        }
        i += len;
    }

    gMergeRecord = nullptr;
    if (FtlUnrepairedCount() != unrepaired) {
        // A program or erase of the target failed and no block replaced it: the target lacks a
        // page. The exchange stays open as it was (its blocks hold every page), the target is
        // given up as bad, and the end record closes the journalled merge. The target is
        // recorded bad first: it carries the newest age of the logical block, and a power cut
        // after the end record with the target still unrecorded (a cut during the table's
        // update) would let the next full scan take it for the logical block; before the end
        // record, the begin record still names it and the start-up redoes the merge.
        GetRemapBlk(e->logicBlk, static_cast<u16>((e->endPos - spb) / spb));
        e->writePos = writePos;
        e->pageRemap = 1;
        SetBadBlkTbl(gMergeTarget);
        ExchLostPwrHandle(e, 0, FTL_MODE_CLEAR);
        return EXCH_MERGE_NO_BLOCK;
    }
    ExchLostPwrHandle(e, 0, FTL_MODE_CLEAR);
    QueueIn(static_cast<u16>(e->srcStart / spb));
    QueueIn(static_cast<u16>((e->endPos - spb) / spb));
    reset_map(e);
    return 1;
}

void ExchPageRemapTargetMoved(u16 old, u16 nb)
{
    if (gMergeRecord == nullptr || gMergeTarget != old)
        return;
    gMergeTarget = nb;
    ExchLostPwrHandle(gMergeRecord, nb, FTL_MODE_SET);
}

void ExchPageSaveRemapData(void)
{
    FtlInfo& f = gFtlInfo;
    const u32 m = saved_pages();
    const u32 spp = f.secPerPage;
    f.pageRemapSize = PAGE_REMAP_SIZE;
    const bool fits = f.pageRemapOffset + spp * m < f.secPerBlk;
    FtlAppendBlock how;
    f.pageRemapBlk = FtlAppendBlockNext(f.pageRemapBlk, fits, &how);
    if (how == FTL_APPEND_FIRST || how == FTL_APPEND_MOVED)
        f.pageRemapOffset = 0;
    if (how == FTL_APPEND_NONE)
        return; // no block: nothing saved, the next load rebuilds the exchanges from the flash
    f.pageRemapStamp = static_cast<u32>(jiffies);

    u8 spare[FTL_SPARE_BYTES];
    const u8* buf = reinterpret_cast<const u8*>(gExchPageRemapBuf);
    for (u32 i = 0; i < m; i++) {
        ftl_memset(spare, 0xFF, sizeof spare);
        FtlSparePageRemap(
            spare, static_cast<u16>(i), static_cast<u16>(m), f.pageRemapSize, f.pageRemapStamp);
        Ftl2FlashProg(
            f.pageRemapBlk * f.secPerBlk + f.pageRemapOffset, buf + i * spp * 512, spare, 0);
        f.pageRemapOffset = static_cast<u16>(f.pageRemapOffset + spp);
    }
}

s32 ExchPageRemapLoadData(void)
{
    FtlInfo& f = gFtlInfo;
    // The flags of the snapshot stay; only the maps are reloaded.
    ftl_memset(gExchPageRemapBuf, 0xFF, sizeof gExchPageRemapBuf);
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++)
        ExchPageMapBind(&f.exchBlk[i]);
    f.pageRemapSize = PAGE_REMAP_SIZE;

    const u32 m = saved_pages();
    const u32 spp = f.secPerPage;
    if (f.pageRemapBlk == FTL_BLOCK_NONE16 || f.pageRemapBlk >= f.totalPhyBlk
        || f.pageRemapOffset > f.secPerBlk || f.pageRemapOffset < spp * m)
        return -1;
    const u32 first = f.pageRemapBlk * f.secPerBlk + f.pageRemapOffset - spp * m;
    u8* buf = reinterpret_cast<u8*>(gExchPageRemapBuf);
    u8 spare[FTL_SPARE_BYTES];
    // Record r's map is sector r of the copy. Only the pages holding the map of an open exchange
    // are read (and checked): every other map is all 0xFFFF, as the buffer already is.
    bool needed[PAGE_REMAP_SECTORS] = {};
    for (u32 r = 0; r < FTL_EXCH_RECORDS; r++)
        if (f.exchBlk[r].inUse == 1)
            needed[r / spp] = true;
    for (u32 i = 0; i < m; i++) {
        if (!needed[i])
            continue;
        const u32 left = PAGE_REMAP_SECTORS - i * spp;
        const u32 count = left < spp ? left : spp;
        ftl_memset(spare, 0xFF, sizeof spare);
        // A page asks for the next one ahead only when that one is read too.
        const u32 hint = i + 1 < m && needed[i + 1] ? 0 : FLASH_NO_READ_AHEAD;
        if (FlashReadEnhanced(
                first + i * spp, buf + i * spp * 512, spare, static_cast<u8>(count), hint)
            != 0)
            return -1;
        if (!FtlSparePageRemapIs(
                spare, static_cast<u16>(i), static_cast<u16>(m), PAGE_REMAP_SIZE, f.pageRemapStamp))
            return -1;
    }
    return 0;
}
