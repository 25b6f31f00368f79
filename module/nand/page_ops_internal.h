// Helpers shared by the page operations (not part of the layer's interface).
#pragma once

#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand/sys_protect.h"

// Whether a logical page is made of small physical pages programmed one at a time
// (planeNum x secPerPhyPage <= 7), for psn.
static inline bool FlashUsesSmallPagePath(u32 psn)
{
    if ((u32)gFlashInfo.planeNum * gFlashInfo.secPerPhyPage > 7)
        return false;
    return !gFlashInfo.largePage || (u64)psn >= FlashLoaderAreaSec();
}

// Erased contents used for the parts of a program the caller gave no buffer for: four sectors of
// 0xFF data and four spare slots of 0xFF (spare word 0xFFFF).
extern const u8 gFlashErasedData[4 * 512];
extern const u8 gFlashErasedSpare[4 * 16];
