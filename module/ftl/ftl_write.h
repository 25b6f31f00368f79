// The FTL's logical write path (ftl_write.cpp): FtlWrite itself is declared in ftl.h.
#pragma once

#include "ftl/ftl_state.h"
#include "kapi.h"

// Writes `pages` whole FTL pages from lba (a page start) through exchange blocks. Returns 0.
s32 FtlWritePage(u32 lba, const void* data, u32 pages);
