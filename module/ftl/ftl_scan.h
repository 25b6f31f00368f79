// The power-on scan: the FTL's state rebuilt from the pool blocks' spare words.
#pragma once

#include "kapi.h"

// Full scan: rebuilds map, queue, exchanges, cache and erase counts from the flash. Returns 0.
s32 GetRemapTbl(void);
