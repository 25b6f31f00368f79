// The writers of the pending-operation record (see pending_op.h).
#include "nand/pending_op.h"

#include "nand/flash_info.h"

void FlashPendClear(void)
{
    FlashInfo& fi = gFlashInfo;
    fi.pendValid = 0;
    fi.cacheProgCnt = 0;
    fi.pendCmd = 0;
    fi.readAheadSec = 0;
    fi.pendSec = 0;
    fi.pendData = nullptr;
    fi.pendSecNum = 0;
    fi.pendFailed = 0;
    fi.pendCacheConfirm = 0;
    fi.prevValid = 0;
    for (u16& word : fi.pendSpareWords)
        word = 0xFFFF;
}

void FlashPendProgram(u32 psn, const void* data, const void* spare, u16 secNum,
    bool earlierPageFailed, bool cacheConfirm)
{
    FlashInfo& fi = gFlashInfo;
    // The pending page ended with the cache confirm and this one follows it: its status comes
    // with this one's.
    const bool continues = fi.pendValid == 1 && fi.pendCmd == FLASH_PEND_PROG
        && fi.pendCacheConfirm != 0 && psn == fi.pendSec + fi.pendSecNum;
    fi.prevValid = continues ? 1 : 0;
    if (continues) {
        fi.prevSec = fi.pendSec;
        fi.prevData = fi.pendData;
        fi.prevSecNum = fi.pendSecNum;
        for (u32 k = 0; k < 8; k++)
            fi.prevSpareWords[k] = fi.pendSpareWords[k];
        fi.prevEccBits = fi.pendEccBits;
    }
    const u8* sp = static_cast<const u8*>(spare);
    for (u32 k = 0; k < 8; k++)
        fi.pendSpareWords[k] = sp ? static_cast<u16>(sp[k * 16] | (sp[k * 16 + 1] << 8)) : 0xFFFF;
    fi.pendFailed = earlierPageFailed ? 1 : 0;
    fi.pendCacheConfirm = cacheConfirm ? 1 : 0;
    fi.pendEccBits = fi.eccBits;
    fi.pendValid = 1;
    fi.pendSecNum = secNum;
    fi.pendCmd = FLASH_PEND_PROG;
    fi.pendData = data;
    fi.pendSec = psn;
}

void FlashPendErase(u32 psn)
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
    fi.prevValid = 0;
    fi.pendValid = 1;
}

void FlashPendRead(void) { gFlashInfo.pendCmd = FLASH_PEND_READ; }

void FlashPendReadAhead(u32 t)
{
    gFlashInfo.cacheProgCnt = 0;
    gFlashInfo.readAheadSec = t;
}

void FlashPendForgetReadAhead(void) { gFlashInfo.readAheadSec = gFlashInfo.totalSec; }

void FlashPendCountCacheConfirm(void) { gFlashInfo.cacheProgCnt++; }
