// The logical-to-physical block map, its map pages and the info-page snapshots.
#pragma once

#include "kapi.h"

// Entry of logical block lb before the call (0 = not mapped or lb out of range); when nb is not
// 0 and below totalPhyBlk the entry becomes nb. A change that cannot be kept (every slot dirty and
// no free block for the map) turns the FTL read-only and fails the write under way.
u16 GetRemapBlk(u16 lb, u16 nb);
// Brings lb's map page into a slot, so that a change of lb's entry is kept without a free block
// (the next lookup of another page keeps a dirty slot). 1 when a slot holds it (or lb is out of
// range), 0 when no slot can take it: every slot is dirty and no free block takes the map pages;
// the FTL is then read-only. Callers that take a free block for the change hold first: the map's
// move into a new block gives its old block back, while a block taken before could be the last.
u32 MapPageHold(u16 lb);
// The entries of map page n without touching the slots: the first slot holding it, else its
// newest copy in the map block read into buf (FTL_MAP_ENTRIES entries). Null when that copy cannot
// be read. Writes nothing, so it may run inside a block replacement.
const u16* MapPageEntries(u32 n, u16* buf);
// Forgets the map pages found unreadable (start-up).
void FtlMapLostReset(void);
// 1 when logical block lb's map page did not read at run time: its block is unknown.
u32 FtlMapPageLost(u16 lb);
// Map pages that did not read since the start-up.
u32 FtlMapPagesLost(void);
// Writes every dirty map slot.
void SaveRemapBlk(void);
// Loads the slots from a complete map (one entry per logical block) and writes every map page to
// a new map block.
void RemapTblInit(const u16* map);
