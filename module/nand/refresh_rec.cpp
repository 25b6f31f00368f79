// Blocks to refresh after reads that needed many corrections.
//
// When a read is corrected close to the BCH limit, the block is remembered in refreshBlk (ten
// entries, by the first PSN of the block) so that the FTL rewrites it before the errors grow past
// the limit. A block is recorded once; when all entries hold other blocks the request is dropped:
// the block will be recorded again at a later read once the FTL has freed an entry.
#include "nand/flash_addr.h"
#include "nand/flash_info.h"
#include "nand/sys_protect.h"

void FlashRefreshRec(u32 psn)
{
    FlashInfo& fi = gFlashInfo;
    u32 blockSec = FlashRsvdBlkChk(psn) ? FlashFtlBlockSec() : fi.secPerPhyBlock;
    if (blockSec == 0)
        return;
    const u32 start = psn - psn % blockSec;
    // Entries are freed in any order, so the block may sit behind a free entry: look at all ten
    // before taking one.
    for (u32 i = 0; i < FLASH_REFRESH_ENTRIES; i++)
        if (fi.refreshBlk[i] == start)
            return;
    for (u32 i = 0; i < FLASH_REFRESH_ENTRIES; i++) {
        if (fi.refreshBlk[i] == FLASH_REFRESH_FREE) {
            fi.refreshBlk[i] = start;
            return;
        }
    }
}
