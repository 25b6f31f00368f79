// The free-block queue (sorted by erase count) and the bad-block table.
#pragma once

#include "kapi.h"

// Queues free block b at its erase-count place (ignores 0, a queued block, a full queue).
void QueueIn(u16 b);
// Takes a free block chosen by allocMode and the wear state; 0 when the queue is empty.
u16 QueueOut(void);
// Takes block b out of the queue when it is queued.
void QueueDrop(u16 b);
// Takes the lowest-numbered free block, whatever its wear; 0 when the queue is empty.
u16 QueueLowestOut(void);
// Takes the blocks of the protected system area out of the queue (QueueIn refuses them).
void QueueDropProtected(void);
// 1 when block b lies in the protected system area: the page operations refuse its programs, so
// it is never queued, and a metadata block found there takes no further records.
u32 FtlBlkProtected(u16 b);
// Takes a block from the young region; 0 when empty.
u16 QueueFreeOut(void);
// Takes the first worn block when it is below maxLevelEc, else a young one.
u16 QueueRestOut(void);
// Loads (and resynchronises) the loader's bad-block table: 0 loaded and plausible, -1 otherwise.
s32 GetBadBlkTbl(void);
// Adds bad block b to the table on the flash (both copies).
void SetBadBlkTbl(u16 b);
// 1 while SetBadBlkTbl programs the table blocks (their failures are not replaced).
u32 FtlBbtWriting(void);
// The logical block mapped to psn's block, or totalLogicBlk when none.
u16 GetUnremap(u32 psn);
// 1 when b is in the bad-block list.
u32 FtlIsBadBlk(u16 b);
