// The read-only state of a worn-out pool (the FTL's own side; FtlReadOnly is in ftl.h).
#pragma once

#include "kapi.h"

// Leaves the state (start-up, before the pool is known).
void FtlReadOnlyReset(void);
// Enters the state now, saying why once (a map page that does not read, say).
void FtlReadOnlyEnter(const char* why);
// Blocks the pool can give: free blocks plus one per open exchange.
u32 FtlPoolReserve(void);
// Enters the state when a new block for data would leave the pool unable to give one replacement
// and one merge; returns FtlReadOnly(). Caller: the start-up once the pool is rebuilt, every write
// before it programs anything, and every taking of a free block for new data.
int FtlReadOnlyCheck(void);
// A program or erase failed and no free block could replace its block: the data of that page is
// not on the flash. Counted (the write under way fails). Caller: the block replacement's hook.
void FtlReadOnlyUnrepaired(void);
// The map cannot take a change: every map slot is dirty and no free block takes the map pages.
// Enters the state (there is no free block at all). With lost 1 a change was asked for and not
// kept: counted as a failure nothing repaired, so that the write under way fails.
void FtlReadOnlyMapFull(u32 lost);
// Failures that nothing replaced since the start-up; a write that sees the count change fails.
u32 FtlUnrepairedCount(void);
