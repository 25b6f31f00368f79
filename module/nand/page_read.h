// The page read: one logical page through the controller, the chunks checked by the BCH engine.
#pragma once

#include "kapi.h"

// Reads n sectors that lie inside one physical page (one two-plane page pair with twoPlaneRead).
// Returns the largest corrected-bit count of the chunks read (0 for 512-byte pages), -1 when a
// chunk was uncorrectable or the PSN lies beyond the last chip; n = 0 returns 0 at once. Sectors
// past the end of the page are not read. Caller: FlashReadEnhanced and the read-retry routines.
s32 FlashReadPage(u32 psn, void* data, void* spare, u32 n, u32 hint);
