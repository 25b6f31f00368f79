// The FTL's self-check.
//
// Every physical block belongs to exactly one owner at any moment between two entry points: the
// loader's area, a bad-block table copy, a metadata block (copy journal, info pages, map pages,
// erase counts, page maps, exchange journal), a logical block (of the system area or not), an
// open exchange (its exchange block, to which its logical block maps, and its source block), the
// cache ring, the free queue, or the bad-block table. A block with two owners is a block that two
// writers will erase under each other; a pool block with none is a block lost to the pool until
// the next full scan (or for good after a clean start). The check walks every table once, gives
// each block the role of the first table naming it, and reports any second naming with both
// roles. It also checks the free queue's own bookkeeping and that every map entry points into the
// pool.
//
// The check reads map pages that no map slot holds straight from the map block (never through the
// slots, whose eviction would write), and changes nothing else.
#include "ftl/ftl_self_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ftl/ftl_queue.h"
#include "ftl/ftl_queue_refill.h"
#include "ftl/ftl_state.h"
#include "nand/nand_api.h"

#define CHECK_MAP_SECTORS 2u // one map page: 512 entries

namespace {

// What the walk knows about each block: its first role and, for messages, a number naming the
// owner (logical block, exchange record, cache ring entry, ...).
struct BlockOwners {
    u8 role[65536];
    u32 owner[65536];
    bool set[65536];
};
BlockOwners gOwners;

struct Checker {
    FtlCheckProblem* out;
    int max;
    int found;
    u32 blocks;

    void problem(u16 blk, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void claim(u32 b, u8 role, u32 owner, const char* ownerKind);
};

void Checker::problem(u16 blk, const char* fmt, ...)
{
    if (found < max && out != nullptr) {
        out[found].blk = blk;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(out[found].what, sizeof out[found].what, fmt, ap);
        va_end(ap);
    }
    found++;
}

// Block b gets role (owner names who claims it, for the message); a block claimed before keeps
// its first role and the second claim is reported.
void Checker::claim(u32 b, u8 role, u32 owner, const char* ownerKind)
{
    if (b >= blocks) {
        problem(0, "%s %lu names block %lu beyond the flash", ownerKind, (unsigned long)owner,
            (unsigned long)b);
        return;
    }
    if (gOwners.set[b]) {
        problem((u16)b, "block %lu: %s (%lu) and %s (%s %lu)", (unsigned long)b,
            FtlBlockRoleName(gOwners.role[b]), (unsigned long)gOwners.owner[b],
            FtlBlockRoleName(role), ownerKind, (unsigned long)owner);
        return;
    }
    gOwners.set[b] = true;
    gOwners.role[b] = role;
    gOwners.owner[b] = owner;
}

u32 area_blocks(void)
{
    const FtlInfo& f = gFtlInfo;
    return f.secPerBlk == 0 ? 0 : (f.sysAreaSec + f.secPerBlk - 1) / f.secPerBlk;
}

// The map entry of logical block lb without touching the map slots: a slot holding its map page,
// or else the page's newest copy on the flash. false when the page cannot be read.
bool map_entry(u32 lb, u16* entry, u16* page, u32* pageNo)
{
    const FtlInfo& f = gFtlInfo;
    const u32 p = lb / FTL_MAP_ENTRIES;
    const u32 slots = f.slotCount <= FTL_MAP_SLOTS ? f.slotCount : FTL_MAP_SLOTS;
    for (u32 s = 0; s < slots; s++) {
        if (f.slotPage[s] == p) {
            *entry = f.mapSlot[s][lb % FTL_MAP_ENTRIES];
            return true;
        }
    }
    if (*pageNo != p) {
        *pageNo = FTL_NONE32;
        if (p >= FTL_MAP_PAGES || f.remapBlk == 0 || f.remapBlk >= f.totalPhyBlk
            || f.mapPageOffset[p] >= f.secPerBlk)
            return false;
        u8 spare[CHECK_MAP_SECTORS * 16];
        memset(spare, 0xFF, sizeof spare);
        if (FlashReadEnhanced((u32)f.remapBlk * f.secPerBlk + f.mapPageOffset[p], page, spare,
                CHECK_MAP_SECTORS, FLASH_NO_READ_AHEAD)
                != 0
            || (u32)(spare[0] | (spare[1] << 8)) != p)
            return false;
        *pageNo = p;
    }
    *entry = page[lb % FTL_MAP_ENTRIES];
    return true;
}

u32 exch_block_of(const ExchBlkInfo& e)
{
    return (e.endPos - gFtlInfo.secPerBlk) / gFtlInfo.secPerBlk;
}

// Gives every block its role; reports double claims and broken references on the way.
void walk(Checker& c)
{
    const FtlInfo& f = gFtlInfo;
    const u32 spb = f.secPerBlk;
    memset(gOwners.set, 0, sizeof gOwners.set);
    if (spb == 0 || f.totalPhyBlk == 0)
        return;

    // Bad blocks first: a bad block named anywhere else is the fault reported.
    for (u32 i = 0; i < f.bbtCount && i < FTL_BBT_MAX; i++) {
        const u16 b = f.bbtList[i];
        if (b < f.firstFtlBlk && b < c.blocks && !gOwners.set[b]) {
            // A factory bad block of the loader's area stays the loader's.
            continue;
        }
        c.claim(b, FTL_BLK_BAD, i, "bad-block entry");
    }
    for (u32 b = 0; b < f.firstFtlBlk && b < c.blocks; b++)
        if (!gOwners.set[b])
            c.claim(b, FTL_BLK_LOADER, b, "loader block");
    // The loader fixed these numbers: a failure in one of them is recorded bad, and the block
    // stays in its use (nothing can take its place), so a bad one keeps its role.
    const u16 fixedBlocks[4] = {f.bbtBlkA, f.bbtBlkB, f.journalBlk, f.infoBlk};
    const u8 fixedRoles[4] = {FTL_BLK_BBT, FTL_BLK_BBT, FTL_BLK_METADATA, FTL_BLK_METADATA};
    const char* const fixedNames[4]
        = {"bad-block table copy", "bad-block table copy", "copy journal", "info block"};
    for (u32 k = 0; k < 4; k++) {
        const u16 b = fixedBlocks[k];
        if (b == 0)
            continue;
        if (b < c.blocks && gOwners.set[b] && gOwners.role[b] == FTL_BLK_BAD) {
            gOwners.role[b] = fixedRoles[k];
            gOwners.owner[b] = k;
            continue;
        }
        c.claim(b, fixedRoles[k], k, fixedNames[k]);
    }
    if (f.remapBlk != 0)
        c.claim(f.remapBlk, FTL_BLK_METADATA, 2, "map block");
    if (f.ecTblBlk != FTL_BLOCK_NONE16)
        c.claim(f.ecTblBlk, FTL_BLK_METADATA, 3, "erase-count block");
    if (f.pageRemapBlk != FTL_BLOCK_NONE16)
        c.claim(f.pageRemapBlk, FTL_BLK_METADATA, 4, "page-map block");
    if (f.exchJournalBlk != FTL_BLOCK_NONE16)
        c.claim(f.exchJournalBlk, FTL_BLK_METADATA, 5, "exchange journal");

    // The map: every entry inside the pool, the exchange blocks of open exchanges excepted (their
    // own claim follows).
    bool exchMapped[FTL_EXCH_RECORDS] = {};
    const u32 area = area_blocks();
    static u16 page[FTL_MAP_ENTRIES];
    u32 pageNo = FTL_NONE32;
    u32 unreadPage = FTL_NONE32;
    for (u32 lb = 0; lb < f.totalLogicBlk; lb++) {
        u16 pb = 0;
        if (!map_entry(lb, &pb, page, &pageNo)) {
            if (unreadPage != lb / FTL_MAP_ENTRIES)
                c.problem(f.remapBlk, "map page %lu does not read", (unsigned long)(lb / 512));
            unreadPage = lb / FTL_MAP_ENTRIES;
            continue;
        }
        if (pb == 0)
            continue;
        if (pb <= f.infoBlk || pb >= f.totalPhyBlk) {
            c.problem(pb, "logical block %lu maps to block %lu outside the pool", (unsigned long)lb,
                (unsigned long)pb);
            continue;
        }
        bool exch = false;
        for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
            const ExchBlkInfo& e = f.exchBlk[i];
            if (e.inUse == 1 && e.logicBlk == lb && exch_block_of(e) == pb) {
                exch = true;
                exchMapped[i] = true;
            }
        }
        if (!exch)
            c.claim(pb, lb < area ? FTL_BLK_SYS_AREA : FTL_BLK_DATA, lb, "logical block");
    }

    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        const ExchBlkInfo& e = f.exchBlk[i];
        if (e.inUse != 1)
            continue;
        const u32 x = exch_block_of(e);
        if (e.endPos % spb != 0 || e.srcStart % spb != 0 || e.writePos < x * spb
            || e.writePos > e.endPos || e.logicBlk >= f.totalLogicBlk) {
            c.problem((u16)x, "exchange %lu: positions out of its block", (unsigned long)i);
            continue;
        }
        if (!exchMapped[i])
            c.problem((u16)x, "exchange %lu: logical block %lu does not map to its block %lu",
                (unsigned long)i, (unsigned long)e.logicBlk, (unsigned long)x);
        const u32 s = e.srcStart / spb;
        if (s <= f.infoBlk || s >= f.totalPhyBlk || x <= f.infoBlk || x >= f.totalPhyBlk) {
            c.problem((u16)x, "exchange %lu: blocks %lu / %lu outside the pool", (unsigned long)i,
                (unsigned long)s, (unsigned long)x);
            continue;
        }
        c.claim(x, FTL_BLK_EXCHANGE, i, "exchange");
        c.claim(s, FTL_BLK_EXCH_SOURCE, i, "exchange source");
    }

    for (u32 k = 0; k < FTL_CACHE_BLOCKS; k++)
        if (f.cacheBlk[k] != 0)
            c.claim(f.cacheBlk[k], FTL_BLK_CACHE, k, "cache ring entry");

    // The free queue: its bookkeeping, then each entry.
    if (f.freeCount > FTL_FREE_QUEUE || f.restCount > f.freeCount || f.freeHead >= FTL_FREE_QUEUE
        || f.freeTail != (f.freeHead + f.freeCount) % FTL_FREE_QUEUE)
        c.problem(0, "free queue: head %u tail %u count %u rest %u", f.freeHead, f.freeTail,
            f.freeCount, f.restCount);
    const u32 queued = f.freeCount <= FTL_FREE_QUEUE ? f.freeCount : FTL_FREE_QUEUE;
    for (u32 i = 0; i < queued; i++) {
        const u16 b = f.freeQueue[(f.freeHead + i) % FTL_FREE_QUEUE];
        if (b <= f.infoBlk || b >= f.totalPhyBlk || FtlBlkProtected(b))
            c.problem(b, "free queue entry %lu: block %lu is %s", (unsigned long)i,
                (unsigned long)b,
                b >= f.totalPhyBlk ? "beyond the flash"
                                   : (FtlBlkProtected(b) ? "protected" : "outside the pool"));
        c.claim(b, FTL_BLK_FREE, i, "free queue entry");
    }
}

} // namespace

const char* FtlBlockRoleName(u8 role)
{
    static const char* const names[] = {"loader", "system area", "bad-block table", "metadata",
        "free", "data", "exchange", "cache", "bad", "unknown", "exchange source"};
    return role < sizeof names / sizeof names[0] ? names[role] : "?";
}

u32 FtlBlockRoles(u8* roles, u32 n)
{
    const FtlInfo& f = gFtlInfo;
    if (n > f.totalPhyBlk)
        n = f.totalPhyBlk;
    Checker c{nullptr, 0, 0, f.totalPhyBlk};
    walk(c);
    for (u32 b = 0; b < n; b++)
        roles[b] = gOwners.set[b] ? gOwners.role[b] : (u8)FTL_BLK_UNKNOWN;
    return n;
}

int FtlSelfCheck(FtlCheckProblem* out, int max)
{
    const FtlInfo& f = gFtlInfo;
    Checker c{out, max < 0 ? 0 : max, 0, f.totalPhyBlk};
    walk(c);
    // A pool block claimed by nothing is lost, unless the queue had no room for it (the next
    // refill finds it) or the system area's protection covers it (such blocks take no records
    // and are left out on purpose).
    if (f.freeCount < FTL_FREE_QUEUE && QueueRefillPending() == 0) {
        for (u32 b = (u32)f.infoBlk + 1; b < f.totalPhyBlk; b++)
            if (!gOwners.set[b] && !FtlBlkProtected((u16)b))
                c.problem(
                    (u16)b, "block %lu: claimed by nothing (lost to the pool)", (unsigned long)b);
    }
    // Cached slots name the ring block of their newest logged copy.
    for (u32 i = 0; i < FTL_CACHE_SLOTS; i++) {
        const CacheSlot& s = f.cacheSlot[i];
        if (!s.valid || s.cacheBlkNo == 0)
            continue;
        bool inRing = false;
        for (u32 k = 0; k < FTL_CACHE_BLOCKS; k++)
            inRing = inRing || f.cacheBlk[k] == s.cacheBlkNo;
        if (!inRing)
            c.problem(s.cacheBlkNo, "cache slot %lu names block %lu outside the cache ring",
                (unsigned long)i, (unsigned long)s.cacheBlkNo);
    }
    return c.found;
}
