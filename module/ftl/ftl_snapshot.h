// The FTL's state snapshots on the info block: saved at a clean shutdown, loaded at start-up.
#pragma once

#include "kapi.h"

// FTL_MODE_CLEAR: append a dirty marker (once after a clean state). FTL_MODE_SET: save every
// table and append a snapshot.
void PwrOffSaveRemapTbl(u32 mode);
// 0: state loaded from the newest snapshot; -1: no usable snapshot (run GetRemapTbl).
s32 PwrOnLoadRemapTbl(void);
