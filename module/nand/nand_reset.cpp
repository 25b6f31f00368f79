// The NAND layer's state as a fresh load of the module finds it.
//
// A real boot starts the module with zeroed statics. A program that boots the layer several times
// in one process (the tests) calls FlashResetModuleState before each FlashInit, so that nothing of the
// previous boot (geometry, pending operation, retry defaults, the loaded flash-info record) can
// make a test pass or fail. The statics it clears are the layer's own; each one is listed here so
// that a new static of the layer is added in one place.
#include <cstring>

#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_info_record.h"
#include "nand/flash_init.h"
#include "nand/nand_reset.h"
#include "nand/nandc.h"
#include "nand/read_retry.h"

void FlashResetModuleState(void)
{
    memset(&gFlashInfo, 0, sizeof gFlashInfo);
    FlashWaitBusyScheduleEn = 0;
    for (u32 handle = FLASH_READ_RETRY_NONE + 1; handle < FLASH_READ_RETRY_HANDLES; handle++)
        FlashReadRetryInstall(handle, nullptr);
    memset(defaultValue, 0, sizeof defaultValue);
    memset(FlashLsbPage, 0, sizeof FlashLsbPage);
    memset(gFlashIDInfo, 0, sizeof gFlashIDInfo);
    if (gIdDataBuf != nullptr)
        memset(gIdDataBuf, 0xA5, FLASH_ID_DATA_BUF_BYTES);
    FlashCopyProgBufIndex = 0;
    FlashXferForget();
}
