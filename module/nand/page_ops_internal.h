// Helpers shared by the page operations (not part of the layer's interface).
#pragma once

#include "nand/flash_info.h"
#include "nand/nand_api.h"

// Sectors of the system area as the program and erase paths count it: secPerBlock x rsvdBlkNum.
static inline u64 FlashSysAreaSec(void)
{
    return (u64)gFlashInfo.secPerBlock * gFlashInfo.sysInfo.rsvdBlkNum;
}

// Whether programs and erases of psn are refused by system protection: protection on and either
// no system area known (rsvdBlkNum <= 2: everything is protected) or psn inside it.
static inline bool FlashProtRefuses(u32 psn)
{
    const FlashSysInfo& si = gFlashInfo.sysInfo;
    if (si.sysProtOff == FLASH_SYS_PROT_OFF)
        return false;
    return si.rsvdBlkNum <= 2 || psn <= si.sysProtAddr;
}

// Whether a logical page is made of small physical pages programmed one at a time
// (planeNum x secPerPhyPage <= 7), for psn.
static inline bool FlashUsesSmallPagePath(u32 psn)
{
    if ((u32)gFlashInfo.planeNum * gFlashInfo.secPerPhyPage > 7)
        return false;
    return !gFlashInfo.largePage || (u64)psn >= FlashSysAreaSec();
}

// Erased contents used for the parts of a program the caller gave no buffer for: four sectors of
// 0xFF data and four spare slots of 0xFF (spare word 0xFFFF).
extern const u8 gFlashErasedData[4 * 512];
extern const u8 gFlashErasedSpare[4 * 16];

// Records the pending erase of psn for FlashWaitBusy.
static inline void FlashRecordPendingErase(u32 psn)
{
    FlashInfo& fi = gFlashInfo;
    fi.pendSecNum = 0;
    fi.pendCmd = FLASH_PEND_ERASE;
    fi.pendSec = psn;
    fi.statusCmd = static_cast<u8>(fi.cmdStatus);
    fi.pendData = nullptr;
    fi.cacheProgCnt = 0;
    fi.pendFailed = 0;
    fi.pendCacheConfirm = 0;
    fi.pendValid = 1;
}
