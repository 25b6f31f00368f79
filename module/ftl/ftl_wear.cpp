// Wear levelling: erase counts, thresholds and static moves of cold data.
//
// Erases are spread in two ways. Dynamically, every block taken from the free queue is chosen by
// erase count and by how hot the data is that will go into it (the queue's allocation modes);
// WLWriteCntRec classifies the data of an exchange being opened by comparing the logical block's
// age (its number of copies) with the average. Statically, once the most worn block reaches the
// upper threshold maxLevelEc, WLReplace moves the logical block that sits on the least worn
// physical block into a worn block, which frees the young block for hot data. The thresholds
// follow the minimum count upward (AdjNewThreshold) and are rescaled when they have run far ahead
// of the average (WLCheckThreshold).
//
// EcTbl holds one 16-bit count per physical block; Ftl2FlashProg adds 1 at every erase and the
// full scan rebuilds the counts from w7 of each block's first page. The table is saved with the
// other tables at every save (ecTblPages pages appended in ecTblBlk) and loaded with a snapshot.
#include "ftl/ftl_wear.h"

#include "common/ftl_mem.h"
#include "ftl/ftl_append.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "nand/nand_api.h"

// Offset of wlEnable and the bytes from it to the end of the table reference.
#define WL_FIELDS_OFFSET 0x14u
#define WL_FIELDS_BYTES  56u
// Distance kept between the thresholds.
#define WL_LEVEL_SPAN 64

static_assert(FTL_HDR_OFFSET(wlEnable) == WL_FIELDS_OFFSET);
static_assert(FTL_HDR_OFFSET(ecTblRef) + 4 == WL_FIELDS_OFFSET + WL_FIELDS_BYTES);

static u32 wl_block_count(void) { return gFtlInfo.wlBlkCount ? gFtlInfo.wlBlkCount : 1; }

// FTL pages of one saved copy of the table: enough pages of 256 x secPerPage entries to hold an
// entry for every physical block.
static u16 table_pages(void)
{
    const u32 perPage = 256u * gFtlInfo.secPerPage;
    if (perPage == 0)
        return 0;
    return static_cast<u16>((gFtlInfo.ecTblEntries + perPage - 1) / perPage);
}

void WLInit(void)
{
    FtlInfo& f = gFtlInfo;
    ftl_memset(f.header + WL_FIELDS_OFFSET, 0, WL_FIELDS_BYTES);
    f.maxLevelEc = WL_LEVEL_SPAN;
    f.ecTblRef = 0;
    f.ecTblEntries = f.totalPhyBlk < FTL_EC_ENTRIES ? f.totalPhyBlk : FTL_EC_ENTRIES;
    f.maxEc = 0;
    f.minEc = 0xFFFF;
    f.wlEnable = 1;
    f.allocMode = FTL_ALLOC_NORMAL;
    ftl_memset(EcTbl, 0, sizeof EcTbl);
    f.ecTblBlk = FTL_BLOCK_NONE16;
    f.ecTblOffset = FTL_BLOCK_NONE16;
    f.ecTblPages = table_pages();
}

u16 GetBlkEcCount(u16 b, u32 increment)
{
    if (b >= gFtlInfo.ecTblEntries)
        return 0;
    if (increment)
        EcTbl[b]++;
    return EcTbl[b];
}

void SetBlkEcCount(u16 b, u16 count)
{
    FtlInfo& f = gFtlInfo;
    if (count == 0xFFFF)
        count = 0;
    if (b >= f.ecTblEntries)
        return;
    EcTbl[b] = count;
    if (count > f.maxEc)
        f.maxEc = count;
    if (count < f.minEc)
        f.minEc = count;
    f.totalEraseCount += count;
}

void WLWriteCntRec(u16 lb, u32 age)
{
    FtlInfo& f = gFtlInfo;
    f.allocMode = FTL_ALLOC_NORMAL;
    f.LbaTotleCount += 1;
    f.LbaAvgCount = f.LbaTotleCount / wl_block_count();
    const u32 q = f.LbaAvgCount / 4;
    if (age > f.LbaAvgCount + q)
        f.allocMode = FTL_ALLOC_HOT;
    if ((s64)age < (s64)f.LbaAvgCount - (s64)q)
        f.allocMode = FTL_ALLOC_COLD;
}

void WLLastLBAWriteLog(u16 lb) { gFtlInfo.lastWriteLogicBlk = lb; }

u16 FindMinLbaEcCountLba(u32 unused)
{
    FtlInfo& f = gFtlInfo;
    u32 start = f.lastWriteLogicBlk + f.totalLogicBlk / 2;
    if (start > f.totalLogicBlk)
        start -= f.totalLogicBlk;
    if (start < f.firstUserLogicBlk)
        start = f.firstUserLogicBlk;
    u16 best = 0xFFFF;
    u16 min = 0xFFFF;
    for (u32 pass = 0; pass < 2; pass++) {
        const u32 from = pass == 0 ? start : f.firstUserLogicBlk;
        const u32 to = pass == 0 ? f.totalLogicBlk : start;
        for (u32 lb = from; lb < to; lb++) {
            const u16 pb = GetRemapBlk(static_cast<u16>(lb), 0);
            if (pb == 0)
                continue;
            const u16 e = FtlEcOf(pb);
            if (e <= f.minEc)
                return static_cast<u16>(lb);
            if (e <= min) {
                min = e;
                best = static_cast<u16>(lb);
            }
        }
    }
    // Nothing mapped: no count was seen, and the known minimum stays.
    if (best != 0xFFFF)
        f.minEc = min;
    return best;
}

// Counts the queued free blocks that are worn (count >= maxLevelEc - 4, signed).
static u16 count_worn_free(void)
{
    const FtlInfo& f = gFtlInfo;
    u16 worn = 0;
    for (u32 i = 0; i < f.freeCount; i++) {
        const u16 b = f.freeQueue[(f.freeHead + i) % FTL_FREE_QUEUE];
        if ((s32)FtlEcOf(b) >= (s32)f.maxLevelEc - 4)
            worn++;
    }
    return worn;
}

void AdjNewThreshold(u16 d)
{
    FtlInfo& f = gFtlInfo;
    f.maxLevelEc = static_cast<u16>(f.maxLevelEc + d);
    f.minLevelEc = static_cast<u16>(f.minLevelEc + d);
    if ((s32)f.maxLevelEc - (s32)f.minLevelEc > WL_LEVEL_SPAN && f.maxLevelEc > f.maxEc)
        f.maxLevelEc = static_cast<u16>(f.maxEc + 1);
    f.restCount = count_worn_free();
}

static u32 bad_blocks_from(u16 first)
{
    const FtlInfo& f = gFtlInfo;
    u32 n = 0;
    for (u32 i = 0; i < f.bbtCount && i < FTL_BBT_MAX; i++)
        if (f.bbtList[i] != 0xFFFF && f.bbtList[i] >= first)
            n++;
    return n;
}

void WLRecovery(void)
{
    FtlInfo& f = gFtlInfo;
    const u32 zone0 = gFlashInfo.sysInfo.zoneSec[0];
    f.wlEnable = 1;
    f.firstUserLogicBlk = static_cast<u16>(zone0 / f.secPerBlk);
    const u32 b = zone0 == 0 ? 0 : GetRemap(zone0 - 1, 0) / f.secPerBlk;
    f.wlFirstBlk = static_cast<u16>(b + 1);
    const u32 bad = bad_blocks_from(f.wlFirstBlk);
    f.wlBlkCount = static_cast<u16>(f.ecTblEntries - f.wlFirstBlk - bad);

    f.minLevelEc = f.minEc;
    f.maxLevelEc = static_cast<u16>(f.minEc + WL_LEVEL_SPAN);
    if (f.maxLevelEc < f.maxEc) {
        f.maxLevelEc = f.maxEc;
        f.minLevelEc = static_cast<u16>(f.maxEc - WL_LEVEL_SPAN);
        if ((s32)(u16)(f.totalEraseCount / wl_block_count()) < (s32)f.maxEc - WL_LEVEL_SPAN)
            f.minLevelEc = f.minEc;
    }
    if (f.minLevelEc != 0)
        for (u32 k = f.wlFirstBlk; k < f.ecTblEntries; k++)
            if (EcTbl[k] == 0)
                EcTbl[k] = f.minLevelEc;
    FindMinLbaEcCountLba(0);
}

void WLCheckThreshold(u32 unused)
{
    FtlInfo& f = gFtlInfo;
    FindMinLbaEcCountLba(0);
    const u16 avg = static_cast<u16>(f.totalEraseCount / wl_block_count());
    if (f.maxLevelEc <= (u32)avg + 128)
        return;
    printk("updata FTL EC TBL %d!!!\n", 0);
    f.minLevelEc = static_cast<u16>(avg / 2);
    f.maxLevelEc = static_cast<u16>(avg + WL_LEVEL_SPAN);
    f.totalEraseCount = 0;
    for (u32 b = f.wlFirstBlk; b < f.ecTblEntries; b++) {
        if (EcTbl[b] > f.maxLevelEc)
            EcTbl[b] = f.maxLevelEc;
        else if ((u32)EcTbl[b] + WL_LEVEL_SPAN > f.minLevelEc)
            EcTbl[b] = f.minLevelEc;
        f.totalEraseCount += EcTbl[b];
    }
    f.maxEc = f.maxLevelEc;
    f.minEc = f.minLevelEc;
}

void WLReplace(void)
{
    FtlInfo& f = gFtlInfo;
    if (f.wlRequest != 1)
        return;
    f.wlRequest = 0;
    const u16 lb = FindMinLbaEcCountLba(0);
    // No mapped logical block: there is nothing cold to move, and no minimum to follow.
    if (lb == 0xFFFF || lb >= f.totalLogicBlk)
        return;
    if (f.minEc > f.minLevelEc)
        AdjNewThreshold(static_cast<u16>(f.minEc - f.minLevelEc));
    if (f.maxEc < f.maxLevelEc)
        return;
    f.totalOverhead += 1;
    f.wlEnable = 0;
    const u32 s = lb * f.secPerBlk;
    ExchBlkMove(s);
    f.wlEnable = 1;
}

void SaveWLEcInfo(void)
{
    FtlInfo& f = gFtlInfo;
    const u32 spp = f.secPerPage;
    const bool fits = (u32)f.ecTblOffset + (u32)f.ecTblPages * spp <= f.secPerBlk;
    FtlAppendBlock how;
    f.ecTblBlk = FtlAppendBlockNext(f.ecTblBlk, fits, &how);
    if (how == FTL_APPEND_FIRST || how == FTL_APPEND_MOVED)
        f.ecTblOffset = 0;
    if (how == FTL_APPEND_NONE)
        return; // no block: the table is not saved; the next start-up rebuilds the counts
    u8 spare[FTL_SPARE_BYTES];
    const u8* table = reinterpret_cast<const u8*>(EcTbl);
    for (u32 i = 0; i < f.ecTblPages; i++) {
        ftl_memset(spare, 0xFF, sizeof spare);
        FtlSpareEcTable(spare, static_cast<u16>(i));
        Ftl2FlashProg(f.ecTblBlk * f.secPerBlk + f.ecTblOffset, table + i * spp * 512, spare, 0);
        f.ecTblOffset = static_cast<u16>(f.ecTblOffset + spp);
    }
}

s32 LoadWLEcInfo(void)
{
    FtlInfo& f = gFtlInfo;
    const u32 spp = f.secPerPage;
    f.ecTblRef = 0;
    const u32 copy = (u32)f.ecTblPages * spp;
    if (f.ecTblBlk == FTL_BLOCK_NONE16 || f.ecTblBlk >= f.totalPhyBlk || f.ecTblOffset < copy
        || f.ecTblOffset > f.secPerBlk || copy * 512 > sizeof EcTbl)
        return -1;
    const u32 first = f.ecTblBlk * f.secPerBlk + f.ecTblOffset - copy;
    u8* table = reinterpret_cast<u8*>(EcTbl);
    u8 spare[FTL_SPARE_BYTES];
    for (u32 i = 0; i < f.ecTblPages; i++) {
        // Each page asks for the next one ahead; the last asks for nothing it would not use.
        const u32 hint = i + 1 < f.ecTblPages ? 0 : FLASH_NO_READ_AHEAD;
        if (FlashReadEnhanced(
                first + i * spp, table + i * spp * 512, spare, static_cast<u8>(spp), hint)
            != 0)
            return -1;
        if (!FtlSpareIsEcTable(spare, i))
            return -1;
    }
    return 0;
}
