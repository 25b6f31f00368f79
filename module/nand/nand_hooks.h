// Hooks from the NAND layer into the layers above it.
//
// The busy waits of the NAND layer may yield the processor through cxNand_cond_resched, which the
// front end defines (it yields only while the base driver's scheduling flag allows). The NAND layer
// carries a weak default so that it links and runs without the front end.
//
// Block replacement after a failed program or erase (FlashProgError) needs the FTL: a free block,
// the block map, the open exchange and cache blocks that point at the failed block, the bad-block
// table, and the FTL's page program (which erases a block at its first page and counts erases).
// The FTL implements the FtlHook* calls below; tests of the NAND layer without the FTL link
// stand-ins from the shared test support. All of them run on the caller's thread from inside a
// page operation, so they may call back into the page operations.
#pragma once

#include "kapi.h"

// Yields the processor when the scheduling policy allows it.
void cxNand_cond_resched(void);

// 1 when the FTL is up and may replace blocks; 0 during its own start-up.
u32 FtlHookReplaceReady(void);
// Takes a free block out of the FTL's free queue; 0 when none is left.
u16 FtlHookTakeBlock(void);
// Points the FTL's tables that name the FTL block of `psn` at block `newBlk`: the block map of
// the logical block it holds, and the open exchange or the cache block that is being filled in it.
void FtlHookMoveBlock(u32 psn, u16 newBlk);
// Adds FTL block `blk` to the bad-block table on the flash.
void FtlHookMarkBad(u16 blk);
// Programs the FTL page at psn through the FTL's program (erasing the block first at its first
// page). Returns 0, the PSN actually programmed when an erase failure moved the page, or -1 when
// nothing could be programmed.
s32 FtlHookProg(u32 psn, const void* data, void* spare, u32 cacheFlag);
