// The flash geometry record and the read-retry routine table.
//
// gFlashInfo is the one record of the NAND physical layer: zero-filled at load, filled by
// FlashInit, read and updated by every page operation. The retry routines are referenced from the
// record through a 32-bit handle (the record's stored block is an on-flash format of the 32-bit
// board); the table below turns a handle into the routine that the identification layer installed.
#include "nand/flash_info.h"

FlashInfo gFlashInfo;
u32 FlashWaitBusyScheduleEn;

static FlashReadRetryFn gFlashReadRetryTbl[FLASH_READ_RETRY_HANDLES];

void FlashReadRetryInstall(u32 handle, FlashReadRetryFn fn)
{
    if (handle == FLASH_READ_RETRY_NONE || handle >= FLASH_READ_RETRY_HANDLES)
        return;
    gFlashReadRetryTbl[handle] = fn;
}

FlashReadRetryFn FlashReadRetryRoutine(u32 handle)
{
    if (handle >= FLASH_READ_RETRY_HANDLES)
        return nullptr;
    return gFlashReadRetryTbl[handle];
}

u32 FlashGetPageSize(void) { return gFlashInfo.secPerPage; }
