// The NAND layer's only calls into the layers above it.
//
// The layer sits below the FTL and the front end and includes none of their headers; where it
// needs them it calls one of the hooks declared here. Each hook is defined exactly once by the
// area that owns the behaviour (the yield by the front end, block replacement by the FTL). A
// program that runs the NAND layer without such an area links the stand-in of tests/support
// instead (cx_test_standin_<area>); there is no default definition, so a missing hook is a link
// error rather than a silent fallback.
#pragma once

#include "kapi.h"

// Yields the processor from a busy wait when the scheduling policy allows it. Defined by the
// front end, which yields only while the base driver's scheduling flag is set; the NAND layer
// calls it only while FlashWaitBusyScheduleEn is 1 and a program or erase is pending.
void cxNand_cond_resched(void);

// ---- block replacement (FlashProgError), defined by the FTL ----
//
// Replacing a failed block needs a free block, the block map, the open exchange or cache block
// written in the failed block, the bad-block table, and the FTL's page program (which erases a
// block at its first page and counts erases). The hooks run on the caller's thread from inside a
// page operation and may call the page operations again.

// 1 when the FTL is up and may replace blocks; 0 during its own start-up.
u32 FtlHookReplaceReady(void);
// Takes a free block out of the FTL's free queue to replace the FTL block of `psn`; 0 when none is
// left (or the FTL could not record the move).
u16 FtlHookTakeBlock(u32 psn);
// Points everything of the FTL that names the FTL block of `psn` at block `newBlk`: the block map
// of the logical block it holds, and the open exchange or cache block being filled in it.
void FtlHookMoveBlock(u32 psn, u16 newBlk);
// The failed program (n sectors) or erase (n = 0) at psn found no block to replace its block:
// the page is not on the flash. `words` are the failed page's first eight spare words (what kind
// of page it was and whose; null for an erase). Called once per such failure, in place of the
// replacement.
void FtlHookNotReplaced(u32 psn, u32 n, const u16* words);
// Adds FTL block `blk` to the bad-block table on the flash.
void FtlHookMarkBad(u16 blk);
// Programs the FTL page at psn through the FTL's program (erasing the block first at its first
// page). Returns 0, the PSN actually programmed when an erase failure moved the page, or -1 when
// nothing could be programmed.
s32 FtlHookProg(u32 psn, const void* data, void* spare, u32 cacheFlag);
