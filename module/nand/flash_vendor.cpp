// Vendor decisions (see flash_vendor.h).
#include "nand/flash_vendor.h"

#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"

// Answers maker-dependent questions from gFlashInfo afresh on each call, caching nothing, so an
// answer can change when identification rewrites the geometry.
bool FlashVendorHasDieGap(void)
{
    const FlashInfo& fi = gFlashInfo;
    const bool toshiba = fi.manufIndex == FLASH_MANUF_TOSHIBA && fi.dieHalfPlane == 0;
    const bool samsungMlc
        = fi.manufIndex == FLASH_MANUF_SAMSUNG && fi.secPerPhyPage > 15 && fi.cellType == 1;
    if (!toshiba && !samsungMlc)
        return false;
    // Exactly one die gives equality and so no gap; the casts make the product 64-bit so it cannot
    // wrap.
    return (u64)fi.chipSec[0] > (u64)fi.pagePerDie * fi.secPerPhyPage;
}

bool FlashVendorToshibaCommands(void) { return gFlashInfo.manufIndex == FLASH_MANUF_TOSHIBA; }

bool FlashVendorMicronCommands(void) { return gFlashInfo.manufIndex == FLASH_MANUF_MICRON; }

u32 FlashVendorRetryFamily(const u8* id)
{
    // Bytes 1 to 3 of id are read only for Hynix; id[0] is not compared, manufIndex covers the
    // maker.
    if (gFlashInfo.manufIndex == FLASH_MANUF_HYNIX && id[1] == 0xDE && id[2] == 0x94
        && id[3] == 0xD2)
        return FLASH_READ_RETRY_HYNIX;
    if (gFlashInfo.manufIndex == FLASH_MANUF_SAMSUNG && gFlashInfo.cellType == 2)
        return FLASH_READ_RETRY_SAMSUNG;
    return FLASH_READ_RETRY_NONE;
}
