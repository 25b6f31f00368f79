// The full power-on scan: rebuild the map, the free queue, the cache block ring, the exchange
// journal block and the erase counts from the first page of every pool block.
//
// Every pool block's first page says what the block is (its spare words, see ftl_spare.h). Data
// blocks claim a logical block; of two claims the larger age wins. The 16 newest cache blocks
// with consecutive versions form the ring. An exchange whose block's last page is unwritten was
// open at the power loss; its (source, exchange) pair goes to the recovery, which reopens it.
// The scan never erases: blocks that hold nothing current are queued with their old contents.
// Work memory lies in the write cache buffers, which hold no data yet.
#include <cstring>

#include "ftl/ftl_bbt.h"
#include "ftl/ftl_cache.h"
#include "ftl/ftl_journal.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_scan.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "ftl/ftl_wear.h"
#include "nand/nand_api.h"

#define SCAN_PAIRS 1024u

namespace {

struct ScanWork {
    u8* used;   // one bit per physical block: holds something current
    u16* pairs; // SCAN_PAIRS pairs (source block, exchange block)
    u32 pairCount;
    u16* map; // temporary map, one entry per logical block
    u32 cacheAge[FTL_CACHE_BLOCKS];
};

bool is_used(const ScanWork& w, u32 b) { return (w.used[b / 8] >> (b % 8)) & 1u; }
void set_used(ScanWork& w, u32 b, bool on)
{
    if (on)
        w.used[b / 8] |= (u8)(1u << (b % 8));
    else
        w.used[b / 8] &= (u8) ~(1u << (b % 8));
}

// Spare words w0 .. w7 of block b's first page. When that page cannot be read, the words of the
// block's first page that reads whole and holds a record stand in for it (every page of a data,
// cache or exchange-journal block carries the block's kind, owner and age; only the erase count
// of w7 is the first page's alone, and reads 0 then): a block whose first page went bad still
// holds its other pages, and taken for free it would be erased with them. A block with no such
// page holds nothing that can be kept. False when none reads.
bool read_first_page(u32 b, u8* spare, u32 hint)
{
    const FtlInfo& f = gFtlInfo;
    memset(spare, 0xFF, FTL_SPARE_PAGE_BYTES);
    if (FlashReadEnhanced(b * f.secPerBlk, nullptr, spare, 8, hint) == 0)
        return true;
    for (u32 off = f.secPerPage; off < f.secPerBlk; off += f.secPerPage) {
        memset(spare, 0xFF, FTL_SPARE_PAGE_BYTES);
        if (FlashReadEnhanced(b * f.secPerBlk + off, nullptr, spare, 8, FLASH_NO_READ_AHEAD) == 0
            && FtlSpareTagWord(spare) != FTL_TAG_ERASED && FtlSpareWhole(spare)) {
            FtlSpareSetEc(spare, 0);
            return true;
        }
    }
    memset(spare, 0xFF, FTL_SPARE_PAGE_BYTES);
    return false;
}

// Keeps the 16 newest cache blocks in cacheBlk, ascending age, filled from entry 15 downward.
void keep_cache_block(ScanWork& w, u16 b, u32 age)
{
    FtlInfo& f = gFtlInfo;
    u32 cnt = 0;
    while (cnt < FTL_CACHE_BLOCKS && f.cacheBlk[FTL_CACHE_BLOCKS - 1 - cnt] != 0)
        cnt++;
    const u32 lo = FTL_CACHE_BLOCKS - cnt;
    // Two cache blocks of one version are copies of one block: the staging copy of an in-place
    // refresh (left in the free queue, or in the replacement of a staging block that failed)
    // beside the block itself, or the replacement of a block whose program failed, cut by a power
    // loss before the failed block was recorded bad. Only one of them joins the ring, or its run of consecutive
    // versions would end at the copy and every older block would be freed with the pages logged
    // in it. The one with more pages written stays (the other holds the same pages or fewer: a
    // copy cut short), the first found on a tie.
    for (u32 i = lo; i < FTL_CACHE_BLOCKS; i++) {
        if (w.cacheAge[i] != age)
            continue;
        const u16 kept = f.cacheBlk[i];
        set_used(w, b, true);
        if (FFFPage((u32)b * f.secPerBlk) > FFFPage((u32)kept * f.secPerBlk)) {
            f.cacheBlk[i] = b;
            QueueIn(kept);
        } else {
            QueueIn(b);
        }
        return;
    }
    // Insertion place: below every kept block of the same or a larger age.
    u32 pos = lo;
    while (pos < FTL_CACHE_BLOCKS && w.cacheAge[pos] < age)
        pos++;
    set_used(w, b, true);
    if (cnt == FTL_CACHE_BLOCKS) {
        if (pos == 0) {
            QueueIn(b); // older than every kept block
            return;
        }
        QueueIn(f.cacheBlk[0]);
        for (u32 i = 0; i + 1 < pos; i++) {
            f.cacheBlk[i] = f.cacheBlk[i + 1];
            w.cacheAge[i] = w.cacheAge[i + 1];
        }
        f.cacheBlk[pos - 1] = b;
        w.cacheAge[pos - 1] = age;
        return;
    }
    for (u32 i = lo; i < pos; i++) {
        f.cacheBlk[i - 1] = f.cacheBlk[i];
        w.cacheAge[i - 1] = w.cacheAge[i];
    }
    f.cacheBlk[pos - 1] = b;
    w.cacheAge[pos - 1] = age;
}

void filter_pairs(ScanWork& w);

// Takes block b out of the kept cache blocks (entries from 15 downward, as keep_cache_block leaves
// them); false when it is not one of them.
bool drop_cache_block(ScanWork& w, u16 b)
{
    FtlInfo& f = gFtlInfo;
    u32 lo = FTL_CACHE_BLOCKS;
    while (lo > 0 && f.cacheBlk[lo - 1] != 0)
        lo--;
    for (u32 i = lo; i < FTL_CACHE_BLOCKS; i++) {
        if (f.cacheBlk[i] != b)
            continue;
        for (u32 k = i; k > lo; k--) {
            f.cacheBlk[k] = f.cacheBlk[k - 1];
            w.cacheAge[k] = w.cacheAge[k - 1];
        }
        f.cacheBlk[lo] = 0;
        w.cacheAge[lo] = 0;
        return true;
    }
    return false;
}

// The blocks of a merge the power loss cut (exchange, source, target) belong to the recovery,
// which redoes the merge. The target was taken from the free queue and may not have been erased
// yet: it can still hold an old cache block or exchange journal block, which the scan has then
// kept in the ring or queued as free, while the recovery writes the merge into it. Such a block
// is taken back out of both; the recovery marks it used, and the scan queues it after the
// recovery when the merge is not redone.
void keep_pending_merge_blocks(ScanWork& w)
{
    FtlInfo& f = gFtlInfo;
    u16 blocks[3] = {0, 0, 0};
    if (ExchJournalPendingMerge(&blocks[0], &blocks[1], &blocks[2]) != 1)
        return;
    for (u16 b : blocks) {
        if (b == 0 || b >= f.totalPhyBlk)
            continue;
        const u16 queued = f.freeCount;
        QueueDrop(b);
        const bool held = f.freeCount != queued;
        if (drop_cache_block(w, b) || held)
            set_used(w, b, false);
    }
}

// A full pair list keeps only the pairs that still stand for an interrupted exchange. A chip with
// thousands of blocks holds more than 1024 logical blocks with older copies in free blocks (every
// closed exchange leaves one until the block is reused), and each of them records a pair; an
// exchange the power loss cut, found after those, would find no room and not be reopened, and its
// source, holding the pages not yet copied, would be freed. Only the exchanges that were open can
// pass the filter (at most one per exchange record), so the list never fills with them.
void compact_pairs(ScanWork& w)
{
    filter_pairs(w);
    u32 kept = 0;
    for (u32 i = 0; i < w.pairCount; i++) {
        if (w.pairs[2 * i + 1] == 0)
            continue;
        w.pairs[2 * kept] = w.pairs[2 * i];
        w.pairs[2 * kept + 1] = w.pairs[2 * i + 1];
        kept++;
    }
    for (u32 i = kept; i < w.pairCount; i++)
        w.pairs[2 * i] = w.pairs[2 * i + 1] = 0;
    w.pairCount = kept;
}

// Pages of block b, below its first erased one, that cannot be read.
u32 unreadable_pages(u16 b)
{
    const FtlInfo& f = gFtlInfo;
    const u32 base = (u32)b * f.secPerBlk;
    const u32 end = FFFPage(base);
    u8 spare[FTL_SPARE_BYTES];
    u32 n = 0;
    for (u32 off = 0; off < end; off += f.secPerPage)
        if (FlashReadEnhanced(base + off, nullptr, spare, (u8)f.secPerPage, FLASH_NO_READ_AHEAD)
            != 0)
            n++;
    return n;
}

// Two data blocks claim logical block lb: the larger age wins; on a tie the one with more pages
// written, then the one with fewer pages that cannot be read, then the one mapped first.
void resolve_claim(ScanWork& w, u16 b, const u8* spare, u32 age, u16 lb)
{
    FtlInfo& f = gFtlInfo;
    const u16 o = w.map[lb];
    if (lb < gFlashInfo.sysInfo.zoneSec[0] / f.secPerBlk)
        return;
    u8 other[FTL_SPARE_PAGE_BYTES];
    read_first_page(o, other, FLASH_NO_READ_AHEAD);
    const u32 ageO = FtlSpareAge(other);
    if (f.LbaTotleCount > ageO)
        f.LbaTotleCount -= ageO;
    const u8* winner = other;
    // Equal ages: a power loss cut the replacement of a block whose program failed, before the
    // failed block was recorded bad; the replacement holds a copy of its pages, complete or not.
    // The block with more written pages holds every page that was on the flash before the failure.
    // A copy as long as the failed block is complete: the failed page was programmed again at its
    // end, and the power went as the failed block was being recorded bad. The failed block's own
    // copy of that page does not read, the copy's does.
    const u32 pagesB = FFFPage((u32)b * f.secPerBlk), pagesO = FFFPage((u32)o * f.secPerBlk);
    const bool replaced = age == ageO
        && (pagesB > pagesO || (pagesB == pagesO && unreadable_pages(b) < unreadable_pages(o)));
    if (age > ageO || replaced) {
        set_used(w, o, false);
        set_used(w, b, true);
        w.map[lb] = b;
        winner = spare;
    }
    const u16 src = FtlSpareDataSrc(winner), exch = FtlSpareDataBlk(winner);
    for (u32 i = 0; i < w.pairCount; i++) {
        if (w.pairs[2 * i + 1] == o) {
            w.pairs[2 * i] = src;
            w.pairs[2 * i + 1] = exch;
            return;
        }
    }
    if (w.pairCount == SCAN_PAIRS)
        compact_pairs(w);
    if (w.pairCount < SCAN_PAIRS) {
        w.pairs[2 * w.pairCount] = src;
        w.pairs[2 * w.pairCount + 1] = exch;
        w.pairCount++;
    }
}

// Of two exchange-journal blocks of one age (the replacement of a journal block whose program
// failed, cut by a power loss before the failed block was recorded bad) the one that holds every
// record: the more pages written, and on a tie the one whose last written page reads (the
// replacement holds the failed record programmed again, the failed block an unreadable page).
// Taken for the partial copy of a replacement cut early, the journal would lose its newest
// records, and a merge the cut broke off would not be redone.
u32 journal_rank(u16 b)
{
    const FtlInfo& f = gFtlInfo;
    const u32 base = (u32)b * f.secPerBlk;
    const u32 written = FFFPage(base);
    if (written == 0)
        return 0;
    u8 spare[FTL_SPARE_PAGE_BYTES];
    memset(spare, 0xFF, sizeof spare);
    const bool lastReads
        = FlashReadEnhanced(base + written - f.secPerPage, nullptr, spare, 1, FLASH_NO_READ_AHEAD)
        == 0;
    return 2 * written + (lastReads ? 1 : 0);
}

void scan_block(ScanWork& w, u16 b)
{
    FtlInfo& f = gFtlInfo;
    if (FtlIsBadBlk(b)) {
        set_used(w, b, true);
        return;
    }
    u8 spare[FTL_SPARE_PAGE_BYTES];
    const u32 next
        = (u32)(b + 1) < f.totalPhyBlk ? (u32)(b + 1) * f.secPerBlk : FLASH_NO_READ_AHEAD;
    if (!read_first_page(b, spare, next))
        return;
    SetBlkEcCount(b, FtlSpareEc(spare));
    // A first page cut between its physical pages (FtlSpareWhole) was the block's first program
    // since its erase: the block holds nothing current and is freed like an erased one.
    if (!FtlSpareWhole(spare))
        return;
    const u16 w0 = FtlSpareTagWord(spare);
    const u32 age = FtlSpareAge(spare);
    switch (FTL_TAG_KIND(w0)) {
    case FTL_TAG_CACHE:
        keep_cache_block(w, b, age);
        break;
    case FTL_TAG_DATA: {
        f.LbaTotleCount += age;
        const u16 lb = FtlSpareDataLb(spare);
        if (lb >= f.totalLogicBlk)
            break;
        if (w.map[lb] == 0) {
            w.map[lb] = b;
            set_used(w, b, true);
        } else {
            resolve_claim(w, b, spare, age, lb);
        }
        break;
    }
    case FTL_TAG_EXCH_JOURNAL:
        set_used(w, b, true);
        if (age < f.exchJournalAge
            || (age == f.exchJournalAge && f.exchJournalBlk < f.totalPhyBlk
                && journal_rank(b) <= journal_rank(f.exchJournalBlk))) {
            QueueIn(b);
        } else {
            if (f.exchJournalBlk < f.totalPhyBlk)
                QueueIn(f.exchJournalBlk);
            f.exchJournalAge = age;
            f.exchJournalBlk = b;
        }
        break;
    default:
        break;
    }
}

// The ring keeps the newest run of consecutive versions; older blocks are freed. The list then
// starts at entry 0.
void settle_cache_ring(ScanWork& w)
{
    FtlInfo& f = gFtlInfo;
    const u32 N = FTL_CACHE_BLOCKS;
    f.cacheVer = f.cacheBlk[N - 1] != 0 ? w.cacheAge[N - 1] : 0;
    for (s32 i = (s32)N - 2; i >= 0; i--) {
        if (f.cacheBlk[i] == 0)
            break;
        if (w.cacheAge[i] + 1 != w.cacheAge[i + 1]) {
            for (s32 k = i; k >= 0 && f.cacheBlk[k] != 0; k--) {
                QueueIn(f.cacheBlk[k]);
                f.cacheBlk[k] = 0;
            }
            break;
        }
    }
    u32 first = 0;
    while (first < N && f.cacheBlk[first] == 0)
        first++;
    for (u32 i = 0; i < N; i++)
        f.cacheBlk[i] = first + i < N ? f.cacheBlk[first + i] : 0;
}

// A pair stands for an exchange cut by the power loss only when the exchange block's last page
// is unwritten (or was cut between its physical pages, FtlSpareWhole, or cannot be read: a close
// whose copy failed at the last page left the exchange open) and both blocks' first pages name
// the same logical block.
void filter_pairs(ScanWork& w)
{
    FtlInfo& f = gFtlInfo;
    for (u32 i = 0; i < w.pairCount; i++) {
        const u16 s = w.pairs[2 * i], x = w.pairs[2 * i + 1];
        bool keep = s != x && s != 0 && x != 0 && s < f.totalPhyBlk && x < f.totalPhyBlk;
        if (keep) {
            u8 last[FTL_SPARE_PAGE_BYTES];
            memset(last, 0xFF, sizeof last);
            const bool lastRead = FlashReadEnhanced((u32)(x + 1) * f.secPerBlk - f.secPerPage,
                                      nullptr, last, 8, FLASH_NO_READ_AHEAD)
                == 0;
            u8 sp[FTL_SPARE_PAGE_BYTES], xp[FTL_SPARE_PAGE_BYTES];
            keep = (!lastRead || FtlSpareKind(last) != FTL_TAG_DATA || !FtlSpareWhole(last))
                && read_first_page(s, sp, FLASH_NO_READ_AHEAD) && FtlSpareKind(sp) == FTL_TAG_DATA
                && read_first_page(x, xp, FLASH_NO_READ_AHEAD)
                && FtlSpareDataLb(xp) == FtlSpareDataLb(sp);
        }
        if (!keep)
            w.pairs[2 * i] = w.pairs[2 * i + 1] = 0;
    }
}

bool is_pair_source(const ScanWork& w, u32 b)
{
    for (u32 i = 0; i < w.pairCount; i++)
        if (w.pairs[2 * i] == b && w.pairs[2 * i + 1] != 0)
            return true;
    return false;
}

// Enough free blocks for the map block and the recovery's merges, without touching the sources
// of interrupted exchanges.
void queue_spare_blocks(ScanWork& w)
{
    FtlInfo& f = gFtlInfo;
    // The blocks of a merge the power loss cut stay out too: the recovery redoes the merge.
    u16 mergeExch = 0, mergeSrc = 0, mergeTarget = 0;
    if (ExchJournalPendingMerge(&mergeExch, &mergeSrc, &mergeTarget) != 1)
        mergeExch = mergeSrc = mergeTarget = 0;
    u32 given = 0;
    for (u32 g = (u32)f.infoBlk + 1; g < f.totalPhyBlk; g += 32) {
        for (u32 b = g; b < g + 32 && b < f.totalPhyBlk; b++) {
            if (is_used(w, b) || is_pair_source(w, b)
                || (b != 0 && (b == mergeExch || b == mergeSrc || b == mergeTarget)))
                continue;
            QueueIn((u16)b);
            set_used(w, b, true);
            given++;
        }
        if (given > 4)
            break;
    }
}

} // namespace

s32 GetRemapTbl(void)
{
    FtlInfo& f = gFtlInfo;
    ScanWork w{};
    w.used = FtlSlotBuffer(0);
    w.pairs = (u16*)FtlSlotBuffer(1);
    w.map = (u16*)FtlSlotBuffer(2);
    f.exchJournalBlk = FTL_BLOCK_NONE16;
    f.exchJournalOffset = FTL_BLOCK_NONE16;
    f.exchJournalAge = 0;
    printk("GetRemapTbl...");
    memset(w.used, 0, (f.totalPhyBlk + 7) / 8);
    memset(w.pairs, 0, SCAN_PAIRS * 4);
    memset(w.map, 0, (u32)f.totalLogicBlk * 2);
    memset(f.cacheBlk, 0, sizeof f.cacheBlk);

    f.tablesClean = 0;

    for (u32 b = (u32)f.infoBlk + 1; b < f.totalPhyBlk; b++)
        scan_block(w, (u16)b);
    keep_pending_merge_blocks(w);
    settle_cache_ring(w);
    for (u32 i = 0; i < FTL_CACHE_BLOCKS; i++)
        if (f.cacheBlk[i] != 0)
            set_used(w, f.cacheBlk[i], true);
    filter_pairs(w);
    queue_spare_blocks(w);
    RemapTblInit(w.map);
    ExchBlkRecovery(w.pairs, w.used, SCAN_PAIRS);
    for (u32 b = (u32)f.infoBlk + 1; b < f.totalPhyBlk; b++)
        if (!is_used(w, b))
            QueueIn((u16)b);
    FtlCacheRecovery();
    printk("done\n");
    return 0;
}
