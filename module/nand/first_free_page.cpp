// First unwritten page of an FTL block.
//
// Pages of a block are programmed in order, so the written pages form a prefix: the first page
// whose first spare word reads 0xFFFF (erased) is found by a binary search over the pages, reading
// only one spare word per probe. The last page is probed first so that a full block costs one
// read.
#include "nand/flash_info.h"
#include "nand/nand_api.h"

// Spare word of the first sector of the page at psn; a read that fails counts as written. A
// program cut short leaves a page that fails its check while the spare word it delivers may
// still read erased: programming it again would corrupt it for good.
static u16 first_spare_word(u32 psn)
{
    u8 spare[16] = {0};
    if (FlashReadEnhanced(psn, nullptr, spare, 1, FLASH_NO_READ_AHEAD) < 0)
        return 0;
    return static_cast<u16>(spare[0] | (spare[1] << 8));
}

u16 FFFPage(u32 block)
{
    const u32 pageSec = gFlashInfo.secPerPage;
    if (pageSec == 0)
        return 0;
    const u32 pages = FlashFtlBlockSec() / pageSec;
    if (pages == 0)
        return 0;
    if (first_spare_word(block + (pages - 1) * pageSec) != 0xFFFF)
        return static_cast<u16>(pages * pageSec);
    s16 lo = 0;
    s16 hi = static_cast<s16>(pages - 1);
    while (lo <= hi) {
        s16 mid = static_cast<s16>((lo + hi) / 2);
        if (first_spare_word(block + static_cast<u32>(mid) * pageSec) == 0xFFFF)
            hi = static_cast<s16>(mid - 1);
        else
            lo = static_cast<s16>(mid + 1);
    }
    return static_cast<u16>((hi + 1) * pageSec);
}
