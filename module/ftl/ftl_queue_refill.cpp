// Free blocks the free queue has no room for.
//
// The free queue is part of the persistent header and names at most 1024 blocks, while the pool
// of a full-size chip holds several thousand. Blocks beyond that room are free but named by no
// list: the full scan queues what fits, a block given back to a full queue is left out, and a
// start-up from a snapshot knows only the queue it saved. Without more, the FTL would run out of
// blocks once a boot had taken about 1024 of them, with thousands still free.
//
// The refill finds them again by the rule of the full scan's last step: a pool block is free when
// nothing of the state names it. Named are the blocks up to the info block (the loader's area,
// the bad-block table, journal and info blocks), bad blocks, every block of the map (read from
// the slots and, for pages no slot holds, from the map block), both blocks of each open exchange,
// the cache ring, the appended metadata blocks, a refresh's staging block and the queued blocks.
// A block that the state names only in a local variable of a running operation (a merge target,
// a cache block given up, a wear-levelling move) would look free, so the refill runs only where no
// operation is under way: before each piece of a read or write entry call, never from inside the
// page operations or the block replacement. A map page that cannot be read stops the refill: the
// blocks it names are unknown, and queuing one of them would lose its data.
//
// The search goes on from where the last one stopped, so that every free block comes into the
// queue in turn and wear spreads over the whole pool.
#include <cstring>

#include "ftl/ftl_map.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_queue_refill.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_state.h"

// Below this many queued blocks a refill is due: more than one piece of an entry call takes.
#define QUEUE_REFILL_LOW (FTL_FREE_QUEUE / 2u)

// 1 while free blocks outside the queue may exist.
static u8 gQueueMayMiss;
// The pool block the next search starts at.
static u32 gRefillNext;
// One bit per physical block (block numbers are 16-bit): named by the state.
static u8 gNamed[65536u / 8u];
static u16 gMapPage[FTL_MAP_ENTRIES];

static void name(u32 b)
{
    if (b < gFtlInfo.totalPhyBlk)
        gNamed[b / 8] |= (u8)(1u << (b % 8));
}
static bool named(u32 b) { return (gNamed[b / 8] >> (b % 8)) & 1u; }

void QueueRefillInit(void)
{
    const FtlInfo& f = gFtlInfo;
    gQueueMayMiss = f.totalPhyBlk > FTL_FREE_QUEUE ? 1 : 0;
    gRefillNext = 0;
}

void QueueRefillNoteOverflow(void) { gQueueMayMiss = 1; }

u32 QueueRefillPending(void) { return gQueueMayMiss; }

// Marks every block the state names; false when a map page could not be read.
static bool name_used_blocks(void)
{
    FtlInfo& f = gFtlInfo;
    memset(gNamed, 0, sizeof gNamed);
    for (u32 b = 0; b <= f.infoBlk; b++)
        name(b);
    for (u32 i = 0; i < f.bbtCount && i < FTL_BBT_MAX; i++)
        name(f.bbtList[i]);
    const u32 pages = (f.totalLogicBlk + FTL_MAP_ENTRIES - 1) / FTL_MAP_ENTRIES;
    for (u32 n = 0; n < pages; n++) {
        const u16* entries = MapPageEntries(n, gMapPage);
        if (entries == nullptr)
            return false;
        const u32 first = n * FTL_MAP_ENTRIES;
        for (u32 i = 0; i < FTL_MAP_ENTRIES && first + i < f.totalLogicBlk; i++)
            name(entries[i]);
    }
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        const ExchBlkInfo& e = f.exchBlk[i];
        if (e.inUse != 1)
            continue;
        name(e.srcStart / f.secPerBlk);
        name(e.endPos / f.secPerBlk - 1);
    }
    for (u32 k = 0; k < FTL_CACHE_BLOCKS; k++)
        name(f.cacheBlk[k]);
    name(f.remapBlk);
    name(f.ecTblBlk);
    name(f.exchJournalBlk);
    name(f.pageRemapBlk);
    name(f.journalBlk);
    name(f.bbtBlkA);
    name(f.bbtBlkB);
    name(gFtlStagingBlk);
    for (u32 i = 0; i < f.freeCount && i < FTL_FREE_QUEUE; i++)
        name(f.freeQueue[(f.freeHead + i) % FTL_FREE_QUEUE]);
    return true;
}

s32 QueueRefill(void)
{
    FtlInfo& f = gFtlInfo;
    if (!name_used_blocks())
        return -1;
    const u32 first = (u32)f.infoBlk + 1;
    if (first >= f.totalPhyBlk)
        return 0;
    const u32 span = f.totalPhyBlk - first;
    u32 b = gRefillNext >= first && gRefillNext < f.totalPhyBlk ? gRefillNext : first;
    gQueueMayMiss = 0;
    for (u32 i = 0; i < span; i++, b = b + 1 < f.totalPhyBlk ? b + 1 : first) {
        if (named(b) || FtlBlkProtected((u16)b))
            continue;
        if (f.freeCount >= FTL_FREE_QUEUE) {
            gQueueMayMiss = 1; // the rest waits for the next refill
            break;
        }
        QueueIn((u16)b);
    }
    gRefillNext = b;
    return 0;
}

void QueueRefillIfLow(void)
{
    if (gQueueMayMiss == 1 && gFtlInfo.ftlReady == 1 && gFtlInfo.freeCount < QUEUE_REFILL_LOW)
        QueueRefill();
}

void QueueRefillLowest(void)
{
    FtlInfo& f = gFtlInfo;
    if (gQueueMayMiss != 1 || !name_used_blocks())
        return;
    u32 lowestQueued = f.totalPhyBlk;
    u16 highest = 0;
    for (u32 i = 0; i < f.freeCount && i < FTL_FREE_QUEUE; i++) {
        const u16 q = f.freeQueue[(f.freeHead + i) % FTL_FREE_QUEUE];
        if (q < lowestQueued)
            lowestQueued = q;
        if (q > highest)
            highest = q;
    }
    for (u32 b = (u32)f.infoBlk + 1; b < lowestQueued; b++) {
        if (named(b) || FtlBlkProtected((u16)b))
            continue;
        if (f.freeCount >= FTL_FREE_QUEUE)
            QueueDrop(highest); // back to the blocks outside the queue; a refill finds it again
        QueueIn((u16)b);
        return;
    }
}
