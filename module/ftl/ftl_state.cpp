// The FTL state record and the large tables beside it (zeroed at load, reset by FtlVarInit).
#include "ftl/ftl_state.h"

FtlInfo gFtlInfo;
u8 gCacheBuf[FTL_CACHE_SLOTS * FTL_PAGE_BUF_BYTES];
u16 EcTbl[FTL_EC_ENTRIES];
u16 gExchPageRemapBuf[FTL_EXCH_RECORDS * FTL_EXCH_MAP_PAGES * 2];
u32 CacheDelayCount;
u32 CacheWriteCount;

// Four buffers in turn: a replay of the most recent program never sees its buffer refilled, also
// when the recovery itself builds a page or two.
static u8 scratchPages[4][FTL_PAGE_BUF_BYTES];
static u32 scratchNext;

u8* FtlScratchPage(void)
{
    u8* p = scratchPages[scratchNext];
    scratchNext = (scratchNext + 1) % 4;
    return p;
}
