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
#include "ftl/ftl_map.h"
#include "ftl/ftl_page_remap.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_state.h"
#include "ftl/ftl_write.h"
#include "nand/nand_hooks.h"

// Not while the bad-block table is written: its blocks are fixed, and a replacement would record
// a bad block from inside the table's own update.
u32 FtlHookReplaceReady(void) { return gFtlInfo.ftlReady == 1 && FtlBbtWriting() == 0 ? 1 : 0; }

u16 FtlHookTakeBlock(void) { return QueueOut(); }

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

void FtlHookMoveBlock(u32 psn, u16 nb)
{
    FtlInfo& f = gFtlInfo;
    const u16 old = static_cast<u16>(psn / f.secPerBlk);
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
}

s32 FtlHookProg(u32 psn, const void* data, void* spare, u32 cacheFlag)
{
    return Ftl2FlashProg(psn, data, spare, cacheFlag);
}
