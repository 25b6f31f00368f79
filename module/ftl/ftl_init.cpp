// FTL start-up, the reset of the state record, the exported init variants and the capacity
// queries.
//
// Start-up runs in a fixed order: the NAND layer, the reset, the loader's bad-block table (a
// flash without a valid one of this format is refused, and so is a geometry the FTL's tables
// cannot hold, see ftl_geometry.cpp), then either the newest clean snapshot or
// the full scan, and finally delayed writes on.
#include <cstring>

#include "common/ftl_mem.h"
#include "common/register_windows.h"
#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_cache.h"
#include "ftl/ftl_geometry.h"
#include "ftl/ftl_init.h"
#include "ftl/ftl_journal.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_page_remap.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_queue_refill.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_scan.h"
#include "ftl/ftl_self_check.h"
#include "ftl/ftl_snapshot.h"
#include "ftl/ftl_state.h"
#include "ftl/ftl_wear.h"
#include "nand/nand_api.h"

void FtlVarInit(void)
{
    FtlInfo& f = gFtlInfo;
    f.ftlReady = 0;
    f.delayWriteEn = 0;
    f.ftlVersion = FTL_VERSION;
    f.secPerPage = gFlashInfo.secPerPage;
    f.secPerBlk = (u16)(gFlashInfo.secPerBlock * gFlashInfo.blkInterleave);
    f.firstFtlBlk = gFlashInfo.sysInfo.rsvdBlkNum;
    f.totalPhyBlk = f.secPerBlk ? (u16)(gFlashInfo.totalSec / f.secPerBlk) : 0;
    f.freeHead = f.freeTail = f.freeCount = f.restCount = 0;
    memset(f.freeQueue, 0, sizeof f.freeQueue);
    QueueRefillInit();
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        f.exchBlk[i].lruRank = 0;
        f.exchBlk[i].inUse = 0;
    }
    FtlCacheInit();
    WLInit();
    BlkReadCountInit();
    f.pageRemapBlk = f.pageRemapOffset = 0xFFFF;
    f.pageRemapSize = f.pageRemapStamp = FTL_NONE32;
    ExchPageRemapInit();
}

static void print_version(void)
{
    printk("FTL INFO:Version = %x,Date = %s\n", FTL_VERSION, FTL_VERSION_DATE);
}

// After a clean start: every pool block that nothing claims goes to the free queue. The queue
// refuses a protected block, and a system-area block that an ordinary write to the rest of its
// logical block moved into the pool (an exchange, then a merge) is given back while it is still
// protected; the range set at this start-up no longer covers it, and the snapshot's queue does
// not hold it, so it would belong to nothing for good. (A full scan queues such blocks itself.)
static void queue_unclaimed_blocks(void)
{
    FtlInfo& f = gFtlInfo;
    u8* roles = static_cast<u8*>(ftl_malloc(f.totalPhyBlk));
    if (roles == nullptr)
        return;
    const u32 n = FtlBlockRoles(roles, f.totalPhyBlk);
    for (u32 b = (u32)f.infoBlk + 1; b < n; b++)
        if (roles[b] == FTL_BLK_UNKNOWN && !FtlIsBadBlk((u16)b))
            QueueIn((u16)b);
    ftl_free(roles);
}

s32 FtlInit(void __iomem* nandcReg, u32 mode)
{
    FtlInfo& f = gFtlInfo;
    // A start-up begins from nothing, as a boot does; the bad-block table's format word reads 0
    // until a table page was read.
    memset(&f, 0, sizeof f);
    CacheWriteCount = 0;
    CacheDelayCount = 0;
    FtlReadOnlyReset();
    FtlMapLostReset();
    f.ftlReady = 0;
    f.delayWriteEn = 0;
    f.ftlVersion = FTL_VERSION;
    if (FlashInit(nandcReg) != 0 || FtlGeometryCheck() != 0)
        return -1;
    FtlVarInit();
    if (GetBadBlkTbl() != 0) {
        print_version();
        printk("LOADER FTL INFO:Version = %x\n", f.bbtVersion);
        printk("Need update Loader!!!");
        return -1;
    }
    if (FtlGeometryCheck() != 0)
        return -1; // more logical blocks than the map can hold
    // A block copy in place cut by a power loss is completed from its staging copy before
    // anything reads the flash: on both start-up paths, since a refresh of a protected or cache
    // block runs after a clean start too without touching the tables (the snapshot stays valid).
    LostPwrHandle(FTL_MODE_STARTUP, 0, 0);
    if (PwrOnLoadRemapTbl() != 0) {
        GetRemapTbl();
        WLRecovery();
    } else {
        queue_unclaimed_blocks();
    }
    f.ftlReady = 1;
    FtlReadOnlyCheck();
    print_version();
    printk("totalLogicBlkRaw  = %d\n", f.totalLogicBlkRaw);
    FtlDelayWriteCacheEn(1);
    return 0;
}

s32 FTLInit(void)
{
    Cx41RouteNandPins();
    return FtlInit(CX41_NANDC_REG_BASE, 0);
}

// Behaves like FTLInit: page remap is always available.
s32 FTLInit_WithoutPageRemap(void)
{
    Cx41RouteNandPins();
    return FtlInit(CX41_NANDC_REG_BASE, 0);
}

s32 FTL_MCPInit(void) { return FtlInit(CX41_NANDC_REG_BASE, 1); }

s32 FTL_MCPInit_WithoutPageRemap(void) { return FtlInit(CX41_NANDC_REG_BASE, 0); }

u32 FtlGetCapacity(u8 type)
{
    const FtlInfo& f = gFtlInfo;
    const u32* zone = gFlashInfo.sysInfo.zoneSec;
    const u32 all = (u32)f.totalLogicBlk * f.secPerBlk;
    switch (type) {
    case 0:
        return zone[0];
    case 1:
        return zone[1];
    case 2:
        return all - zone[0] - zone[1];
    case 255:
        return all;
    default:
        return 0;
    }
}

u32 FtlGetPageZoneCapacity(void) { return 0; }
u32 FtlPageRead(void) { return 0; }
u32 FtlPageWrite(void) { return 0; }
void PrintCache(void) { }
