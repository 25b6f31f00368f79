// The loader's bad-block table as the FTL keeps it: two copies on the flash, the list in RAM.
#pragma once

#include "kapi.h"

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
