// The free-block queue (sorted by erase count).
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
