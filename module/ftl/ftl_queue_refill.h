// Free blocks the free queue has no room for (ftl_queue_refill.cpp).
#pragma once

#include "kapi.h"

// Resets the refill state for a new start-up: a pool larger than the queue may hold free blocks
// that no list names.
void QueueRefillInit(void);
// 1 while free blocks outside the queue may exist (a full queue left some out, or the pool is
// larger than the queue and no refill has named them all since).
u32 QueueRefillPending(void);
// Notes that a free block was left out of a full queue.
void QueueRefillNoteOverflow(void);
// Puts free blocks that no list names into the queue when it runs low and such blocks may exist.
// Only between two whole operations of an entry call (see the file's opening comment).
void QueueRefillIfLow(void);
// Puts every free block that no list names into the queue, as far as it has room. 0 when done
// (the queue may still be full), -1 when a map page could not be read (nothing queued).
s32 QueueRefill(void);
// Puts the lowest-numbered free block into the queue when no list names it (a full queue gives up
// its highest block for it), so that a choice of the lowest free block sees it. Same callers as
// QueueRefillIfLow.
void QueueRefillLowest(void);
