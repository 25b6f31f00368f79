// The flash geometries the FTL's stored formats can hold.
//
// Every table of the FTL has a fixed size, fixed in the stored formats: 16-bit block numbers, the
// erase-count table with one entry for each of at most 32768 blocks, exchange page maps of 256
// pages per block, 8 spare words per page and cache sector masks of 32 bits, at most 64 map pages
// of 512 logical blocks each, and a map block that holds a copy of every map page (a move of the
// map writes them all into one new block). A flash whose geometry exceeds any of them would index
// past a table or lose map pages, so the start-up refuses it with a message and the front end
// falls back to the eMMC. Read counting is not a limit: it stops above its 16384 counters (the
// read path counts nothing then).
#include "ftl/ftl_geometry.h"

#include "ftl/ftl_state.h"
#include "nand/nand_api.h"

#define FTL_PAGE_SECTORS_MIN 8u
#define FTL_PAGE_SECTORS_MAX (FTL_PAGE_BYTES / 512u)

static s32 refuse(const char* what, u32 value, u32 limit)
{
    printk("FTL INFO:flash geometry not supported: %s %u, at most %u\n", what, value, limit);
    return -1;
}

s32 FtlGeometryCheck(void)
{
    const u32 spp = gFlashInfo.secPerPage;
    const u32 spb = (u32)gFlashInfo.secPerBlock * gFlashInfo.blkInterleave;
    if (spp < FTL_PAGE_SECTORS_MIN)
        return refuse("sectors per page", spp, FTL_PAGE_SECTORS_MIN);
    if (spp > FTL_PAGE_SECTORS_MAX)
        return refuse("sectors per page", spp, FTL_PAGE_SECTORS_MAX);
    if (spb == 0 || spb % spp != 0 || spb > 0xFFFFu)
        return refuse("sectors per block", spb, 0xFFFFu);
    const u32 pages = spb / spp;
    if (pages > FTL_EXCH_MAP_PAGES)
        return refuse("pages per block", pages, FTL_EXCH_MAP_PAGES);
    const u32 blocks = gFlashInfo.totalSec / spb;
    if (blocks > FTL_EC_ENTRIES)
        return refuse("blocks", blocks, FTL_EC_ENTRIES);
    const u32 ecPages = (blocks + 256u * spp - 1) / (256u * spp);
    if (ecPages > pages)
        return refuse("erase-count table pages", ecPages, pages);
    // The logical blocks are known once the bad-block table is loaded.
    const u32 logical = gFtlInfo.totalLogicBlk;
    const u32 mapPages = (logical + FTL_MAP_ENTRIES - 1) / FTL_MAP_ENTRIES;
    const u32 mapLimit = pages < FTL_MAP_PAGES ? pages : FTL_MAP_PAGES;
    if (mapPages > mapLimit)
        return refuse("map pages", mapPages, mapLimit);
    return 0;
}
