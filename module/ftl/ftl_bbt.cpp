// The bad-block table: loading and resynchronising the loader's two copies, adding bad blocks,
// and the reverse lookup from a physical block to the logical block that owns it.
//
// The loader writes two copies of the table into two blocks among the first 50 after its own
// area. Each table page carries the whole list and, in its spare words, the format word, the
// logical capacity and the numbers of the table, journal and info blocks. Pages are appended at
// the same offsets in both copies, A before B, so after a power loss between the two programs the
// copy with the newer page is loaded and both copies are rewritten from page 0. A power loss
// or a failure during a program leaves a page that does not read whole: the newest page that
// does, of either copy, is loaded then, and both copies are rewritten too, so that no page is
// programmed twice. An update after the last page starts both copies over at page 0, A first: a
// cut between the two leaves A at page 0 beside B at its last page, and A's page is the newer.
//
// Start-up refuses a table whose leading run of entries (up to the first 0xFFFF) lists more bad
// blocks than a sixteenth of the flash, as not the loader's. Blocks that go bad beyond that count
// are still recorded, since a block known bad only in RAM would be queued again, or win its
// logical block over its replacement, after the next full scan: the stored list then holds the
// first sixteenth, one 0xFFFF entry, and the further bad blocks behind it. In RAM the list stays
// contiguous.
//
// The table blocks are the loader's and never move: a failed program or erase in them is not
// replaced (a copy of a table page in some other block would only be lost), the other copy keeps
// the table, and the start-up resynchronises the two.
#include <cstring>

#include "ftl/ftl_bbt.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "nand/nand_api.h"

#define BBT_SEARCH_BLOCKS   50u
#define BBT_MAX_READ_ERRORS 5u
#define BBT_LIST_SECTORS    8u // the list fills 4096 bytes

// Page buffer of the table writes of SetBadBlkTbl: its own, since it runs inside the recovery of
// a failed program, whose data may lie in any shared buffer.
static u8 bbtPage[FTL_PAGE_BUF_BYTES];

// 1 while SetBadBlkTbl programs the table blocks: block replacement stays off meanwhile.
static u32 bbtWriting;

u32 FtlBbtWriting(void) { return bbtWriting; }

// Entries of the leading run that start-up accepts; further ones are stored behind a gap.
static u32 leading_limit(void) { return gFtlInfo.totalPhyBlk / 16u; }

// Stored entries (gap included) of a list of n bad blocks.
static u32 stored_entries(u32 n) { return n > leading_limit() ? n + 1 : n; }

u32 FtlIsBadBlk(u16 b)
{
    const FtlInfo& f = gFtlInfo;
    for (u32 i = 0; i < f.bbtCount && i < FTL_BBT_MAX; i++)
        if (f.bbtList[i] == b)
            return 1;
    return 0;
}

// The newest page of a table copy in block b: its PSN, or FTL_NONE32 when b holds no copy.
// One sector of each page is read, without read-ahead: the chip would only load the same page
// again. *damaged is set when a page of the copy could not be read (a program cut by a power
// loss or failed): the copies are then written again from page 0, so that no page is programmed
// a second time. Page 0 counts as any other: when its program failed, the table pages behind it
// still make the block a copy (pages are programmed in order, so none follows an unwritten one).
static u32 find_copy(u32 b, u8* buf, u8* spare, bool* damaged)
{
    const FtlInfo& f = gFtlInfo;
    const u32 first = b * f.secPerBlk;
    u32 newest = FTL_NONE32;
    u32 errors = 0;
    for (u32 off = 0; off < f.secPerBlk; off += f.secPerPage) {
        if (FlashReadEnhanced(first + off, buf, spare, 1, FLASH_NO_READ_AHEAD) != 0) {
            if (++errors > BBT_MAX_READ_ERRORS)
                break;
            continue;
        }
        if (FtlSpareTagWord(spare) != FTL_TAG_BBT)
            break;
        newest = first + off;
    }
    if (newest != FTL_NONE32 && errors > 0)
        *damaged = true;
    return newest;
}

// Reads the table page at psn (the list and the spare words) into buf and spare. Returns 0 when
// it reads, carries the table tag and was programmed to its end: a cut between the physical
// pages of a page leaves the later ones erased, and they read without error but hold neither the
// rest of the list nor the words naming the table blocks (w7, the info block, is never 0xFFFF
// in a whole page).
static s32 read_table_page(u32 psn, u8* buf, u8* spare)
{
    memset(buf, 0, FTL_PAGE_BYTES);
    memset(spare, 0xFF, FTL_SPARE_BYTES);
    if (FlashReadEnhanced(psn, buf, spare, BBT_LIST_SECTORS, FLASH_NO_READ_AHEAD) != 0)
        return -1;
    return FtlSpareTagWord(spare) == FTL_TAG_BBT && FtlSpareWhole(spare) ? 0 : -1;
}

// Loads the chosen page, or else the newest table page that reads, from the newest offset down,
// the chosen copy's page before the other's at the same offset. A failed or cut program can leave
// a copy's newest page with a readable first sector (so the search counts it) and an unreadable
// rest; the other copy, or an older page, still holds the table. Returns the PSN loaded, or
// FTL_NONE32 when no page reads.
static u32 load_newest_readable(u32 chosen, u32 other, u8* buf, u8* spare)
{
    if (read_table_page(chosen, buf, spare) == 0)
        return chosen;
    const u32 spb = gFtlInfo.secPerBlk;
    const u32 copies[2] = {chosen, other};
    u32 top = chosen % spb;
    if (other != FTL_NONE32 && other % spb > top)
        top = other % spb;
    for (u32 off = top + gFtlInfo.secPerPage; off >= gFtlInfo.secPerPage;) {
        off -= gFtlInfo.secPerPage;
        for (u32 c : copies) {
            if (c == FTL_NONE32 || off > c % spb)
                continue;
            const u32 psn = c - c % spb + off;
            if (psn != chosen && read_table_page(psn, buf, spare) == 0)
                return psn;
        }
    }
    return FTL_NONE32;
}

// Programs the loaded table page (data and spare in buf) as page 0 of block b; true when it reads
// back as a table page. Nothing replaces a failed program during the start-up.
static bool write_copy_page0(u32 b, u8* buf)
{
    Ftl2FlashProg(b * gFtlInfo.secPerBlk, buf, buf + FTL_PAGE_BYTES, 0);
    FlashWaitBusy(0, nullptr);
    u8 spare[FTL_SPARE_SLOT];
    return FlashReadEnhanced(b * gFtlInfo.secPerBlk, nullptr, spare, 1, FLASH_NO_READ_AHEAD) == 0
        && FtlSpareTagWord(spare) == FTL_TAG_BBT;
}

// Find: the newest page of the first two table copies in the search range (copy[0] the lower
// block). Returns how many were found; *damaged as find_copy sets it.
static u32 find_copies(u8* buf, u8* spare, u32 copy[2], bool* damaged)
{
    const FtlInfo& f = gFtlInfo;
    u32 found = 0;
    for (u32 b = f.firstFtlBlk;
         b < (u32)f.firstFtlBlk + BBT_SEARCH_BLOCKS && b < f.totalPhyBlk && found < 2; b++) {
        const u32 newest = find_copy(b, buf, spare, damaged);
        if (newest != FTL_NONE32)
            copy[found++] = newest;
    }
    return found;
}

// Choose: the copy holding the newer table, P or Q (Q only when two were found).
static u32 choose_copy(u32 P, u32 Q, u32 found)
{
    const u32 spb = gFtlInfo.secPerBlk;
    u32 chosen = P;
    if (found == 2 && Q % spb > P % spb)
        chosen = Q;
    // An update that starts both copies over programs copy A's page 0 first: A at page 0 beside B
    // at the last page is that update cut before B, so A holds the newer table.
    if (found == 2 && P % spb == 0 && Q % spb == spb - gFtlInfo.secPerPage)
        chosen = P;
    return chosen;
}

// Repair: both blocks the loaded table names get it as their page 0 again, the block it was not
// loaded from first (the loaded one is overwritten last). *P and *Q become the blocks' first
// PSNs. Returns -1 when the table names blocks outside the pool (nothing written).
static s32 repair_copies(u32 load, u8* buf, const u8* spare, u32* P, u32* Q)
{
    const FtlInfo& f = gFtlInfo;
    const u32 spb = f.secPerBlk;
    const u16 a = FtlSpareBbtBlkA(spare), bb = FtlSpareBbtBlkB(spare);
    if (a < f.firstFtlBlk || bb < f.firstFtlBlk || a >= f.totalPhyBlk || bb >= f.totalPhyBlk)
        return -1;
    const u32 from = load / spb;
    FlashSysProtSet(FLASH_SYS_PROT_OFF);
    if (from == a || from == bb) {
        // The copy loaded from is erased only once the other holds the table again: with both
        // programs failing, neither copy would hold it and the next start-up would refuse the
        // flash. When the other copy failed, the loaded one stays as it is and the next update
        // goes on behind its newest page (in both blocks; the next start-up finds one copy
        // and repairs again).
        const u32 other = from == a ? bb : a;
        if (!write_copy_page0(other, buf)) {
            FlashSysProtSet(0);
            *P = load;
            *Q = other * spb + load % spb;
            return 0;
        }
        write_copy_page0(from, buf);
    } else {
        // Loaded from a block the table does not name: both named blocks get the table.
        write_copy_page0(a, buf);
        write_copy_page0(bb, buf);
    }
    FlashSysProtSet(0);
    *P = a * spb;
    *Q = bb * spb;
    return 0;
}

// Load: the table's words and its list into the state record. Returns the length of the leading
// run of entries.
static u32 load_table(const u8* buf, const u8* spare, u32 P, u32 Q)
{
    FtlInfo& f = gFtlInfo;
    const u32 spb = f.secPerBlk;
    f.bbtVersion = FtlSpareBbtVersion(spare);
    f.totalLogicBlkRaw = f.totalLogicBlk = FtlSpareBbtLogicRaw(spare);
    f.journalBlk = FtlSpareBbtJournal(spare);
    f.infoBlk = FtlSpareBbtInfo(spare);

    const u32 entries = f.bbtMax < FTL_BBT_MAX ? f.bbtMax : FTL_BBT_MAX;
    u32 count = 0;
    for (u32 i = 0; i < entries; i++) {
        const u16 e = (u16)(buf[2 * i] | (buf[2 * i + 1] << 8));
        f.bbtList[i] = e;
        if (e != 0xFFFF && count == i)
            count = i + 1;
    }
    f.bbtCount = (u16)count;
    f.bbtBlkA = (u16)((P < Q ? P : Q) / spb);
    f.bbtBlkB = (u16)((P < Q ? Q : P) / spb);
    f.bbtOffset = (u16)(P % spb);
    return count;
}

// Bad blocks recorded behind the gap of a full leading run of `count` entries join the list in
// RAM.
static void join_entries_behind_gap(u32 count)
{
    FtlInfo& f = gFtlInfo;
    const u32 entries = f.bbtMax < FTL_BBT_MAX ? f.bbtMax : FTL_BBT_MAX;
    if (count != leading_limit() || count + 1 >= entries)
        return;
    u32 extra = count + 1;
    while (extra < entries && f.bbtList[extra] != 0xFFFF)
        extra++;
    for (u32 i = count + 1; i < extra; i++)
        f.bbtList[i - 1] = f.bbtList[i];
    if (extra > count + 1) {
        f.bbtList[extra - 1] = 0xFFFF;
        f.bbtCount = (u16)(extra - 1);
    }
}

// Start-up's read of the bad-block table in five steps: find the copies, choose the newer, load
// its newest readable page, repair the copies when they differ or one is damaged, and validate
// what was loaded.
s32 GetBadBlkTbl(void)
{
    FtlInfo& f = gFtlInfo;
    f.bbtCount = 0;
    f.bbtMax = FTL_BBT_MAX;
    f.bbtBlkA = f.bbtBlkB = f.journalBlk = f.infoBlk = 0;
    memset(f.bbtList, 0xFF, sizeof f.bbtList);
    const u32 spb = f.secPerBlk;
    if (spb == 0 || f.secPerPage == 0)
        return -1;

    u8* buf = FtlSlotBuffer(0);
    u8* spare = buf + FTL_PAGE_BYTES;
    u32 copy[2] = {FTL_NONE32, FTL_NONE32};
    bool damaged = false;
    const u32 found = find_copies(buf, spare, copy, &damaged);
    if (found == 0)
        return -1;

    u32 P = copy[0], Q = copy[1];
    const u32 chosen = choose_copy(P, Q, found);
    const u32 load = load_newest_readable(chosen, chosen == P ? Q : P, buf, spare);
    if (load == FTL_NONE32)
        return -1;
    if (load != chosen)
        damaged = true;
    f.bbtVersion = FtlSpareBbtVersion(spare);

    if ((found == 1 || P % spb != Q % spb || damaged)
        && repair_copies(load, buf, spare, &P, &Q) != 0)
        return -1;

    const u32 count = load_table(buf, spare, P, Q);
    if ((f.bbtVersion >> 8) != 4 || f.totalLogicBlk >= f.totalPhyBlk
        || f.totalLogicBlk < f.totalPhyBlk / 2 || f.bbtCount > f.totalPhyBlk / 16)
        return -1;
    join_entries_behind_gap(count);
    // The journal and info blocks are pool-start blocks the loader chose; numbers outside the
    // flash would make every later access go astray.
    if (f.journalBlk >= f.totalPhyBlk || f.infoBlk >= f.totalPhyBlk || f.infoBlk < f.firstFtlBlk)
        return -1;
    return 0;
}

// Programs the table page at offset off of both copies, A first.
static void write_table_pages(u32 off)
{
    FtlInfo& f = gFtlInfo;
    const u32 lead = f.bbtCount > leading_limit() ? leading_limit() : f.bbtCount;
    for (u32 k = 0; k < 2; k++) {
        u8* page = bbtPage;
        memset(page, 0, FTL_PAGE_BYTES);
        memset(page, 0xFF, FTL_BBT_MAX * 2);
        memcpy(page, f.bbtList, lead * 2);
        if (f.bbtCount > lead)
            memcpy(page + (lead + 1) * 2, f.bbtList + lead, (f.bbtCount - lead) * 2u);
        memset(page + FTL_PAGE_BYTES, 0xFF, FTL_SPARE_BYTES);
        FtlSpareBbt(page + FTL_PAGE_BYTES, f.bbtVersion, f.totalLogicBlkRaw, f.bbtBlkA, f.bbtBlkB,
            f.journalBlk, f.infoBlk);
        const u16 blk = k == 0 ? f.bbtBlkA : f.bbtBlkB;
        Ftl2FlashProg(blk * f.secPerBlk + off, page, page + FTL_PAGE_BYTES, 0);
    }
}

void SetBadBlkTbl(u16 b)
{
    FtlInfo& f = gFtlInfo;
    if (f.bbtCount >= f.bbtMax || f.bbtCount >= FTL_BBT_MAX || FtlIsBadBlk(b))
        return;
    f.bbtList[f.bbtCount] = b;
    f.bbtCount += 1;
    if (f.bbtBlkA == 0 || f.bbtBlkB == 0)
        return; // no table loaded: nothing to write it into
    if (stored_entries(f.bbtCount) > FTL_BBT_MAX)
        return; // the stored list is full: the block stays out of use for this run only
    // A program still pending from before is completed (and replaced) first.
    FlashWaitBusy(f.bbtBlkA * f.secPerBlk, nullptr);
    FlashSysProtSet(FLASH_SYS_PROT_OFF);
    bbtWriting = 1;
    if ((u32)f.bbtOffset + f.secPerPage < f.secPerBlk) {
        f.bbtOffset += f.secPerPage;
        write_table_pages(f.bbtOffset);
    } else {
        f.bbtOffset = 0;
        write_table_pages(0);
    }
    // The status of copy B's program is checked while replacement is still off.
    FlashWaitBusy(f.bbtBlkB * f.secPerBlk + f.bbtOffset, nullptr);
    bbtWriting = 0;
    FlashSysProtSet(0);
}

u16 GetUnremap(u32 psn)
{
    const FtlInfo& f = gFtlInfo;
    const u16 pb = (u16)(psn / f.secPerBlk);
    if (pb == 0)
        return f.totalLogicBlk; // 0 is the entry of every unmapped logical block
    // The map pages are read without going through the slots: a lookup that evicts a slot could
    // write every dirty slot, and this runs inside the block replacement too.
    static u16 entries[FTL_MAP_ENTRIES];
    const u32 pages = (f.totalLogicBlk + FTL_MAP_ENTRIES - 1) / FTL_MAP_ENTRIES;
    for (u32 n = 0; n < pages; n++) {
        const u16* e = MapPageEntries(n, entries);
        for (u32 i = 0; e != nullptr && i < FTL_MAP_ENTRIES; i++)
            if (e[i] == pb && n * FTL_MAP_ENTRIES + i < f.totalLogicBlk)
                return (u16)(n * FTL_MAP_ENTRIES + i);
    }
    return f.totalLogicBlk;
}
