// Logical read path: address translation, read counting and block refresh.
#pragma once

#include "kapi.h"

// PSN of the sector at lba. lookup 0: its place in the block the map names (where to write);
// lookup 1: where its newest copy lies (through an open exchange's page map). Maps a fresh block
// when the logical block has none.
u32 GetRemap(u32 lba, u32 lookup);
// Maps a fresh block to logical block lb: its first and last page are programmed without data, so
// that a full scan finds the block's owner. The block is the one QueueOut chooses, or with lowest
// set the free block with the lowest number. Returns the block, or 0 when no free block is left
// (lb stays unmapped).
u16 FtlMapFreshBlock(u16 lb, u32 lowest);
// Counts a read of psn's block and runs one background re-read step when due.
void FlashReadCountLog(u32 psn);
// Clears every read counter and stops the background re-read.
void BlkReadCountInit(void);
// Refreshes at most one block recorded by the page operations as near its ECC limit.
void FlashRefreshHook(void);
