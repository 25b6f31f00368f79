// The search for the ID block the loader wrote, and the parameters it states.
#pragma once

#include "kapi.h"
#include "nand/flash_ident.h"

// Searches the first 200 physical blocks of chip select 0 for the boot loader's ID block, keeps
// its first four sectors in gIdDataBuf and applies its parameters (and its flash-info record,
// when it points at a valid one) to gFlashInfo. *rsvdBlocks receives the reserved block count it
// states, or L when no block qualified. Returns 0 when found, -1 otherwise. Caller: FlashInit,
// after the command table is filled.
s32 FlashIdBlockSearch(const FlashIdent* ident, u32* rsvdBlocks);
