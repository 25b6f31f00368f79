// Power-loss journals and the repair at start-up.
//
// Three kinds of multi-step work can be cut by a power loss:
//   - a block copy in place through a staging block (the refresh of a protected block or of a
//     cache block): the copy journal in journalBlk records "pending copy staging -> target" after
//     the staging copy and "nothing pending" after the copy back; a start-up that finds a pending
//     record repeats the copy back whole from the intact staging block;
//   - the merge of a page-remapped exchange into a third block: the exchange journal records a
//     begin record (with the page map) before the merge and an end record after it; a start-up
//     whose newest record is a begin record rebuilds the exchange and redoes the merge into the
//     same target, which starts over from its first page;
//   - ordinary open exchanges: the full scan finds exchange blocks whose last page is unwritten,
//     and the recovery reopens them by rebuilding their page maps from the spare words of their
//     pages (w6 names the logical page of every page).
// Only the newest record of each journal counts. Records are whole FTL pages appended at the
// first erased page (copy journal) or at exchJournalOffset (exchange journal). Each record is
// completed on the flash before the work it protects goes on.
#include "ftl/ftl_journal.h"

#include "common/ftl_mem.h"
#include "ftl/ftl_append.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_page_remap.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_spare.h"
#include "nand/nand_api.h"

// Data of one journal record page (first 16 bytes: mode, source, destination, count).
static u8 gJournalPage[FTL_PAGE_BYTES];

static u32 get_word(const u8* p, u32 k)
{
    return p[4 * k] | (p[4 * k + 1] << 8) | (p[4 * k + 2] << 16) | ((u32)p[4 * k + 3] << 24);
}
static void put_word(u8* p, u32 k, u32 v)
{
    for (u32 b = 0; b < 4; b++)
        p[4 * k + b] = static_cast<u8>(v >> (8 * b));
}

// Appends a copy-journal record at sector offset f of the journal block (page 0 erases it).
static void write_copy_record(u32 f, u32 mode, u32 src, u32 dst, u32 count)
{
    const u32 j = gFtlInfo.journalBlk * gFtlInfo.secPerBlk;
    u8 spare[FTL_SPARE_BYTES];
    ftl_memset(spare, 0xFF, sizeof spare);
    FtlSpareTag(spare, FTL_TAG_COPY_JOURNAL);
    ftl_memset(gJournalPage, 0, sizeof gJournalPage);
    put_word(gJournalPage, 0, mode);
    put_word(gJournalPage, 1, src);
    put_word(gJournalPage, 2, dst);
    put_word(gJournalPage, 3, count);
    Ftl2FlashProg(j + f % gFtlInfo.secPerBlk, gJournalPage, spare, 0);
    FlashWaitBusy(0, nullptr);
}

void LostPwrHandleCount(u32 mode, u32 src, u32 dst, u32 count)
{
    FtlInfo& f = gFtlInfo;
    const u32 j = f.journalBlk * f.secPerBlk;
    const u32 next = FFFPage(j);
    if (mode == FTL_MODE_SET) {
        write_copy_record(next, FTL_MODE_SET, src, dst, count);
    } else if (mode == FTL_MODE_CLEAR) {
        write_copy_record(next, 0, 0, 0, 0);
    } else if (mode == FTL_MODE_STARTUP) {
        if (next == 0)
            return;
        u8 spare[FTL_SPARE_SLOT];
        ftl_memset(gJournalPage, 0, 512);
        if (FlashReadEnhanced(j + next - f.secPerPage, gJournalPage, spare, 1, FLASH_NO_READ_AHEAD)
            != 0)
            return;
        if (get_word(gJournalPage, 0) != FTL_MODE_SET
            || FtlSpareTagWord(spare) != FTL_TAG_COPY_JOURNAL)
            return;
        const u32 from = get_word(gJournalPage, 1);
        const u32 to = get_word(gJournalPage, 2);
        u32 sectors = get_word(gJournalPage, 3);
        if (sectors == 0 || sectors > f.secPerBlk)
            sectors = f.secPerBlk;
        FlashSysProtSet(FLASH_SYS_PROT_OFF);
        FlashCopyProg(from, to, sectors, nullptr);
        FlashWaitBusy(0, nullptr);
        write_copy_record(next, 0, 0, 0, 0);
        FlashSysProtSet(0);
    }
}

void LostPwrHandle(u32 mode, u32 src, u32 dst)
{
    LostPwrHandleCount(mode, src, dst, gFtlInfo.secPerBlk);
}

void ExchLostPwrHandle(ExchBlkInfo* e, u16 target, u32 mode)
{
    FtlInfo& f = gFtlInfo;
    if (mode != FTL_MODE_SET && mode != FTL_MODE_CLEAR)
        return;
    // The scan leaves the offset at 0xFFFF when it found a journal block, so the next record
    // moves on to a new block with the next age.
    const bool fits = (u32)f.exchJournalOffset + f.secPerPage <= f.secPerBlk;
    FtlAppendBlock how;
    f.exchJournalBlk = FtlAppendBlockNext(f.exchJournalBlk, fits, &how);
    if (how == FTL_APPEND_FIRST || how == FTL_APPEND_MOVED)
        f.exchJournalOffset = 0;
    switch (how) {
    case FTL_APPEND_NONE:
        return; // no block for the journal: the merge runs unjournalled
    case FTL_APPEND_FIRST:
        f.exchJournalAge = 0;
        break;
    case FTL_APPEND_MOVED:
        f.exchJournalAge += 1;
        break;
    case FTL_APPEND_KEPT:
        break;
    }
    u8 spare[FTL_SPARE_BYTES];
    ftl_memset(spare, 0xFF, sizeof spare);
    if (mode == FTL_MODE_SET) {
        FtlSpareExchJournal(spare, f.exchJournalAge,
            static_cast<u16>((e->endPos - f.secPerBlk) / f.secPerBlk),
            static_cast<u16>(e->srcStart / f.secPerBlk), target, e->logicBlk,
            static_cast<u16>(e->age));
    } else {
        FtlSpareExchJournal(spare, f.exchJournalAge, 0, 0, 0, 0, 0);
    }
    // The record carries the page map; copied aside since the map is reset after the merge while
    // the program may still be pending.
    ftl_memset(gJournalPage, 0xFF, sizeof gJournalPage);
    ftl_memcpy(gJournalPage, ExchPageMap(e), FTL_EXCH_MAP_PAGES * 2);
    Ftl2FlashProg(f.exchJournalBlk * f.secPerBlk + f.exchJournalOffset, gJournalPage, spare, 0);
    FlashWaitBusy(0, nullptr);
    f.exchJournalOffset = static_cast<u16>(f.exchJournalOffset + f.secPerPage);
}

// Spare words w0 .. w7 of the record at psn; false when the page cannot be read or was cut
// between its physical pages.
static bool read_exch_record(u32 psn, u8* spare)
{
    ftl_memset(spare, 0xFF, FTL_SPARE_PAGE_BYTES);
    return FlashReadEnhanced(psn, nullptr, spare, 8, FLASH_NO_READ_AHEAD) == 0
        && FtlSpareWhole(spare);
}

// Reads the spare words of the newest exchange-journal record into spare (8 slots) and returns
// its PSN, or FTL_NONE32 when there is no journal, no record or no readable one. Sets
// exchJournalOffset to the journal block's first erased page. A newest page that cannot be read
// whole is a record the power loss cut: the work it was to protect never started (each record
// is completed before that work goes on), so the record before it holds; *behindCut tells so.
static u32 newest_exch_record(u8* spare, bool* behindCut)
{
    FtlInfo& f = gFtlInfo;
    *behindCut = false;
    if (f.exchJournalBlk == FTL_BLOCK_NONE16 || f.exchJournalBlk >= f.totalPhyBlk)
        return FTL_NONE32;
    const u32 base = f.exchJournalBlk * f.secPerBlk;
    f.exchJournalOffset = FFFPage(base);
    if (f.exchJournalOffset == 0)
        return FTL_NONE32;
    const u32 psn = base + f.exchJournalOffset - f.secPerPage;
    if (read_exch_record(psn, spare))
        return psn;
    if (psn == base || !read_exch_record(psn - f.secPerPage, spare))
        return FTL_NONE32;
    *behindCut = true;
    return psn - f.secPerPage;
}

u32 ExchJournalPendingMerge(u16* exch, u16* src, u16* target)
{
    u8 spare[FTL_SPARE_PAGE_BYTES];
    const u16 keepOffset = gFtlInfo.exchJournalOffset;
    bool behindCut = false;
    const u32 psn = newest_exch_record(spare, &behindCut);
    gFtlInfo.exchJournalOffset = keepOffset;
    if (psn == FTL_NONE32)
        return 0;
    const u16 w2 = FtlSpareExchBlk(spare), w3 = FtlSpareExchSrc(spare),
              w4 = FtlSpareExchTarget(spare);
    if (w2 == 0 || w3 == 0 || w4 == 0)
        return 0;
    *exch = w2;
    *src = w3;
    *target = w4;
    return 1;
}

// Redoes a merge whose begin record is the newest exchange-journal record. Its source and
// exchange block are intact (they are given back only after the end record, and the full scan
// keeps them out of the free queue), so the merge is repeated whole into the target the record
// names; a target replaced after a failed program was journalled again with its replacement. The
// target is marked used, and no pair of the merged blocks is reopened as an exchange afterwards.
// Marks block b used in the scan's bitmap (none: nothing to mark), so that the scan does not
// queue it as free.
static void mark_used(u8* bitmap, u32 b)
{
    if (bitmap != nullptr && b < gFtlInfo.totalPhyBlk)
        bitmap[b / 8] |= static_cast<u8>(1u << (b % 8));
}

static void redo_interrupted_merge(u16* pairs, u8* bitmap, u32 n, u8* spare)
{
    FtlInfo& f = gFtlInfo;
    bool behindCut = false;
    const u32 psn = newest_exch_record(spare, &behindCut);
    if (psn == FTL_NONE32)
        return;
    const u16 w2 = FtlSpareExchBlk(spare), w3 = FtlSpareExchSrc(spare),
              w4 = FtlSpareExchTarget(spare);
    if (w2 == 0 || w3 == 0 || w4 == 0 || w2 >= f.totalPhyBlk || w3 >= f.totalPhyBlk
        || w4 >= f.totalPhyBlk || FtlIsBadBlk(w4))
        return;
    u16 source = w3;
    bool paired = false;
    for (u32 i = 0; i < n; i++) {
        u16* pair = pairs + 2 * i;
        // The scan's open block is the target, or a block of the chain that replaced it (a
        // replacement whose copy failed in turn, cut before the chain ended: same age, more
        // pages written): a block the merge wrote, paired with the merge's exchange or source.
        if ((pair[0] == w2 || pair[0] == w3) && pair[1] != w2 && pair[1] != w3 && pair[1] != 0) {
            source = pair[0];
            paired = true;
        }
    }
    // A begin record found behind a cut one is redone only while its target (or a replacement
    // of it) is the open, unfinished block the scan found: the record may be older than the cut
    // one by more than the re-journal of a replaced target.
    if (behindCut && !paired)
        return;
    printk("kqv ExchLostPwrRecovery: src blk = %x , des blk = %x \n", w4, source);
    for (u32 i = 0; i < n; i++) {
        u16* pair = pairs + 2 * i;
        if (pair[0] == w2 || pair[0] == w3 || pair[1] == w2 || pair[1] == w4) {
            pair[0] = 0;
            pair[1] = 0;
        }
    }
    ExchBlkInfo* e = &f.exchBlk[0];
    ExchPageMapBind(e);
    e->logicBlk = FtlSpareExchLb(spare);
    // The block the scan gave the logical block: the exchange block, the source, the target, or
    // a target the merge had given up for a replacement (its program failed) when the power went,
    // before it was recorded bad; that one, complete up to its failed page, wins the scan's tie
    // with the replacement's partial copy. The merge below maps the logical block to the target.
    const u16 scanned = GetRemapBlk(e->logicBlk, 0);
    e->srcStart = w3 * f.secPerBlk;
    e->endPos = (w2 + 1) * f.secPerBlk;
    e->writePos = w2 * f.secPerBlk;
    e->inUse = 1;
    e->pageRemap = 1;
    e->age = FtlSpareExchRecAge(spare);
    FlashReadEnhanced(psn, ExchPageMap(e), nullptr, 1, FLASH_NO_READ_AHEAD);
    // The merge gives the exchange and source blocks back to the free queue itself, and a later
    // merge of this recovery may take one of them again: marked used, the scan never queues them
    // a second time behind that merge's back.
    mark_used(bitmap, w2);
    mark_used(bitmap, w3);
    ExchPageRemapClose(e, w4);
    e->inUse = 0;
    const u16 target = GetRemapBlk(e->logicBlk, 0);
    if (target != 0)
        mark_used(bitmap, target);
    // A given-up target is named by nothing now. A program failed in it, and the power loss came
    // before it was recorded bad: it is recorded bad now. Given back to the pool instead, it
    // would keep its pages (the scan never erases) with the same age as the merge just redone, and
    // the next full scan could take it back for the logical block, failed page and all.
    if (scanned != 0 && scanned != w2 && scanned != w3 && scanned != target) {
        SetBadBlkTbl(scanned);
        QueueDrop(scanned);
        mark_used(bitmap, scanned);
    }
}

// Merges a reopened exchange at once (one of its pages could not be read). With an empty free
// queue the journal block is lent as the merge target and the block is then copied on into a
// block of the pool, so that the journal block holds no mapped data afterwards.
static void merge_unreadable_exchange(ExchBlkInfo* e)
{
    FtlInfo& f = gFtlInfo;
    const bool lent = f.freeCount == 0;
    if (lent)
        QueueIn(f.journalBlk);
    e->pageRemap = 1;
    ExchPageRemapClose(e, 0);
    e->inUse = 0;
    if (!lent || MapPageHold(e->logicBlk) == 0)
        return;
    const u16 nb = QueueOut();
    if (nb == 0)
        return;
    GetRemapBlk(e->logicBlk, nb);
    FlashCopyProg(f.journalBlk * f.secPerBlk, nb * f.secPerBlk, f.secPerBlk, nullptr);
}

// The first erased page of a reopened exchange may be the page whose program the power cut
// stopped early: it reads erased and clean, yet a second program of it before an erase comes
// back unreadable, which would lose the acknowledged page written there. It is programmed once
// with a filler that holds no logical page (w7 left erased, as a page cut between its physical
// pages reads), and the exchange goes on behind it, in page-remap mode since the filler takes
// the place of none of the block's pages. A filler that comes back unreadable is merged away at
// the next start-up like any unreadable page.
static void fill_resume_page(ExchBlkInfo* e)
{
    u8 spare[FTL_SPARE_BYTES];
    ftl_memset(spare, 0xFF, sizeof spare);
    FtlSpareSetTagAge(spare, FTL_TAG_DATA, e->age);
    FtlSpareSetDataLb(spare, e->logicBlk);
    Ftl2FlashProg(e->writePos, nullptr, spare, 0);
    e->writePos += gFtlInfo.secPerPage;
    e->pageRemap = 1;
}

// Reopens the exchange of pair (s, x) in record e; false when the map does not give x a logical
// block (nothing is reopened then, and the scan frees what nothing claims).
static bool reopen_exchange(ExchBlkInfo* e, u32 index, u16 s, u16 x, u8* bitmap, u8* spare)
{
    FtlInfo& f = gFtlInfo;
    const u32 spp = f.secPerPage;
    const u32 base = x * f.secPerBlk;
    // The logical block is the one the scan gave the exchange block. The record holds nothing of
    // it (a start-up's records are empty, or hold the merge just redone), and the pages may not
    // tell it either: a first page whose later physical page a cut left unreadable reads as
    // failed here, while the scan's read of its first sectors named its logical block.
    const u16 lb0 = GetUnremap(base);
    if (lb0 >= f.totalLogicBlk)
        return false;
    const u32 next = FFFPage(base);
    ExchPageMapBind(e);
    u16* map = ExchPageMap(e);
    for (u32 p = 0; p < FTL_EXCH_MAP_PAGES; p++)
        map[p] = 0xFFFF;
    e->pageRemap = 0;
    e->writePos = base + next;
    e->endPos = base + f.secPerBlk;
    e->srcStart = s * f.secPerBlk;
    e->lruRank = static_cast<u8>(index);
    mark_used(bitmap, s);

    bool unreadable = false;
    u32 age = e->age;
    u16 lb = lb0;
    for (u32 p = 0; p < next; p += spp) {
        ftl_memset(spare, 0xFF, FTL_SPARE_BYTES);
        if (FlashReadEnhanced(base + p, nullptr, spare, static_cast<u8>(spp), FLASH_NO_READ_AHEAD)
            != 0) {
            unreadable = true;
            continue;
        }
        if (!FtlSpareWhole(spare)) {
            // Cut between its physical pages: the page holds no logical page. Its logical page
            // stays where it was, and the exchange is merged rather than completed in place
            // when it closes, so that the cut page never becomes part of the block.
            e->pageRemap = 1;
            continue;
        }
        age = FtlSpareAge(spare);
        lb = FtlSpareDataLb(spare);
        ExchPageRemapAdd(e, FtlSpareDataPage(spare) * spp, p);
    }
    e->inUse = 1;
    e->age = age;
    e->logicBlk = lb;
    if (unreadable) {
        merge_unreadable_exchange(e);
        return true;
    }
    if (e->writePos < e->endPos)
        fill_resume_page(e);
    // A block without an erased page is closed at once: its last page was cut (the exchange is
    // then in page-remap mode and is merged) or the block is complete.
    if (e->writePos >= e->endPos || (e->pageRemap == 1 && e->writePos + spp == e->endPos))
        ExchBlkClose(e);
    return true;
}

void ExchBlkRecovery(u16* pairs, u8* bitmap, u32 n)
{
    u8* spare = static_cast<u8*>(ftl_malloc(FTL_SPARE_BYTES));
    if (spare == nullptr)
        return;
    u8* recordSpare = static_cast<u8*>(ftl_malloc(FTL_SPARE_BYTES));
    if (recordSpare != nullptr)
        redo_interrupted_merge(pairs, bitmap, n, recordSpare);

    u32 used = 0;
    for (u32 i = 0; i < n; i++) {
        const u16 s = pairs[2 * i], x = pairs[2 * i + 1];
        if (x == 0)
            continue;
        if (used >= FTL_EXCH_RECORDS)
            break;
        if (reopen_exchange(&gFtlInfo.exchBlk[used], used, s, x, bitmap, spare))
            used++;
    }
    ftl_free(recordSpare);
    ftl_free(spare);
}
