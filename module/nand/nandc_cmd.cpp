// NAND controller: command sequences of read, program, erase and status.
//
// A sequence is a run of command and address cycles on the window of the PSN's chip, which the
// caller has selected. The row of a sequence comes from the address forms (flash_addr.h): single
// plane inside the system area or on one-plane chips, the two-plane transform beyond it, and
// always the die-gap step last. Large pages take a two-cycle column (the start of the sector's
// 1 KiB chunk in the stored page, whose size depends on the BCH level) and a confirm; 512-byte
// pages take one column cycle 0 and three row cycles, and the chip starts a read by itself.
//
// A PSN beyond the last chip has no window to talk to: the sequences return without any bus
// cycle, and the status read answers 0x40 (ready, no error).
#include "nand/nandc.h"

#include "nand/flash_addr.h"
#include "nand/flash_info.h"
#include "nand/flash_vendor.h"
#include "nand/sys_protect.h"

// Bytes one 1 KiB chunk occupies in the stored page at the BCH level in force.
u32 FlashChunkBytes(void)
{
    switch (gFlashInfo.eccBits) {
    case 8:
    case 16:
        return 1056;
    case 14:
    case 24:
        return gFlashInfo.nandcVer <= 2 ? 1076 : 1070;
    case 40:
        return 1098;
    case 60:
        return 1133;
    default:
        return 1028;
    }
}

// Column of chip-relative sector's chunk: ((sector & (secPerPhyPage - 1)) / 2) x chunk bytes,
// halved on a 16-bit bus. Sectors 2k and 2k + 1 share a column.
u32 FlashGetColAddr(u32 sector)
{
    u32 spp = gFlashInfo.secPerPhyPage;
    u32 inPage = spp ? (sector & (spp - 1)) : 0;
    return ((inPage / 2) * FlashChunkBytes()) >> (gFlashInfo.bus16 ? 1 : 0);
}

// Sends column (two cycles) and row of a large page, or column 0 and three row cycles of a
// 512-byte page.
static void send_page_address(u32 cs, u32 column, u32 row)
{
    if (gFlashInfo.largePage) {
        FlashSendAddr(cs, static_cast<u8>(column));
        FlashSendAddr(cs, static_cast<u8>(column >> 8));
        FlashSendRow(cs, row, 0);
    } else {
        FlashSendAddr(cs, 0);
        FlashSendRow(cs, row, 1);
    }
}

// Whether psn is addressed with the two-plane forms.
static bool two_plane_at(u32 psn) { return gFlashInfo.planeNum > 1 && FlashRsvdBlkChk(psn); }

// Sends the read command and address for the page of psn; with twoPlaneRead beyond the system
// area, the two-plane read of the page pair when psn lies in the pair's first chunk (a read that
// starts further into the pair reads its own page with a column). Caller: page reads (chip
// selected), read retry.
void FlashReadCmd(u32 psn)
{
    u32 cs, r;
    if (FlashFindChip(psn, &cs, &r) != 0)
        return;
    u32 spp = gFlashInfo.secPerPhyPage;
    u32 p = spp ? r / spp : 0;
    u32 row;
    if (two_plane_at(psn)) {
        FlashPlaneAddr a = FlashAddrTransform(p);
        if (FlashTwoPlaneReadAt(psn)) {
            u32 row0 = FlashSkipAddrGap(a.d + a.b0 + a.c0);
            u32 row1 = FlashSkipAddrGap(a.d + a.b0 + a.c0 + a.a0);
            u8 first = static_cast<u8>(gFlashInfo.cmdReadTwoPlane >> 8);
            u8 confirm = static_cast<u8>(gFlashInfo.cmdReadTwoPlane);
            if (FlashVendorMicronCommands()) {
                FlashSendCmd(cs, NAND_CMD_READ1);
                FlashSendAddr(cs, 0);
                FlashSendAddr(cs, 0);
                FlashSendRow(cs, row0, 1);
                FlashSendCmd(cs, NAND_CMD_READ1);
                FlashSendAddr(cs, 0);
                FlashSendAddr(cs, 0);
                FlashSendRow(cs, row1, 1);
            } else {
                FlashSendCmd(cs, first);
                FlashSendRow(cs, row0, 1);
                FlashSendCmd(cs, first);
                FlashSendRow(cs, row1, 1);
            }
            FlashSendCmd(cs, confirm);
            return;
        }
        row = a.d + a.b0 + a.c0 + a.a0 * (p % 2);
    } else {
        row = FlashSinglePlaneRow(p);
    }
    row = FlashSkipAddrGap(row);
    FlashSendCmd(cs, NAND_CMD_READ1);
    send_page_address(cs, FlashGetColAddr(r), row);
    if (gFlashInfo.largePage)
        FlashSendCmd(cs, NAND_CMD_READ2);
}

// Sends the page-program setup (high byte of cmdProg) and address for psn; no data, no confirm.
// Caller: page programs, chip selected.
void FlashProgCmd(u32 psn)
{
    u32 cs, r;
    if (FlashFindChip(psn, &cs, &r) != 0)
        return;
    u32 row = FlashSkipAddrGap(FlashPageRow(psn, r));
    FlashSendCmd(cs, static_cast<u8>(gFlashInfo.cmdProg >> 8));
    send_page_address(cs, FlashGetColAddr(r), row);
}

// Sends the erase setup and row(s) of psn's block: both planes' blocks beyond the system area
// with two planes, else the one physical block. The caller sends 0xD0 (chip selected).
void FlashBlockEraseCmd(u32 psn)
{
    u32 cs, r;
    if (FlashFindChip(psn, &cs, &r) != 0)
        return;
    u32 spp = gFlashInfo.secPerPhyPage;
    u32 p = spp ? r / spp : 0;
    if (two_plane_at(psn)) {
        FlashPlaneAddr a = FlashAddrTransform(p);
        u32 first = gFlashInfo.planeFullAddr ? a.d + a.b0 : (a.d & p);
        FlashSendCmd(cs, NAND_CMD_ERASE1);
        FlashSendRow(cs, FlashSkipAddrGap(first), 1);
        FlashSendCmd(cs, NAND_CMD_ERASE1);
        FlashSendRow(cs, FlashSkipAddrGap(a.d + a.b0 + a.a0), 0);
        return;
    }
    u32 ppb = gFlashInfo.pagePerBlock;
    u32 row = FlashBlockRowStride() * (ppb ? p / ppb : 0);
    FlashSendCmd(cs, NAND_CMD_ERASE1);
    FlashSendRow(cs, FlashSkipAddrGap(row), 0);
}

// Status byte of psn's chip: selects it, sends statusCmd, spins 80, reads, deselects.
// 0x40 for a PSN beyond the last chip (no bus cycle). Bit 6 ready, bit 0 failure, bit 1 failure
// of the previous page in cache programming.
u8 FlashReadStatus(u32 psn)
{
    u32 cs;
    if (FlashFindChip(psn, &cs, nullptr) != 0)
        return NAND_STATUS_READY;
    FlashCs(cs);
    FlashSendCmd(cs, gFlashInfo.statusCmd);
    FlashSpin(80);
    u8 status = FlashReadData(cs);
    FlashDeCs(cs);
    return status;
}

// Reads psn's status until bit 6 (ready) is set, at most 50000 times, 10 spins apart; returns the
// last status byte.
u8 FlashWaitStatusReady(u32 psn)
{
    u8 status = 0;
    for (u32 i = 0; i < 50000; i++) {
        status = FlashReadStatus(psn);
        if (status & NAND_STATUS_READY)
            break;
        FlashSpin(10);
    }
    return status;
}
