// Page maps of exchange blocks written out of order, their merge and their saved copy.
#pragma once

#include "ftl/ftl_state.h"
#include "kapi.h"

// Every record's pageRemap = 0, page map bound to its part of gExchPageRemapBuf, buffer all 0xFF.
void ExchPageRemapInit(void);
// Logical page at a (PSN or sector offset) is written at b: pageMap entry and pageRemap flag.
void ExchPageRemapAdd(ExchBlkInfo* e, u32 a, u32 b);
// Merges a page-remapped exchange into target (0: a new block); 1 when merged, 0 otherwise. The
// page map is reset either way.
u32 ExchPageRemapClose(ExchBlkInfo* e, u16 target);
// Saves gExchPageRemapBuf.
void ExchPageSaveRemapData(void);
// 0: buffer loaded from the saved copy the snapshot names; -1: none valid.
s32 ExchPageRemapLoadData(void);

// ExchPageRemapClose's answer when the merge needs a new block and the free queue is empty: the
// exchange is left open and untouched (still in page-remap mode, readable through its page map).
#define EXCH_MERGE_NO_BLOCK 2u

// The block replacement moved block `old` to `nb`: when `old` is the target of the merge under
// way, the merge continues in `nb`, and a new begin record names it, so that a power loss during
// the rest of the merge redoes it there. Caller: the FTL's block-replacement hook, before the
// failed block's pages are copied.
void ExchPageRemapTargetMoved(u16 old, u16 nb);
