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
// With cache programming a page's status comes late: once the page after it is confirmed, the
// chip reports it in bit 1, and bit 0 of a page that ended with the cache confirm is final only
// when the array is done (bit 5), not when the page register is free again (bit 6). So the record
// keeps the page before the pending one while its status is still to come (prevValid), and the
// check reads bit 1 for it and bit 0 for the pending page; when the earlier page failed, the block
// replacement programs both pages again, since the pending one was written into the failed block
// behind it.
//
// While a program or erase is pending the wait may yield the processor (cxNand_cond_resched), so
// long erases do not hold the processor; the front end can switch that off around writes.
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand/nand_hooks.h"
#include "nand/nandc.h"
#include "nand/page_ops_internal.h"
#include "nand/pending_op.h"
#include "nand/prog_error.h"

// Status of psn's chip once the array is done as well (bounded like the ready wait).
static u8 flash_wait_array_ready(u32 psn)
{
    const u8 done = NAND_STATUS_READY | NAND_STATUS_ARRAY_READY;
    u8 status = 0;
    for (u32 i = 0; i < 50000; i++) {
        status = FlashReadStatus(psn);
        if ((status & done) == done)
            break;
        FlashSpin(10);
    }
    return status;
}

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
    const bool earlierPageFailed = fi.pendFailed != 0;
    fi.pendFailed = 0;
    const bool isProgram = fi.pendCmd == FLASH_PEND_PROG;
    const bool endedWithCacheConfirm = isProgram && fi.pendCacheConfirm != 0;
    const bool prevUnchecked = isProgram && fi.prevValid != 0;
    fi.prevValid = 0;

    // The failed operation, kept aside: the recovery's own operations overwrite the record.
    const u32 failedSec = fi.pendSec;
    const void* failedData = fi.pendData;
    const u32 failedSecNum = fi.pendSecNum;
    bool failed = earlierPageFailed;
    bool prevFailed = false;
    // A chip still busy after the bounded wait reports no result yet: its failure bits are
    // undefined and raise nothing.
    const u8 status = endedWithCacheConfirm ? flash_wait_array_ready(failedSec)
        : prevUnchecked                     ? FlashWaitStatusReady(failedSec)
                                            : FlashReadStatus(failedSec);
    const u8 ready
        = endedWithCacheConfirm ? NAND_STATUS_READY | NAND_STATUS_ARRAY_READY : NAND_STATUS_READY;
    if ((status & ready) == ready) {
        failed = failed || (status & NAND_STATUS_FAIL) != 0;
        prevFailed = prevUnchecked && (status & NAND_STATUS_CACHE_FAIL) != 0;
    }
    if (!failed && !prevFailed)
        return 0;

    u32 moved;
    if (prevFailed) {
        FlashProgPage failedPage = {failedSec, failedData, failedSecNum, {}, fi.pendEccBits};
        FlashProgPage earlier = {fi.prevSec, fi.prevData, fi.prevSecNum, {}, fi.prevEccBits};
        for (u32 k = 0; k < 8; k++) {
            failedPage.words[k] = fi.pendSpareWords[k];
            earlier.words[k] = fi.prevSpareWords[k];
        }
        moved = FlashProgErrorCached(&earlier, &failedPage);
    } else {
        moved = FlashProgError(failedSec, failedData, failedSecNum);
    }
    FlashWaitBusy(0, nullptr);

    const u32 blockSec = FlashFtlBlockSec();
    if (inout && blockSec && failedSec / blockSec == psn / blockSec)
        *inout = psn % blockSec + blockSec * (moved / blockSec);
    return -1;
}
