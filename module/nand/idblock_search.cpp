// Finding the boot loader's ID block and taking over what it states.
//
// The loader puts its ID block into the first good physical block of chip select 0, within the
// first 200, and writes it at a BCH level the module can guess: 24 or 16 on controllers of
// generation 3 and up, 14 or 8 on generation 2. So each candidate block's first four sectors
// are read at the stronger level and, when that fails, at the weaker one. A block qualifies when
// sector 0 begins with the ID-block tag as stored, sector 1 carries "CX" at its offset 10, and
// the level the block states (if any) is the level that just read it.
//
// Only blocks that lie on chip select 0 by the ID-byte capacity are probed, so a small chip is
// never asked for rows it does not have. The first qualifying block ends the search. Its clear sector 1 gives the access time and, on
// large-page chips, the true page and block sizes (ID bytes under-describe chips such as
// Hynix's), the reserved block count of the loader's area, and the position of the flash-info
// record. On large-page chips the loader counts that position in lower pages (four sectors per
// lower page plus the sector); it is rewritten here into a plain sector offset inside the block,
// also in gIdDataBuf, so that the base driver sees the position the module used.
//
// The block's record lies at the stated offset from the block's first sector. When the stated
// sizes replace the ID-byte ones (Hynix: 32 pages of 4 KiB by its ID bytes, 256 of 8 KiB in
// truth), the probe of block k was not at physical block k: it read row k x (old row stride), so
// the block is that row divided by the new row stride, and its first PSN follows from there. For
// an unchanged geometry, and for block 0, this is simply k x secPerPhyBlock.
//
// The stated values come from the flash and are checked before use: page sizes that are not a
// power of two from 2 to 16 sectors, a block that is not a whole number of pages, or sizes that
// make a logical page above 32 sectors or a logical block above 0xFFFF sectors, are ignored
// (the ID-byte geometry stays); a record position outside the lower-page table or outside the
// block means "no record". None of this can be fixed by guessing, but none of it may divide by
// zero or read past a table either.
#include <cstring>

#include "nand/flash_addr.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_ident.h"
#include "nand/flash_info.h"
#include "nand/flash_info_record.h"
#include "nand/flash_init.h"
#include "nand/idblock_search.h"
#include "nand/idblock_settings.h"
#include "nand/nandc.h"

#define ID_BLOCK_SEARCH_BLOCKS 200u

// BCH levels at which the ID block is probed, strong first.
static u32 id_block_probe_level(u32 attempt)
{
    if (gFlashInfo.nandcVer >= 3)
        return attempt == 0 ? 24u : 16u;
    return attempt == 0 ? 14u : 8u;
}

// Whether the four sectors in gIdDataBuf, read at BCH level `level`, are an ID block.
static bool id_block_qualifies(const IdPage* page, u32 level)
{
    u32 tag = (u32)page->header[0] | ((u32)page->header[1] << 8) | ((u32)page->header[2] << 16)
        | ((u32)page->header[3] << 24);
    if (tag != kIdBlockTag)
        return false;
    if (page->param.magic[0] != 'C' || page->param.magic[1] != 'X')
        return false;
    return page->param.bchLevel == 0 || page->param.bchLevel == level;
}

// Whether a page size of spp sectors and a block of spb sectors are a geometry the layer can run
// with `logicalPages` physical pages per logical page: a logical page of at most 32 sectors (what
// the page buffers hold) and a logical block of at most 0xFFFF (offsets in it are 16-bit).
static bool id_block_page_sizes_usable(u32 spp, u32 spb, u32 logicalPages)
{
    bool powerOfTwo = spp >= 2 && spp <= 16 && (spp & (spp - 1)) == 0;
    return powerOfTwo && spb != 0 && spb % spp == 0 && spp * logicalPages <= 32
        && spb * logicalPages <= 0xFFFFu;
}

// Sector offset inside the block of the flash-info record that sector 1 points at, or 0 for none.
// Rewrites the position in gIdDataBuf into that offset on large-page chips.
static u32 id_block_record_offset(IdPage* page)
{
    u32 v = page->param.flashInfoPos;
    if (v == 0)
        return 0;
    BuildFlashLsbPageTable();
    if (gFlashInfo.largePage) {
        if (v / 4 >= FLASH_LSB_PAGES)
            return 0; // beyond the lower-page table: no usable position
        v = (v & 3u) + (u32)gFlashInfo.secPerPhyPage * FlashLsbPage[v / 4];
        page->param.flashInfoPos = (u16)v;
    }
    if (v >= gFlashInfo.secPerPhyBlock)
        return 0; // not inside this block
    return v;
}

// Vendor defaults for a flash without a usable flash-info record.
static void id_block_vendor_defaults(const FlashIdent* ident)
{
    if (gFlashInfo.manufIndex == FLASH_MANUF_SAMSUNG && gFlashInfo.cellType == 2) {
        gFlashInfo.planeNum = 1;
        gFlashInfo.secPerBlock = 3072;
        gFlashInfo.secPerPhyBlock = 3072;
        gFlashInfo.accessTime = 40;
        gFlashInfo.secPerPage = 16;
        gFlashInfo.secPerPhyPage = 16;
        gFlashInfo.pagePerBlock = 192;
    }
    if (gFlashInfo.manufIndex == FLASH_MANUF_MICRON || gFlashInfo.manufIndex == FLASH_MANUF_TOSHIBA
        || gFlashInfo.secPerPhyPage > 15)
        gFlashInfo.planeFullAddr = 1;
    if (gFlashInfo.manufIndex == FLASH_MANUF_TOSHIBA && gFlashInfo.secPerPhyPage <= 8
        && ident->chip0Id[1] != 0xD1)
        gFlashInfo.dieHalfPlane = 1;
}

// First PSN, in the geometry now in force, of the physical block whose first page the probe at
// block k of the ID-byte geometry (row probeRow) read; or 0xFFFFFFFF when that row starts no
// block of the geometry now in force.
static u32 id_block_first_psn(u32 probeRow)
{
    u32 stride = FlashBlockRowStride();
    if (stride == 0 || probeRow % stride != 0)
        return 0xFFFFFFFFu;
    return (probeRow / stride) * gFlashInfo.secPerPhyBlock;
}

// Applies the qualifying ID block found by the probe of block k. Returns the reserved block count
// it states.
static u32 id_block_apply(const FlashIdent* ident, u32 k)
{
    IdPage* page = (IdPage*)gIdDataBuf;
    // The row the probe read, in the ID-byte geometry: page 0 of its block k.
    u32 probeRow = k * FlashBlockRowStride();

    gFlashInfo.accessTime = page->param.accessTime;
    if (gFlashInfo.largePage
        && id_block_page_sizes_usable(
            page->param.secPerPhyPage, page->param.secPerPhyBlock, ident->logicalPages)) {
        gFlashInfo.secPerPhyBlock = page->param.secPerPhyBlock;
        gFlashInfo.secPerPhyPage = page->param.secPerPhyPage;
        FlashApplyPageGeometry(ident);
    }
    u32 rsvd = page->param.rsvdBlkCount;

    bool recordApplied = false;
    u32 v = id_block_record_offset(page);
    u32 blockPsn = id_block_first_psn(probeRow);
    if (v != 0 && blockPsn != 0xFFFFFFFFu)
        recordApplied = ReloadFlashInfo(blockPsn + v) == 0;
    if (!recordApplied)
        id_block_vendor_defaults(ident);

    gFlashInfo.sysInfo.zoneSec[0] = 0;
    gFlashInfo.sysInfo.zoneSec[1] = 0;
    gFlashInfo.eccBits = page->param.bchLevel;
    if (gFlashInfo.eccBits == 0 && gFlashInfo.manufIndex == FLASH_MANUF_TOSHIBA) {
        gFlashInfo.cmdStatusTwoPlane = 0x00F1;
        gFlashInfo.cmdProgTwoPlane = 0x8111;
        if (ident->dieShift != 0)
            gFlashInfo.pagePerDie = FlashPagePerDie(ident->dieShift - 1);
    }

    if (gFlashInfo.accessTime > 60)
        gFlashInfo.accessTime = 60;
    if (gFlashInfo.manufIndex == FLASH_MANUF_HYNIX && gFlashInfo.accessTime < 40)
        gFlashInfo.accessTime = 40;
    return rsvd;
}

s32 FlashIdBlockSearch(const FlashIdent* ident, u32* rsvdBlocks)
{
    *rsvdBlocks = ident->logicalPages;
    if (gIdDataBuf == nullptr)
        return -1; // no buffer to read into: as if no block qualified
    for (u32 k = 0; k < ID_BLOCK_SEARCH_BLOCKS; k++) {
        u64 psn = (u64)k * gFlashInfo.secPerPhyBlock;
        if (psn >= gFlashInfo.chipSec[0])
            break; // the ID block lies on chip select 0
        bool read = false;
        u32 level = 0;
        for (u32 attempt = 0; attempt < 2 && !read; attempt++) {
            level = id_block_probe_level(attempt);
            BchSel(level);
            read = FlashReadEnhanced(
                       (u32)psn, gIdDataBuf, nullptr, ID_PAGE_SECTORS, FLASH_NO_READ_AHEAD)
                == 0;
        }
        if (!read || !id_block_qualifies((const IdPage*)gIdDataBuf, level))
            continue;
        *rsvdBlocks = id_block_apply(ident, k);
        return 0;
    }
    return -1;
}
