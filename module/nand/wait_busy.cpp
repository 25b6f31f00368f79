// Ready wait and the deferred status check of programs and erases.
//
// A page program returns while the chip is still busy, and its status is checked only when the
// flash is next needed: at the start of the next read, erase or small-page program, in the status
// check of the next large-page program, or when the FTL calls FlashWaitBusy itself. The pending
// record in gFlashInfo describes the one most recent program or erase; FlashWaitBusy waits for
// ready, reads the status of that operation's chip once, clears the record and, on failure, hands
// the block to FlashProgError, which replaces it and says where the data now continues. The
// caller's PSN follows the data when it was in the same FTL block.
//
// With cache programming the status of a confirm reports the previous page in bit 1, so after two
// or more cache confirms the check uses bit 1 (once the chip reports ready), and bit 0 too when
// the last program ended with the plain confirm; after a single cache confirm there is nothing
// yet to check; a program that ended with the plain confirm is checked as usual.
//
// While a program or erase is pending the wait may yield the processor (cxNand_cond_resched), so
// long erases do not hold the processor; the front end can switch that off around writes.
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand/nand_hooks.h"
#include "nand/nandc.h"
#include "nand/page_ops_internal.h"
#include "nand/prog_error.h"

s32 FlashWaitBusy(u32 psn, u32* inout)
{
    FlashInfo& fi = gFlashInfo;
    FlashSpin(50);
    for (u32 poll = 0; poll < 100000; poll++) {
        if (FlashReadyFlag())
            break;
        if (fi.pendValid == 1 && fi.pendCmd != FLASH_PEND_READ && FlashWaitBusyScheduleEn == 1)
            cxNand_cond_resched();
        FlashSpin(2);
    }

    if (fi.pendValid != 1 || fi.pendCmd == FLASH_PEND_READ)
        return 0;

    fi.pendValid = 0;
    bool earlierPageFailed = fi.pendFailed != 0;
    fi.pendFailed = 0;
    u32 failBit = NAND_STATUS_FAIL;
    bool check = true;
    const bool endedWithCacheConfirm = fi.pendCmd == FLASH_PEND_PROG && fi.pendCacheConfirm != 0;
    if (fi.cacheProgEn == 1 && fi.cacheProgCnt >= 2) {
        FlashWaitStatusReady(psn);
        failBit = NAND_STATUS_CACHE_FAIL;
        // A sequence closed by a plain confirm (end of block, or no cache flag) reports its last
        // page in bit 0 as well.
        if (!endedWithCacheConfirm)
            failBit |= NAND_STATUS_FAIL;
    } else if (fi.cacheProgEn == 1 && fi.cacheProgCnt == 1 && endedWithCacheConfirm) {
        // One cache confirm so far: its page's status is reported with the next page. A program
        // that ended with the plain confirm is checked with bit 0 like any other.
        check = false;
    }

    // The failed operation, kept aside: the recovery's own operations overwrite the record.
    const u32 failedSec = fi.pendSec;
    const void* failedData = fi.pendData;
    const u32 failedSecNum = fi.pendSecNum;
    bool failed = earlierPageFailed;
    if (check) {
        // A chip still busy after the bounded wait reports no result yet: its failure bits are
        // undefined and raise nothing.
        const u8 status = FlashReadStatus(failedSec);
        if ((status & NAND_STATUS_READY) && (status & failBit))
            failed = true;
    }
    if (!failed)
        return 0;

    u32 moved = FlashProgError(failedSec, failedData, failedSecNum);
    FlashWaitBusy(0, nullptr);

    const u32 blockSec = FlashFtlBlockSec();
    if (inout && blockSec && failedSec / blockSec == psn / blockSec)
        *inout = psn % blockSec + blockSec * (moved / blockSec);
    return -1;
}

// ---- the writers of the pending-operation record (see page_ops_internal.h) ----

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
    for (u16& word : fi.pendSpareWords)
        word = 0xFFFF;
}

void FlashPendProgram(u32 psn, const void* data, const void* spare, u16 secNum,
    bool earlierPageFailed, bool cacheConfirm)
{
    FlashInfo& fi = gFlashInfo;
    const u8* sp = static_cast<const u8*>(spare);
    for (u32 k = 0; k < 8; k++)
        fi.pendSpareWords[k] = sp ? static_cast<u16>(sp[k * 16] | (sp[k * 16 + 1] << 8)) : 0xFFFF;
    fi.pendFailed = earlierPageFailed ? 1 : 0;
    fi.pendCacheConfirm = cacheConfirm ? 1 : 0;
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
