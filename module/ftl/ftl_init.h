// Reset of the FTL state record from the flash geometry.
#pragma once

#include "kapi.h"

// Resets gFtlInfo: geometry from gFlashInfo, empty free queue, closed exchanges, cache, wear and
// read-count state reset, no page-remap copy.
void FtlVarInit(void);
