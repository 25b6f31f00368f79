// The system area inside the FTL (ftl_sys_area.cpp): what the FTL itself needs of it.
#pragma once

#include "kapi.h"

// True (with a message) when [lba, lba + n) reaches into the system area, where ordinary writes
// are refused.
bool FtlSysAreaRefuses(u32 lba, u32 n);
