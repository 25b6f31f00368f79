// The flash-info record: the boot loader's complete description of the flash.
//
// When the loader knows the chip better than its ID bytes tell (Hynix MLC, Samsung TLC,
// two-plane parts), it stores a 512-byte record in the ID block whose bytes 24..140 are the
// module's own geometry block (gFlashInfo from planeNum to bus16) as the loader computed it.
// ReloadFlashInfo checks the record and copies that block over gFlashInfo; ReadFlashInfo gives
// the base driver a record for the current flash, the loaded one when there is one.
//
// A record is believed only when it is for this flash: the tag "DNAN", format version 0x0120,
// and the same maker and page kind as identification found. It is then checked for a geometry
// the layer can run at all, because every page operation divides by these fields: a page of a
// power of two sectors, blocks of whole pages, a logical page of whole physical pages and at most
// 32 sectors (the page buffers hold no more), an FTL block of at most 0xFFFF sectors (offsets in
// it are 16-bit), a die of whole blocks, one or two planes, a shift below 32. A record that fails is ignored as a whole; the geometry from the ID bytes and the ID
// block stays.
//
// One field of the block is not data: readRetry holds a 32-bit handle of the retry routine. A
// stored handle names a routine of whatever program wrote it, so the reload keeps the handle in
// force and never takes the stored one; FlashInit installs the routine the ID bytes call for.
#include <cstring>

#include "common/ftl_mem.h"

#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_info_record.h"
#include "nand/flash_init.h"
#include "nand/idblock_format.h"

u8 gFlashIDInfo[FLASH_ID_INFO_BYTES];

// Largest logical page the layer runs: two planes of 16-sector pages, and what one page buffer of
// the block copy holds.
#define FLASH_MAX_LOGICAL_PAGE_SECTORS 32u
// Largest FTL block: its sector offsets are 16-bit.
#define FLASH_MAX_FTL_BLOCK_SECTORS 0xFFFFu

// Whether the record carries the tag "DNAN" at offset 16.
static bool flash_info_has_tag(const u8* rec)
{
    return rec[16] == FLASH_INFO_TAG0 && rec[17] == FLASH_INFO_TAG1 && rec[18] == FLASH_INFO_TAG2
        && rec[19] == FLASH_INFO_TAG3;
}

// Whether the geometry block of a record describes a flash the page operations can address.
static bool flash_info_geometry_usable(const u8* rec)
{
    FlashInfo g;
    memcpy(g.storedInfo, rec + FLASH_STORED_INFO_RECORD_OFFSET, FLASH_STORED_INFO_SIZE);
    u32 spp = g.secPerPhyPage;
    bool sppOk = g.largePage ? (spp >= 2 && spp <= 16 && (spp & (spp - 1)) == 0) : spp == 1;
    if (!sppOk)
        return false;
    if (g.planeNum < 1 || g.planeNum > 2 || g.blkInterleave == 0 || g.bus16 > 1
        || g.pageAddrShift >= 32)
        return false;
    // A logical page fills one page buffer of the block copy at most (32 sectors).
    if (g.secPerPage == 0 || g.secPerPage > FLASH_MAX_LOGICAL_PAGE_SECTORS
        || g.secPerPage % spp != 0)
        return false;
    if (g.secPerPhyBlock == 0 || g.secPerPhyBlock % spp != 0
        || g.pagePerBlock != g.secPerPhyBlock / spp)
        return false;
    if (g.secPerBlock == 0 || g.secPerBlock % g.secPerPhyBlock != 0
        || g.secPerBlock % g.secPerPage != 0)
        return false;
    // Sector offsets inside an FTL block are 16-bit (FFFPage).
    if ((u64)g.secPerBlock * g.blkInterleave > FLASH_MAX_FTL_BLOCK_SECTORS)
        return false;
    return g.pagePerDie >= g.pagePerBlock;
}

s32 ReloadFlashInfo(u32 psn)
{
    u8* buf = (u8*)ftl_malloc(2048);
    if (buf == nullptr)
        return -1;
    memset(gFlashIDInfo, 0, sizeof(gFlashIDInfo));
    s32 ret = -1;
    s32 read = FlashReadEnhanced(psn, buf, nullptr, 1, FLASH_NO_READ_AHEAD);
    u16 version = (u16)(buf[20] | (buf[21] << 8));
    if (read == 0 && flash_info_has_tag(buf)
        && buf[FLASH_RECORD_OFFSET(manufIndex)] == gFlashInfo.manufIndex
        && buf[FLASH_RECORD_OFFSET(largePage)] == gFlashInfo.largePage
        && version == FLASH_INFO_VERSION && flash_info_geometry_usable(buf)) {
        u32 retryInForce = gFlashInfo.readRetry;
        memcpy(gFlashIDInfo, buf, FLASH_ID_INFO_BYTES);
        memcpy(
            gFlashInfo.storedInfo, buf + FLASH_STORED_INFO_RECORD_OFFSET, FLASH_STORED_INFO_SIZE);
        gFlashInfo.readRetry = retryInForce;
        ret = 0;
    }
    ftl_free(buf);
    return ret;
}

void ReadFlashInfo(u8* buf)
{
    memset(buf, 0, NAND_SECTOR_BYTES);
    if (flash_info_has_tag(gFlashIDInfo)) {
        memcpy(buf, gFlashIDInfo, FLASH_ID_INFO_BYTES);
        return;
    }
    FlashInfoRecord* rec = (FlashInfoRecord*)buf;
    rec->chip0Sec = gFlashInfo.chipSec[0];
    if (gFlashInfo.largePage) {
        rec->secPerPhyBlock = (u16)gFlashInfo.secPerPhyBlock;
        rec->secPerPhyPage = gFlashInfo.secPerPhyPage;
    } else {
        rec->secPerPhyBlock = (u16)gFlashInfo.secPerBlock;
        rec->secPerPhyPage = 4;
    }
    rec->eccBits = gFlashInfo.eccBits;
    rec->accessTime = gFlashInfo.accessTime;
    rec->manufIndex = gFlashInfo.manufIndex == FLASH_MANUF_UNKNOWN ? 0 : gFlashInfo.manufIndex;
    u8 chipMap = 0;
    for (u32 c = 0; c < 4; c++) {
        if (gFlashInfo.chipSec[c] != 0)
            chipMap |= (u8)(1u << c);
    }
    rec->chipMap = chipMap;
    rec->tag[0] = FLASH_INFO_TAG0;
    rec->tag[1] = FLASH_INFO_TAG1;
    rec->tag[2] = FLASH_INFO_TAG2;
    rec->tag[3] = FLASH_INFO_TAG3;
    rec->version = FLASH_INFO_VERSION;
    rec->marker = FLASH_INFO_MARKER;
    memcpy(rec->storedInfo, gFlashInfo.storedInfo, FLASH_STORED_INFO_SIZE);
}
