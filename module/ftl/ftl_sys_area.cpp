// System-area protection and image writes.
//
// The first logical sectors hold the system images, written once by an image download and then
// kept safe from ordinary writes and from the FTL's own block moves: the page operations refuse
// to program or erase any PSN up to sysProtAddr while protection is on. FtlSetSysProtAddr sets
// that address from the size of the system area (the PSN holding its last sector), keeps wear
// levelling out of the blocks below it, and settles open exchanges found there. FtlWriteImage
// writes image pages in place, without exchanges, each FTL page at its own offset of the logical
// block's physical block; a block is erased when its first page is written. A logical block of
// the area without a block takes the lowest free one, so that the area occupies the lowest blocks
// of the pool, where the protected range covers it and nothing else.
//
// The protection is physical: an ordinary write to a sector of the system area would open an
// exchange for its logical block in the pool, and a later FtlSetSysProtAddr, which takes the PSN
// now holding the area's last sector, could then move sysProtAddr over pool blocks holding live
// data, whose programs and erases the page operations would refuse without telling anyone.
// FtlWrite therefore refuses ordinary writes below the size given here (FtlSysAreaRefuses).
//
// A page of flash can be programmed once per erase, in ascending order inside its block. An image
// write that does not follow that order (a page other than the block's first unwritten one, and
// not its first page) is refused with a message before anything is programmed: the flash keeps
// what it held.
#include "ftl/ftl_sys_area.h"
#include "common/ftl_mem.h"
#include "ftl/ftl.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_snapshot.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "ftl/ftl_wear.h"
#include "nand/nand_api.h"

// A last page shorter than an FTL page is padded with erased bytes here.
static u8 gImagePage[FTL_PAGE_BYTES];

void FtlFlashSysProtSetOff(void) { FlashSysProtSet(FLASH_SYS_PROT_OFF); }
void FtlFlashSysProtSetOn(void) { FlashSysProtSet(0); }

// Settles the open exchanges whose exchange block lies in the protected area: each is closed with
// protection off, so that the rest of its source block is copied and nothing of the logical block
// is lost, and its source block is freed.
static void settle_protected_exchanges(void)
{
    FtlInfo& f = gFtlInfo;
    const u32 prot = gFlashInfo.sysInfo.sysProtAddr;
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        ExchBlkInfo* e = &f.exchBlk[i];
        if (e->inUse != 1 || e->writePos > prot)
            continue;
        if (e->srcStart > prot)
            printk("FtlSetSysProtAddr exch %d blk = %ld in sys area!!\n", (int)i,
                (long)(e->writePos / f.secPerBlk));
        PwrOffSaveRemapTbl(FTL_MODE_CLEAR); // the close changes the map and the queue
        FtlFlashSysProtSetOff();
        ExchBlkClose(e); // one whose copy failed stays open, its source holding the rest
        FtlFlashSysProtSetOn();
    }
}

// The lowest block of the pool that the protection must leave alone: a free block or a block of
// ordinary data (a logical block beyond the area, or an open exchange's source or exchange block).
static u32 first_unprotectable(u32 areaBlocks)
{
    FtlInfo& f = gFtlInfo;
    const u32 spb = f.secPerBlk;
    u32 first = f.totalPhyBlk;
    for (u32 lb = areaBlocks; lb < f.totalLogicBlk; lb++) {
        const u16 b = GetRemapBlk((u16)lb, 0);
        if (b != 0 && b < first)
            first = b;
    }
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
        const ExchBlkInfo& e = f.exchBlk[i];
        if (e.inUse != 1 || e.logicBlk < areaBlocks)
            continue;
        if (e.srcStart / spb < first)
            first = e.srcStart / spb;
        if ((e.endPos - 1) / spb < first)
            first = (e.endPos - 1) / spb;
    }
    for (u32 i = 0; i < f.freeCount; i++) {
        const u16 b = f.freeQueue[(f.freeHead + i) % FTL_FREE_QUEUE];
        if (b < first)
            first = b;
    }
    return first;
}

// The last protected PSN: the one holding the area's last sector, when every block up to its
// block is one of the area's, bad or metadata (which takes no more records there). A block
// replacement can move one of the area's blocks far up the pool. Covering the free blocks below
// it would take them out of the queue for good, and the next replacement would land higher
// still, until no block is left; covering blocks of ordinary data would take each of them out
// of the pool once its data moves on. The range then ends with the last of the area's blocks
// below the first free or ordinary block. The area's blocks above it stay safe from ordinary
// writes, which the FTL refuses there, and from wear levelling, which starts at the first logical
// block beyond the area.
static u32 protected_end(u32 size)
{
    FtlInfo& f = gFtlInfo;
    const u32 spb = f.secPerBlk, areaBlocks = (size - 1) / spb + 1;
    const u32 firstData = first_unprotectable(areaBlocks);
    // The block that holds the last sector: with an open exchange of the area's last logical
    // block (an ordinary write to the rest of it), the source block, not the exchange block the
    // map names. Both must lie below the first free or ordinary block.
    const u32 lastSector = GetRemap(size - 1, 1);
    const u16 last = GetRemapBlk((u16)(areaBlocks - 1), 0);
    if (last < firstData && lastSector / spb < firstData)
        return lastSector;
    u32 end = (u32)(f.infoBlk + 1) * spb - 1; // the loader's blocks, the table, journal and info
    for (u32 lb = 0; lb + 1 < areaBlocks; lb++) {
        const u32 b = GetRemapBlk((u16)lb, 0);
        if (b > f.infoBlk && b < firstData && (b + 1) * spb - 1 > end)
            end = (b + 1) * spb - 1;
    }
    return end;
}

s32 FtlSetSysProtAddr(u32 size)
{
    FtlInfo& f = gFtlInfo;
    if (size == 0)
        return 0;
    if (size > (u32)f.totalLogicBlk * f.secPerBlk) {
        printk("FtlSetSysProtAddr size = %lx beyond capacity\n", (unsigned long)size);
        return -1;
    }
    f.sysAreaSec = size;
    // The protected range runs from the start of the flash to the block of the area's last
    // sector, so the area's blocks must be the lowest of the pool, as an image download onto a
    // fresh flash leaves them. An area stated before its images are written gets those blocks
    // now; mapped by the queue's choice, its last block would lie above free pool blocks, which
    // the range would take from the pool for good.
    for (u32 lb = 0; lb <= (size - 1) / f.secPerBlk; lb++)
        MapLowestFreeBlock((u16)lb);
    gFlashInfo.sysInfo.sysProtAddr = protected_end(size);
    f.wlFirstBlk = static_cast<u16>(gFlashInfo.sysInfo.sysProtAddr / f.secPerBlk + 1);
    f.wlBlkCount = static_cast<u16>(f.ecTblEntries - f.wlFirstBlk);
    f.firstUserLogicBlk = static_cast<u16>(size / f.secPerBlk);
    printk("startBlk = %d \n", (int)f.wlFirstBlk);

    if (f.maxLevelEc < f.maxEc) {
        FindMinLbaEcCountLba(0);
        f.maxLevelEc = f.maxEc;
        f.minLevelEc = static_cast<u16>(f.maxEc - 64);
        const u32 count = f.wlBlkCount ? f.wlBlkCount : 1;
        if ((u16)(f.totalEraseCount / count) < f.minLevelEc)
            f.minLevelEc = f.minEc;
        WLCheckThreshold(0);
    }
    settle_protected_exchanges();
    // The range ends below the first free block, so this drops nothing from a queue built from the
    // flash; it keeps the rule that no protected block is handed out.
    QueueDropProtected();
    printk("sysProtAddr = %ld \n", (long)(gFlashInfo.sysInfo.sysProtAddr / f.secPerBlk));
    return 0;
}

bool FtlSysAreaRefuses(u32 lba, u32 n)
{
    if (n == 0 || lba >= gFtlInfo.sysAreaSec)
        return false;
    printk(
        "FtlWrite lba = %lx n = %lx in sys area, refused\n", (unsigned long)lba, (unsigned long)n);
    return true;
}

// 1 when the page at psn may be programmed now: the first page of its block (which erases it),
// or the block's first unwritten page.
static bool image_page_in_order(u32 psn)
{
    const u32 spb = gFtlInfo.secPerBlk;
    const u32 off = psn % spb;
    return off == 0 || FFFPage(psn - off) == off;
}

// The age of the image pages going to psn's block. A block written for the first time takes age
// 0. A block written again from its first page takes one more than the block held: earlier copies
// of the logical block may still sit unerased in free blocks (the block it was moved from by a
// refresh or wear levelling, the staging copy of an in-place refresh, the old block of a
// replacement a power cut broke off), each with an age up to the block's own, and the full scan
// keeps the claim with the larger age. The rest of a block keeps the age of its first page.
static u32 image_age(u32 psn, u16 lb)
{
    const u32 first = psn - psn % gFtlInfo.secPerBlk;
    u8 sp[FTL_SPARE_PAGE_BYTES];
    ftl_memset(sp, 0xFF, sizeof sp);
    if (FlashReadEnhanced(first, nullptr, sp, 8, FLASH_NO_READ_AHEAD) != 0)
        return 0;
    if (FtlSpareKind(sp) != FTL_TAG_DATA || FtlSpareDataLb(sp) != lb)
        return 0;
    const u32 age = FtlSpareAge(sp);
    if (psn != first)
        return age;
    return age < 0xFFFFFFu ? age + 1 : age;
}

s32 FtlWriteImage(u32 lba, u32 n, const void* data)
{
    FtlInfo& f = gFtlInfo;
    const u32 spp = f.secPerPage;
    if (spp == 0 || lba % spp != 0 || (u64)lba + n > (u64)f.totalLogicBlk * f.secPerBlk) {
        printk("FtlWriteImage lba = %lx n = %lx refused\n", (unsigned long)lba, (unsigned long)n);
        return -1;
    }
    if (FtlReadOnlyCheck())
        return -1;
    const u32 unrepaired = FtlUnrepairedCount();
    u8 spare[FTL_SPARE_BYTES];
    const u8* src = static_cast<const u8*>(data);
    for (u32 k = 0; k < n; k += spp) {
        // An image onto a fresh logical block takes the lowest free block, so that the images
        // occupy the lowest blocks of the pool, where the protected range covers them alone.
        MapLowestFreeBlock(static_cast<u16>((lba + k) / f.secPerBlk));
        const u32 psn = GetRemap(lba + k, 1);
        if (!image_page_in_order(psn)) {
            printk("FtlWriteImage lba = %lx out of order\n", (unsigned long)(lba + k));
            return -1;
        }
        const u32 age = image_age(psn, (u16)((lba + k) / f.secPerBlk));
        const u8* page = src + k * 512;
        if (n - k < spp) {
            ftl_memset(gImagePage, 0xFF, sizeof gImagePage);
            ftl_memcpy(gImagePage, page, (n - k) * 512);
            page = gImagePage;
        }
        ftl_memset(spare, 0xFF, sizeof spare);
        FtlSpareImage(spare, age, static_cast<u16>((lba + k) / f.secPerBlk));
        FtlFlashSysProtSetOff();
        Ftl2FlashProg(psn, page, spare, 0);
        // Completed while the caller's data is still there: a failure found later would program
        // the page again from it.
        FlashWaitBusy(0, nullptr);
        FtlFlashSysProtSetOn();
    }
    return FtlUnrepairedCount() == unrepaired ? 0 : -1;
}
