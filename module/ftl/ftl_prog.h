// The FTL's one page-program entry and its block erase (ftl_prog.cpp).
#pragma once

#include "kapi.h"

// Programs one FTL page at psn (data or null, spare array or null; w7 and w4 of the spare may be
// set). Erases the block first when psn is its first sector. 0; the PSN programmed when an erase
// failure moved the page to a replacement; -1 when the erase failed with no replacement (nothing
// programmed).
s32 Ftl2FlashProg(u32 psn, const void* data, void* spare, u32 cacheFlag);
// Erases the block whose first sector is *psn and counts the erase (*ec: the block's new count);
// an erase failure that moved the block to a replacement erases that one and moves *psn there.
// 0, or -1 when the erase failed with no replacement.
s32 FtlBlockErase(u32* psn, u32* ec);
// Block b was just erased (and counted) for a replacement: the next program of its first page
// does not erase it again.
void FtlProgNoteErased(u16 b);
