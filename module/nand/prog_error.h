// Block replacement after a failed program or erase.
//
// FlashWaitBusy calls FlashProgError while completing a program or erase whose status reported a
// failure. The full replacement (take a free block, move the valid pages, program the failed page
// again, mark the old block bad) needs the FTL's queues and tables; until the FTL is up the
// failure is only reported and the caller continues at the same PSN.
#pragma once

#include "kapi.h"

// Handles the failure of the operation at psn (data: the failed program's data, or null for an
// erase; n: its sector count, 0 for an erase). Returns the PSN at which the data continues, psn
// itself when nothing was replaced.
u32 FlashProgError(u32 psn, const void* data, u32 n);
