// NAND controller: transfers between the chip and the buffer memory, and copies to and from it.
//
// The controller has four 512-byte buffer slots, used in pairs as two 1 KiB buffers (slots 0-1 and
// 2-3). A transfer moves whole chunks between the selected chip's bus and one buffer, through the
// BCH engine: on a read it checks and corrects the chunk and leaves its result in the ECC status
// register; on a write it appends the parity. The page operations overlap the two buffers: while
// the controller fills (or drains) one, the processor copies the other.
//
// Spare words sit differently per generation: generation 2 gives every slot a 16-byte spare slot
// (copied whole); later generations give each 1 KiB chunk a 48-byte area whose first word carries
// the two sectors' 16-bit spare words (even sector in bits 15:0), and the other 14 bytes of the
// caller's 16-byte slot are not stored at all.
//
// Where the controller cannot move data (no ECC on generation 2, 512-byte pages on generation 3)
// the processor moves it itself, a byte per register access (FlashXferBypass).
//
// The caller polls for completion before touching the buffer or starting the next transfer. The
// layer remembers whether a started transfer has not been waited for, so that a wait with no
// transfer outstanding returns at once instead of depending on the flag's reset value.
#include <cstring>

#include "nand/flash_info.h"
#include "nand/nandc.h"

static u8 gXferOutstanding;

// Offset of the spare place of slot `slot` for programmed I/O (generation 2: the slot's spare
// slot; later: the spare word area, 16 bytes per slot).
static u32 bypass_spare_offset(u32 slot)
{
    if (gFlashInfo.nandcVer <= 2)
        return NANDC_SPARE_SLOT_V2 + slot * NANDC_SPARE_SLOT_V2_SIZE;
    return NANDC_SPARE_AREA_V3 + slot * 16;
}

// Starts a transfer of n sectors. packed: chip (31:24), direction (16), first buffer slot (15:8).
// Caller: page operations, with the chip selected and the previous transfer complete.
void FlashXferStart(u32 packed, u32 n)
{
    const u32 cs = packed >> 24;
    const u32 w = (packed >> 16) & 1u;
    const u32 s = (packed >> 8) & 0xFFu;
    const FlashInfo& fi = gFlashInfo;

    if (fi.nandcVer <= 2) {
        if (fi.eccBits == 0) {
            FlashXferBypass(cs, w, s, n);
            return;
        }
        u32 ecc = NandcRead(NANDC_ECC_CTRL) | NANDC_ECC_ARM;
        NandcWrite(NANDC_ECC_CTRL, ecc);
        ecc &= ~(NANDC_ECC_ARM | (1u << NANDC_ECC_DIR_SHIFT) | NANDC_ECC_V2_XFER_CLEAR
            | (3u << NANDC_ECC_V2_CS_SHIFT));
        ecc |= (w << NANDC_ECC_DIR_SHIFT) | ((cs & 3u) << NANDC_ECC_V2_CS_SHIFT);
        NandcWrite(NANDC_ECC_CTRL, ecc);
        u32 xfer = (w << NANDC_XFER_DIR_SHIFT) | NANDC_XFER_START
            | ((s & 3u) << NANDC_XFER_V2_SLOT_SHIFT) | ((n & 7u) << NANDC_XFER_COUNT_SHIFT)
            | NANDC_XFER_V2_FIXED;
        NandcWrite(NANDC_XFER, xfer);
        gXferOutstanding = 1;
        return;
    }
    if (fi.nandcVer == 3 && !fi.largePage)
        return; // 512-byte pages on generation 3 move by programmed I/O

    u32 ecc = NandcRead(NANDC_ECC_CTRL);
    ecc &= ~((1u << NANDC_ECC_DIR_SHIFT) | NANDC_ECC_V3_XFER_CLEAR | (7u << NANDC_ECC_V3_CS_SHIFT));
    ecc |= (w << NANDC_ECC_DIR_SHIFT) | ((cs & 7u) << NANDC_ECC_V3_CS_SHIFT);
    u32 xfer = (w << NANDC_XFER_DIR_SHIFT) | NANDC_XFER_START | NANDC_XFER_V3_FIXED
        | (((s >> 1) & 1u) << NANDC_XFER_V3_PAIR_SHIFT)
        | (((n / 2) & 3u) << NANDC_XFER_COUNT_SHIFT);
    if (fi.eccBits == 0)
        xfer |= NANDC_XFER_V3_NO_ECC | (4u << NANDC_XFER_V3_SPARE_SHIFT);
    if (fi.nandcVer >= 4) {
        if (!fi.largePage) {
            ecc |= NANDC_ECC_V4_SMALL_PAGE;
            xfer |= NANDC_XFER_V4_SMALL_PAGE;
            xfer = (xfer & ~(3u << NANDC_XFER_COUNT_SHIFT)) | ((n & 3u) << NANDC_XFER_COUNT_SHIFT);
        }
        NandcWrite(NANDC_REG_010, NandcRead(NANDC_REG_010) & ~NANDC_REG_010_XFER_CLEAR);
    }
    NandcWrite(NANDC_ECC_CTRL, ecc);
    NandcWrite(NANDC_XFER, xfer);
    gXferOutstanding = 1;
}

// Moves n sectors between chip cs and buffer slots (slot & 3) onward by programmed I/O: 512 data
// bytes then 2 spare bytes per sector. Sectors that would fall past slot 3 are not moved.
void FlashXferBypass(u32 cs, u32 dir, u32 slot, u32 n)
{
    const u32 first = slot & 3u;
    if (n > NANDC_BUFFER_SLOTS - first)
        n = NANDC_BUFFER_SLOTS - first;
    for (u32 k = 0; k < n; k++) {
        const u32 dataOff = NandcDataSlot(first + k);
        const u32 spareOff = bypass_spare_offset(first + k);
        if (dir == NANDC_XFER_READ) {
            for (u32 word = 0; word < 128; word++) {
                u32 v = 0;
                for (u32 b = 0; b < 4; b++)
                    v |= static_cast<u32>(FlashReadData(cs)) << (8 * b);
                NandcWrite(dataOff + word * 4, v);
            }
            u32 lo = FlashReadData(cs);
            u32 hi = FlashReadData(cs);
            NandcWrite(spareOff, lo | (hi << 8));
        } else {
            for (u32 word = 0; word < 128; word++) {
                u32 v = NandcRead(dataOff + word * 4);
                for (u32 b = 0; b < 4; b++)
                    FlashWriteData(cs, static_cast<u8>(v >> (8 * b)));
            }
            u32 sw = NandcRead(spareOff);
            FlashWriteData(cs, static_cast<u8>(sw));
            FlashWriteData(cs, static_cast<u8>(sw >> 8));
        }
    }
}

// Whether the last transfer is complete (NANDC_XFER bit 12 on generation 2, bit 20 later).
u32 FlashXferDone(void)
{
    u32 bit = gFlashInfo.nandcVer <= 2 ? NANDC_XFER_DONE_V2 : NANDC_XFER_DONE_V3;
    return (NandcRead(NANDC_XFER) & bit) ? 1 : 0;
}

// Polls until the started transfer is complete; returns at once when none is outstanding.
void FlashWaitXferDone(void)
{
    if (!gXferOutstanding)
        return;
    while (!FlashXferDone()) { }
    gXferOutstanding = 0;
}

// Generation 4 and up: clears bit 9 and sets bit 8 of NANDC_XFER.
void NandcXferComp(void)
{
    if (gFlashInfo.nandcVer < 4)
        return;
    u32 xfer = NandcRead(NANDC_XFER);
    NandcWrite(NANDC_XFER, (xfer & ~NANDC_XFER_V4_COMP_CLEAR) | NANDC_XFER_V4_COMP_SET);
}

// BCH result of the last chunk transferred.
u32 FlashEccStatus(void) { return NandcRead(NandcEccStatusOffset()); }

// Copies the spare bytes of one sector between the caller's 16-byte slot and buffer slot i.
static void copy_spare(u32 dir, u32 i, u8* slot)
{
    volatile u8 __iomem* base = static_cast<volatile u8 __iomem*>(gFlashInfo.nandcReg);
    if (gFlashInfo.nandcVer <= 2) {
        u32 off = NANDC_SPARE_SLOT_V2 + i * NANDC_SPARE_SLOT_V2_SIZE;
        if (dir)
            memcpy_toio(base + off, slot, 16);
        else
            memcpy_fromio(slot, base + off, 16);
        return;
    }
    const u32 off = NANDC_SPARE_AREA_V3 + (i / 2) * NANDC_SPARE_AREA_V3_SIZE;
    const u32 shift = (i % 2) ? 16 : 0;
    u32 word = NandcRead(off);
    if (dir) {
        u32 half = static_cast<u32>(slot[0]) | (static_cast<u32>(slot[1]) << 8);
        word = (word & ~(0xFFFFu << shift)) | (half << shift);
        NandcWrite(off, word);
    } else {
        u32 half = (word >> shift) & 0xFFFFu;
        slot[0] = static_cast<u8>(half);
        slot[1] = static_cast<u8>(half >> 8);
    }
}

// Copies n sectors between caller memory and buffer slots first..first+n-1 (dir nonzero = into
// the controller). data: n x 512 bytes or null; spare: n 16-byte slots or null. Sectors past
// slot 3 are not copied.
void FlashBufCopy(u32 dir, u32 first, u32 n, void* data, void* spare)
{
    volatile u8 __iomem* base = static_cast<volatile u8 __iomem*>(gFlashInfo.nandcReg);
    first &= 3u;
    if (n > NANDC_BUFFER_SLOTS - first)
        n = NANDC_BUFFER_SLOTS - first;
    u8* d = static_cast<u8*>(data);
    u8* sp = static_cast<u8*>(spare);
    for (u32 k = 0; k < n; k++) {
        const u32 i = first + k;
        if (d) {
            if (dir)
                memcpy_toio(base + NandcDataSlot(i), d + k * 512, 512);
            else
                memcpy_fromio(d + k * 512, base + NandcDataSlot(i), 512);
        }
        if (sp)
            copy_spare(dir, i, sp + k * 16);
    }
}

void FlashXferForget(void) { gXferOutstanding = 0; }
