// What identification hands from one start-up step to the next (internal to FlashInit).
//
// FlashInit decodes the ID bytes once; the ID-block search then needs a few of the decoded
// values again (the logical-page factor L, the die shift, chip 0's device code) to recompute the
// geometry when the ID block states other page sizes, and to apply the vendor defaults.
#pragma once

#include "kapi.h"

struct FlashIdent {
    u8 chip0Id[5];    // the five ID bytes of chip select 0
    u32 logicalPages; // L: physical pages per logical page (planeNum, or 8 / secPerPhyPage)
    u32 dieShift;     // dies per chip select as a shift, from the third ID byte
    u32 retryHandle;  // read-retry routine chosen from the ID bytes (FLASH_READ_RETRY_*)
};

// Physical pages per die of chip select 0 when a chip select holds 2^dieShift dies:
// (chipSec[0] / secPerPhyPage) >> dieShift. secPerPhyPage must not be 0. The one formula for
// pagePerDie, used by every step that sets it.
u32 FlashPagePerDie(u32 dieShift);

// Sets secPerPage, secPerBlock, pagePerBlock and pagePerDie from secPerPhyPage, secPerPhyBlock
// and chipSec[0] for the logical-page factor and die shift of `ident`. secPerPhyPage must not
// be 0. Caller: FlashInit and the ID-block search.
void FlashApplyPageGeometry(const FlashIdent* ident);
