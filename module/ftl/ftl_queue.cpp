// The free-block queue: a circular array kept sorted by erase count, head least worn.
//
// Where a block is taken depends on how hot the data going into it is (allocMode): hot data gets
// the least worn block, normal data the block a quarter into the young region, cold data the
// block in the middle of it, and a wear-levelling move a worn block from the rest region at the
// tail. Blocks with an erase count at or above maxLevelEc - 4 form the rest region.
#include "ftl/ftl_queue.h"

#include "ftl/ftl_map.h"
#include "ftl/ftl_queue_refill.h"
#include "ftl/ftl_snapshot.h"
#include "ftl/ftl_state.h"
#include "nand/nand_api.h"

// Index in freeQueue of queue position pos (0 = head).
static u32 at(u32 pos) { return (gFtlInfo.freeHead + pos) % FTL_FREE_QUEUE; }

// Worn enough for the rest region (a signed comparison: every block while maxLevelEc < 4).
static bool worn(u16 ec) { return (s32)ec >= (s32)gFtlInfo.maxLevelEc - 4; }

void QueueIn(u16 b)
{
    FtlInfo& f = gFtlInfo;
    const u16 e = FtlEcOf(b);
    if (b == 0)
        return;
    if (f.freeCount >= FTL_FREE_QUEUE) {
        QueueRefillNoteOverflow(); // found again by the next refill
        return;
    }
    // A block in the protected system area takes no ordinary data: its programs are refused.
    if (FtlBlkProtected(b))
        return;
    u32 j = 0;
    for (u32 i = 0; i < f.freeCount; i++) {
        const u16 q = f.freeQueue[at(i)];
        if (q == b)
            return;
        if (q >= f.ecTblEntries || EcTbl[q] <= e)
            j = i + 1;
    }
    for (u32 i = f.freeCount; i > j; i--)
        f.freeQueue[at(i)] = f.freeQueue[at(i - 1)];
    f.freeQueue[at(j)] = b;
    f.freeTail = (u16)((f.freeTail + 1) % FTL_FREE_QUEUE);
    f.freeCount += 1;
    if (worn(e))
        f.restCount += 1;
}

u16 QueueFreeOut(void)
{
    FtlInfo& f = gFtlInfo;
    if (f.freeCount == 0)
        return 0;
    const u32 young = f.freeCount > f.restCount ? f.freeCount - f.restCount : 0;
    u32 k = 0;
    if (f.allocMode == FTL_ALLOC_COLD)
        k = young / 2;
    else if (f.allocMode == FTL_ALLOC_NORMAL)
        k = young / 4;
    const u16 b = f.freeQueue[at(k)];
    for (u32 i = k; i > 0; i--)
        f.freeQueue[at(i)] = f.freeQueue[at(i - 1)];
    f.freeHead = (u16)((f.freeHead + 1) % FTL_FREE_QUEUE);
    if (young == 0)
        f.restCount -= 1;
    f.freeCount -= 1;
    return b;
}

u16 QueueRestOut(void)
{
    FtlInfo& f = gFtlInfo;
    if (f.restCount == 0 || f.restCount > f.freeCount)
        return QueueFreeOut();
    const u32 first = f.freeCount - f.restCount;
    const u16 b = f.freeQueue[at(first)];
    if (FtlEcOf(b) >= f.maxLevelEc)
        return QueueFreeOut();
    for (u32 i = first; i + 1 < f.freeCount; i++)
        f.freeQueue[at(i)] = f.freeQueue[at(i + 1)];
    f.freeTail = (u16)((f.freeTail + FTL_FREE_QUEUE - 1) % FTL_FREE_QUEUE);
    f.freeCount -= 1;
    f.restCount -= 1;
    return b;
}

u16 QueueOut(void)
{
    FtlInfo& f = gFtlInfo;
    if (f.wlEnable != 1)
        return QueueRestOut();
    const u32 young = f.freeCount > f.restCount ? f.freeCount - f.restCount : 0;
    u16 b;
    if (young > 15 || f.ftlReady != 1) {
        b = QueueFreeOut();
    } else {
        b = f.allocMode == FTL_ALLOC_COLD ? QueueRestOut() : QueueFreeOut();
        if (f.maxEc >= f.maxLevelEc)
            f.wlRequest = 1;
    }
    f.allocMode = FTL_ALLOC_NORMAL;
    return b;
}

// Takes the block at queue position k out, keeping the order of the others.
static void remove_at(u32 k)
{
    FtlInfo& f = gFtlInfo;
    if (f.restCount > 0 && k + f.restCount >= f.freeCount)
        f.restCount -= 1; // it lay in the rest region at the tail
    for (u32 i = k; i + 1 < f.freeCount; i++)
        f.freeQueue[at(i)] = f.freeQueue[at(i + 1)];
    f.freeTail = (u16)((f.freeTail + FTL_FREE_QUEUE - 1) % FTL_FREE_QUEUE);
    f.freeCount -= 1;
}

void QueueDrop(u16 b)
{
    for (u32 i = 0; i < gFtlInfo.freeCount; i++) {
        if (gFtlInfo.freeQueue[at(i)] == b) {
            remove_at(i);
            return;
        }
    }
}

u16 QueueLowestOut(void)
{
    FtlInfo& f = gFtlInfo;
    if (f.freeCount == 0)
        return 0;
    u32 k = 0;
    for (u32 i = 1; i < f.freeCount; i++)
        if (f.freeQueue[at(i)] < f.freeQueue[at(k)])
            k = i;
    const u16 b = f.freeQueue[at(k)];
    remove_at(k);
    return b;
}

u32 FtlBlkProtected(u16 b)
{
    return (u32)b * gFtlInfo.secPerBlk <= gFlashInfo.sysInfo.sysProtAddr ? 1 : 0;
}

void QueueDropProtected(void)
{
    FtlInfo& f = gFtlInfo;
    u16 kept[FTL_FREE_QUEUE];
    const u32 n = f.freeCount;
    bool drops = false;
    for (u32 i = 0; i < n; i++)
        drops = drops || FtlBlkProtected(f.freeQueue[at(i)]);
    if (drops)
        PwrOffSaveRemapTbl(FTL_MODE_CLEAR); // the queue loses blocks
    for (u32 i = 0; i < n; i++)
        kept[i] = f.freeQueue[at(i)];
    f.freeHead = f.freeTail = 0;
    f.freeCount = f.restCount = 0;
    for (u32 i = 0; i < n; i++)
        QueueIn(kept[i]);
}
