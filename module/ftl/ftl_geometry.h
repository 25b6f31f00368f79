// The flash geometries the FTL's stored formats can hold (ftl_geometry.cpp).
#pragma once

#include "kapi.h"

// Checks the flash geometry of gFlashInfo (pages, blocks) against the FTL's tables; after the
// bad-block table is loaded (logical blocks known) it checks the map too. Prints why and returns
// -1 for a geometry the formats cannot hold, else 0.
s32 FtlGeometryCheck(void);
