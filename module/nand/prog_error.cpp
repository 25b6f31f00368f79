// Program and erase failure before the FTL can replace blocks.
//
// The replacement of a failed block needs the FTL's free-block queue, block map and bad-block
// table. Until the FTL provides them, a failure is only reported: the data of a failed page stays
// lost and the caller continues at the same PSN, exactly as the full recovery behaves while the
// FTL is still starting (or has no free block left). The FTL's recovery replaces this file.
#include "nand/prog_error.h"

// Reports the failure at psn and returns psn (nothing replaced). Caller: FlashWaitBusy.
u32 FlashProgError(u32 psn, const void* data, u32 n)
{
    printk("FlashProgError at addr=%lx\n", (unsigned long)psn);
    return psn;
}
