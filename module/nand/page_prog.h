// The page program of chips whose logical page is several small physical pages.
#pragma once

#include "kapi.h"

// Programs 8 sectors (4 inside the system area) one physical page at a time; for chips whose
// logical page spans several small physical pages. Result as FlashProgEnhanced (a refusal by
// system protection is silent). Caller: FlashProgEnhanced.
s32 FlashProgSmallPage(u32 psn, const void* data, const void* spare);
