// The block erase of chips whose FTL block is several small physical blocks.
#pragma once

#include "kapi.h"

// Erases 8 / secPerPhyPage consecutive physical blocks from psn. Returns 0 when erased, refused
// or beyond the last chip; -1 at the first failing block.
s32 FlashBlockEraseSmallPage(u32 psn);
