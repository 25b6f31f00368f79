// Info pages: the dirty marker of the first change after a clean state, the snapshot of the
// persistent header at a clean shutdown, and the power-on load from the newest snapshot.
//
// A start-up that finds a snapshot as the newest info page loads the header and, through it, the
// map pages, erase counts, exchange page maps and cache locations in a few page reads. Any other
// newest page (a dirty marker, garbage, nothing) sends the start-up to the full scan. The first
// change to the flash after a clean state appends a dirty marker before anything else is
// written, so a power loss from then on always leads to the scan.
#include <cstring>

#include "ftl/ftl.h"
#include "ftl/ftl_cache.h"
#include "ftl/ftl_init.h"
#include "ftl/ftl_journal.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_page_remap.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_snapshot.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "ftl/ftl_wear.h"
#include "nand/nand_api.h"

// Offsets inside an info page that the load checks against the running FTL.
#define INFO_VERSION_OFFSET  6u
#define INFO_GEOMETRY_OFFSET 8u
#define INFO_LOGIC_RAW       18u

static bool any_slot_dirty(void)
{
    return gFtlInfo.slotDirty[0] != 0 || gFtlInfo.slotDirty[1] != 0;
}

void PwrOffSaveRemapTbl(u32 mode)
{
    FtlInfo& f = gFtlInfo;
    if (mode == FTL_MODE_CLEAR && f.tablesClean == 0)
        return;
    if (f.infoOffset >= f.secPerBlk)
        f.infoOffset = 0;
    if (mode == FTL_MODE_SET && f.tablesClean == 0) {
        SaveRemapBlk();
        PwrOffSaveCacheLocInfo();
        ExchPageSaveRemapData();
        SaveWLEcInfo();
        // A map page that could not be written (no free block), or that did not read and so
        // could not be kept, must not be covered by a snapshot: the flash stays dirty and the
        // next start-up scans.
        if (any_slot_dirty() || FtlMapPagesLost() != 0)
            return;
    }
    u16 w0 = FTL_TAG_INFO;
    if (mode == FTL_MODE_CLEAR) {
        w0 = FTL_TAG_INFO_DIRTY;
        f.tablesClean = 0;
    }
    if (f.tablesClean == 1)
        return;
    if (mode == FTL_MODE_SET)
        f.tablesClean = 1;
    u8* page = FtlScratchPage();
    memset(page, 0, FTL_PAGE_BUF_BYTES);
    memcpy(page, f.header, FTL_HEADER_SIZE);
    u8* spare = page + FTL_PAGE_BYTES;
    FtlSpareTag(spare, w0);
    FlashSysProtSet(FLASH_SYS_PROT_OFF);
    Ftl2FlashProg((u32)f.infoBlk * f.secPerBlk + f.infoOffset, page, spare, 0);
    FlashSysProtSet(0);
    f.infoOffset = (u16)(f.infoOffset + f.secPerPage);
}

static u16 le16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }

// The snapshot was written by this FTL over this geometry and loader format.
static bool snapshot_matches(const u8* page)
{
    const FtlInfo& f = gFtlInfo;
    return le16(page + INFO_VERSION_OFFSET) == FTL_VERSION
        && le16(page + INFO_LOGIC_RAW) == f.totalLogicBlkRaw
        && le16(page + INFO_GEOMETRY_OFFSET) == f.secPerPage
        && le16(page + INFO_GEOMETRY_OFFSET + 2) == f.secPerBlk
        && le16(page + FTL_HDR_OFFSET(totalPhyBlk)) == f.totalPhyBlk
        && le16(page + FTL_HDR_OFFSET(totalLogicBlk)) == f.totalLogicBlk;
}

// Opens the exchanges of the snapshot again from their pages on the flash, when their page maps
// could not be loaded.
static void recover_snapshot_exchanges(void)
{
    FtlInfo& f = gFtlInfo;
    u16 pairs[FTL_EXCH_RECORDS * 2];
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        ExchBlkInfo& e = f.exchBlk[i];
        pairs[2 * i] = e.inUse ? (u16)(e.srcStart / f.secPerBlk) : 0;
        pairs[2 * i + 1] = e.inUse ? (u16)(e.writePos / f.secPerBlk) : 0;
        e.inUse = 0;
    }
    ExchPageRemapInit();
    ExchBlkRecovery(pairs, nullptr, FTL_EXCH_RECORDS);
}

s32 PwrOnLoadRemapTbl(void)
{
    FtlInfo& f = gFtlInfo;
    const u32 S = f.secPerPage, spb = f.secPerBlk;
    f.tablesClean = 0;
    const u32 info = (u32)f.infoBlk * spb;
    u8 spare[FTL_SPARE_BYTES];
    bool readError = false;
    u32 end = 0;
    // One sector of each page, without read-ahead: the chip would only load the same page again.
    while (end < spb) {
        if (FlashReadEnhanced(info + end, nullptr, spare, 1, FLASH_NO_READ_AHEAD) != 0)
            readError = true;
        else if (FtlSpareTagWord(spare) == FTL_TAG_ERASED)
            break;
        end += S;
    }
    f.infoOffset = (u16)end;
    auto fail = [&]() -> s32 {
        if (readError)
            f.infoOffset = 0;
        return -1;
    };
    if (end == 0)
        return fail();
    u8* page = FtlSlotBuffer(0);
    u8* pageSpare = page + FTL_PAGE_BYTES;
    if (FlashReadEnhanced(info + end - S, page, pageSpare, (u8)S, FLASH_NO_READ_AHEAD) != 0) {
        f.infoOffset = 0;
        return -1;
    }
    if (FtlSpareTagWord(pageSpare) != FTL_TAG_INFO)
        return -1;
    if (!snapshot_matches(page))
        return fail();

    // The start-up state and the loader's numbers stay as they are; the rest is the snapshot's.
    const u8 ready = f.ftlReady, delay = f.delayWriteEn;
    const u16 bbtVersion = f.bbtVersion, firstFtlBlk = f.firstFtlBlk;
    memcpy(f.header, page, FTL_HEADER_SIZE);
    f.ftlReady = ready;
    f.delayWriteEn = delay;
    f.bbtVersion = bbtVersion;
    f.firstFtlBlk = firstFtlBlk;
    f.infoOffset = (u16)end;

    u32 m = (f.totalLogicBlk + FTL_MAP_ENTRIES - 1) / FTL_MAP_ENTRIES;
    if (f.totalLogicBlk > FTL_MAP_SLOTS * FTL_MAP_ENTRIES)
        m = FTL_MAP_SLOTS;
    if (f.slotCount != FTL_MAP_SLOTS || f.remapBlk == 0 || f.remapBlk >= f.totalPhyBlk) {
        FtlVarInit();
        return -1;
    }
    for (u32 n = 0; n < m; n++) {
        f.slotPage[n] = (u8)n;
        if (f.mapPageOffset[n] >= spb
            || FlashReadEnhanced((u32)f.remapBlk * spb + f.mapPageOffset[n], f.mapSlot[n], spare, 2,
                   FLASH_NO_READ_AHEAD)
                != 0
            || FtlSpareMapPage(spare) != n) {
            FtlVarInit();
            return -1;
        }
    }
    f.slotDirty[0] = f.slotDirty[1] = 0;

    if (LoadWLEcInfo() != 0) {
        FtlVarInit();
        return -1;
    }
    if (ExchPageRemapLoadData() != 0) {
        printk("ExchPageRemapLoadData error\n");
        recover_snapshot_exchanges();
    }
    f.tablesClean = 1;
    FtlCacheInit();
    if (PwrOnLoadCacheData() != 0) {
        FtlCacheInit();
        FtlCacheRecovery();
    }
    return 0;
}

void FtlClose(void)
{
    FtlInfo& f = gFtlInfo;
    if (f.delayWriteEn == 1) {
        printk("FtlCacheWriteBack\n");
        FtlCacheDelayHook();
    }
    PwrOffSaveRemapTbl(FTL_MODE_SET);
    // The snapshot's program completes (and is checked) before the chip's read-retry registers
    // are written back: those commands need a ready chip.
    FlashWaitBusy(0, nullptr);
    FlashSetReadRetryDefault();
    const u32 last = (u32)f.totalLogicBlk * f.secPerBlk - 1 - gFlashInfo.sysInfo.zoneSec[0]
        - gFlashInfo.sysInfo.zoneSec[1];
    FlashReadEnhanced(last, nullptr, nullptr, 1, FLASH_NO_READ_AHEAD);
}
