// Page programs.
//
// A page program returns as soon as the chip has taken the data and the confirm: the chip's
// program time (tPROG) overlaps whatever the caller does next, and the status is checked lazily
// (wait_busy.cpp). The pending record keeps the caller's data pointer so that a failure found
// later can program the page again elsewhere; the caller must keep the data until the next flash
// operation.
//
// FlashProgEnhanced programs one logical page: one physical page, or beyond the system area with
// two planes the same page of both planes' blocks (0x80 ... 0x11, then 0x81 ... 0x10). Data moves
// through the two controller buffers in 1 KiB chunks: the processor fills one buffer while the
// controller sends the other to the chip. Before programming it reads its own chip's status: a
// failure reported there belongs to the previous program on the same chip, which FlashWaitBusy
// then completes; a success means the previous program needs no further check. With cache
// programming enabled (from the flash-info record) the confirm 0x15 lets the chip take the next
// page while it programs this one, except at the end of a block.
//
// FlashProgSmallPage programs logical pages made of small physical pages (512-byte pages, or 2 KiB
// pages on single-plane chips) one physical page at a time; the chip's status reports only the
// last page, so the status of each earlier page is read before the next one is started.
//
// System protection refuses programs into the loader's area while it is on; the result is still
// 0. Parts of a page the caller gave no buffer for are programmed erased (0xFF data, spare word
// 0xFFFF), never with whatever the controller buffer held from an earlier transfer.
#include "nand/page_prog.h"
#include "nand/flash_addr.h"
#include "nand/flash_info.h"
#include "nand/nandc.h"
#include "nand/page_ops_internal.h"
#include "nand/pending_op.h"

const u8 gFlashErasedData[4 * 512] = {
#define FF16 \
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF
#define FF128 FF16, FF16, FF16, FF16, FF16, FF16, FF16, FF16
#define FF512 FF128, FF128, FF128, FF128
    FF512, FF512, FF512, FF512};
const u8 gFlashErasedSpare[4 * 16] = {FF16, FF16, FF16, FF16};
#undef FF512
#undef FF128
#undef FF16

// Copies `count` sectors (at most four) from data/spare, or erased contents for a null buffer,
// into the controller buffer from `slot`.
static void fill_buffer(u32 slot, u32 count, const u8* data, const u8* spare)
{
    FlashBufCopy(1, slot, count, const_cast<u8*>(data ? data : gFlashErasedData),
        const_cast<u8*>(spare ? spare : gFlashErasedSpare));
}

// Whether PSNs a and b lie behind the same chip select.
static bool flash_same_chip(u32 a, u32 b)
{
    u32 ca = 0, cb = 0;
    if (FlashFindChip(a, &ca, nullptr) != 0 || FlashFindChip(b, &cb, nullptr) != 0)
        return true;
    return ca == cb;
}

// Sends the program setup of one plane's part of a two-plane program: part 0 with the high byte
// of cmdProg (row D + b0 + c0 with planeFullAddr, else D), part 1 with the high byte of
// cmdProgTwoPlane (row D + b0 + c0 + a0); five address cycles, column 0.
static void send_two_plane_setup(u32 cs, u32 q, u32 part)
{
    u32 r = 0;
    FlashFindChip(q, nullptr, &r);
    const u32 spp = gFlashInfo.secPerPhyPage;
    FlashPlaneAddr a = FlashAddrTransform(spp ? r / spp : 0);
    u8 cmd;
    u32 row;
    if (part == 1) {
        cmd = static_cast<u8>(gFlashInfo.cmdProgTwoPlane >> 8);
        row = a.d + a.b0 + a.c0 + a.a0;
    } else {
        cmd = static_cast<u8>(gFlashInfo.cmdProg >> 8);
        row = gFlashInfo.planeFullAddr ? a.d + a.b0 + a.c0 : a.d;
    }
    row = FlashSkipAddrGap(row);
    FlashSendCmd(cs, cmd);
    FlashSendAddr(cs, 0);
    FlashSendAddr(cs, 0);
    FlashSendAddr(cs, static_cast<u8>(row));
    FlashSendAddr(cs, static_cast<u8>(row >> 8));
    FlashSendAddr(cs, static_cast<u8>(row >> 16));
}

s32 FlashProgEnhanced(u32 psn, const void* data, const void* spare, u32 cacheFlag)
{
    FlashInfo& fi = gFlashInfo;
    if (FlashUsesSmallPagePath(psn))
        return FlashProgSmallPage(psn, data, spare);

    // A program still pending on another chip is completed first: this chip's status says
    // nothing about it, and the record is about to be replaced.
    if (fi.pendValid == 1 && fi.pendCmd == FLASH_PEND_PROG && !flash_same_chip(fi.pendSec, psn))
        FlashWaitBusy(psn, &psn);
    // So is a cache-confirmed page that this program does not follow: its sequence ends here, and
    // its status would otherwise come with no later page.
    if (fi.pendValid == 1 && fi.pendCmd == FLASH_PEND_PROG && fi.pendCacheConfirm != 0
        && psn != fi.pendSec + fi.pendSecNum)
        FlashWaitBusy(psn, &psn);

    const u8 status = FlashWaitStatusReady(psn);
    // The status command leaves the chip sending its status byte: a page requested ahead on it
    // needs a fresh read command, even when protection refuses this program below.
    FlashPendForgetReadAhead();
    // Bit 1 reports the page before the pending one when that one continued a cache sequence; the
    // pending page's own bit 0 is final only after a plain confirm (after a cache confirm it comes
    // as bit 1 with this program).
    const bool pendingProgram = fi.pendValid == 1 && fi.pendCmd == FLASH_PEND_PROG;
    u32 failBit = NAND_STATUS_FAIL;
    if (pendingProgram && fi.pendCacheConfirm != 0)
        failBit = 0;
    if (pendingProgram && fi.prevValid != 0)
        failBit |= NAND_STATUS_CACHE_FAIL;
    // A small-page program whose earlier physical page failed shows a good status for its last
    // page; its failure is known only from the pending record.
    const bool pendingEarlierFailure = fi.pendValid == 1 && fi.pendFailed != 0;
    if ((status & failBit) || pendingEarlierFailure)
        FlashWaitBusy(psn, &psn);

    u32 cs;
    if (FlashFindChip(psn, &cs, nullptr) != 0)
        return -1;

    if (FlashSysProtChk(psn)) {
        printk("FlashProgEnhanced FlashSysProtChk  sec = %lx\n", (unsigned long)psn);
        printk("gFlashInfo.sysInfo.sysProtAddr = %lx\n", (unsigned long)fi.sysInfo.sysProtAddr);
        return 0;
    }

    const u32 spp = fi.secPerPhyPage;
    u8 lastConfirm = NAND_CMD_PROG_CONFIRM;
    const u32 parts = (fi.planeNum > 1 && FlashRsvdBlkChk(psn)) ? 2 : 1;
    const u8* d = static_cast<const u8*>(data);
    const u8* sp = static_cast<const u8*>(spare);
    for (u32 part = 0; part < parts; part++) {
        const bool lastPart = part + 1 == parts;
        FlashCs(cs);
        if (parts == 1)
            FlashProgCmd(psn);
        else
            send_two_plane_setup(cs, psn + spp * part, part);
        for (u32 j = 0; j < spp; j += 2) {
            const u32 slot = j % 4;
            fill_buffer(slot, 2, d ? d + j * 512 : nullptr, sp ? sp + j * 16 : nullptr);
            FlashWaitXferDone();
            FlashXferStart(NANDC_XFER_PACK(cs, NANDC_XFER_WRITE, slot), 2);
        }
        u8 confirm = NAND_CMD_PROG_TWO_PLANE;
        if (lastPart) {
            const bool cacheAllowed = cacheFlag && fi.cacheProgEn == 1;
            const bool blockEnd = fi.secPerBlock && (psn + fi.secPerPage) % fi.secPerBlock == 0;
            confirm = (cacheAllowed && !blockEnd) ? NAND_CMD_PROG_CACHE : NAND_CMD_PROG_CONFIRM;
            if (cacheAllowed)
                FlashPendCountCacheConfirm();
        }
        FlashWaitXferDone();
        FlashSendCmd(cs, confirm);
        lastConfirm = confirm;
        FlashDeCs(cs);
        if (!lastPart) {
            FlashWaitStatusReady(psn + spp);
            if (d)
                d += spp * 512;
            if (sp)
                sp += spp * 16;
        }
    }
    FlashPendProgram(psn, data, spare, fi.secPerPage, false, lastConfirm == NAND_CMD_PROG_CACHE);
    return 0;
}

s32 FlashProgSmallPage(u32 psn, const void* data, const void* spare)
{
    FlashInfo& fi = gFlashInfo;
    FlashWaitBusy(psn, &psn);
    u32 cs;
    if (FlashFindChip(psn, &cs, nullptr) != 0)
        return -1;
    if (FlashSysProtChk(psn))
        return 0;

    const u32 spp = fi.secPerPhyPage ? fi.secPerPhyPage : 1;
    const u32 count = (u64)psn < FlashLoaderAreaSec() ? 4 : 8;
    const u8* d = static_cast<const u8*>(data);
    const u8* sp = static_cast<const u8*>(spare);
    bool earlierPageFailed = false;
    FlashCs(cs);
    for (u32 i = 0; i < count; i += spp) {
        FlashWaitBusy(psn + i, nullptr);
        if (i != 0) {
            // The status now reports the page just finished; the next program replaces it.
            if (FlashReadStatus(psn + i - spp) & NAND_STATUS_FAIL)
                earlierPageFailed = true;
            FlashCs(cs);
        }
        FlashProgCmd(psn + i);
        fill_buffer(0, spp, d, sp);
        if (fi.nandcVer == 3 && !fi.largePage) {
            FlashXferBypass(cs, NANDC_XFER_WRITE, 0, spp);
        } else {
            FlashXferStart(NANDC_XFER_PACK(cs, NANDC_XFER_WRITE, 0), spp);
            FlashWaitXferDone();
        }
        if (d)
            d += spp * 512;
        if (sp)
            sp += spp * 16;
        FlashSendCmd(cs, NAND_CMD_PROG_CONFIRM);
    }
    FlashDeCs(cs);
    fi.statusCmd = static_cast<u8>(fi.cmdStatus);
    FlashPendProgram(psn, data, spare, 8, earlierPageFailed, false);
    return 0;
}
