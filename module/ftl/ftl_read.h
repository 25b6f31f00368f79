// Logical read path: address translation, read counting and block refresh.
#pragma once

#include "kapi.h"

// PSN of the sector at lba. lookup 0: its place in the block the map names (where to write);
// lookup 1: where its newest copy lies (through an open exchange's page map). Maps a fresh block
// when the logical block has none.
u32 GetRemap(u32 lba, u32 lookup);
// The block of logical block lb; one without a block is mapped as GetRemap maps it, but onto the
// lowest-numbered free block. 0 when no free block is left.
u16 MapLowestFreeBlock(u16 lb);
// Counts a read of psn's block and runs one background re-read step when due.
void FlashReadCountLog(u32 psn);
// Clears every read counter and stops the background re-read.
void BlkReadCountInit(void);
// Refreshes at most one block recorded by the page operations as near its ECC limit.
void FlashRefreshHook(void);
// The free block a refresh is staging a copy in (0: none). The block replacement moves it when a
// program of the copy fails there.
extern u16 gFtlStagingBlk;
