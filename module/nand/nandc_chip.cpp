// NAND controller: register access, chip selection and single bus cycles.
//
// Every controller register is a 32-bit word of the NANDC window, written whole; where only some
// bits change the write is a read-modify-write so the others are kept. Chip selects are one-hot
// in NANDC_CTRL (bits 3:0 on generation 2, bits 7:0 from generation 3 on). Each chip select has a
// window of three registers through which the processor drives single bus cycles: a data byte,
// an address cycle or a command cycle. The helpers here are the vocabulary of every command
// sequence; they assume the caller has selected the chip and owns the controller.
#include "nand/nandc.h"

#include "common/register_windows.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"

// Reads the NANDC register at `offset`.
u32 NandcRead(u32 offset)
{
    return readl(static_cast<volatile u8 __iomem*>(gFlashInfo.nandcReg) + offset);
}

// Writes the NANDC register at `offset`.
void NandcWrite(u32 offset, u32 value)
{
    writel(value, static_cast<volatile u8 __iomem*>(gFlashInfo.nandcReg) + offset);
}

// Offset of the BCH status register of the generation in force.
u32 NandcEccStatusOffset(void)
{
    if (gFlashInfo.nandcVer <= 2)
        return NANDC_ECC_STATUS_V2;
    if (gFlashInfo.nandcVer == 3)
        return NANDC_ECC_STATUS_V3;
    return NANDC_ECC_STATUS_V4;
}

// Offset of chip cs's window: generation 2 has four (a higher number uses chip 3's), later
// generations eight.
u32 NandcChipWindow(u32 cs)
{
    if (gFlashInfo.nandcVer <= 2)
        return NANDC_CHIP_WINDOW_V2 + (cs > 3 ? 3 : cs) * NANDC_CHIP_WINDOW_V2_STEP;
    return NANDC_CHIP_WINDOW_V3 + (cs & 7) * NANDC_CHIP_WINDOW_V3_STEP;
}

// Offset of buffer slot `slot` (0..3).
u32 NandcDataSlot(u32 slot)
{
    u32 base = gFlashInfo.nandcVer <= 2 ? NANDC_DATA_SLOT_V2 : NANDC_DATA_SLOT_V3;
    return base + (slot & 3) * NANDC_DATA_SLOT_SIZE;
}

// Selects chip cs. Generation 2 leaves the register unchanged for cs > 3; later generations select
// (1 << cs) truncated to 8 bits, so cs >= 8 selects none.
void FlashCs(u32 cs)
{
    u32 ctrl = NandcRead(NANDC_CTRL);
    if (gFlashInfo.nandcVer <= 2) {
        if (cs > 3)
            return;
        ctrl = (ctrl & ~0xFu) | (1u << cs);
    } else {
        ctrl = (ctrl & ~0xFFu) | (cs < 8 ? (1u << cs) : 0u);
    }
    NandcWrite(NANDC_CTRL, ctrl);
}

// Deselects chip cs (generation 2: only chips 0..3 have a select line to clear).
void FlashDeCs(u32 cs)
{
    u32 ctrl = NandcRead(NANDC_CTRL);
    if (gFlashInfo.nandcVer <= 2) {
        if (cs > 3)
            return;
        ctrl &= ~0xFu;
    } else {
        ctrl &= ~0xFFu;
    }
    NandcWrite(NANDC_CTRL, ctrl);
}

// Writes value into bits 7:0 of NANDC_CTRL, keeps bits 15:8 and clears bits 31:16.
void FlashCsTest(u8 value)
{
    u32 ctrl = NandcRead(NANDC_CTRL);
    NandcWrite(NANDC_CTRL, (ctrl & 0xFF00u) | value);
}

// Routes the NAND pins to the controller (Cx41RouteNandPins). Does nothing while the general
// register file is not mapped.
void FlashCsInit(void)
{
    if (!CX41_GRF_REG_BASE)
        return;
    Cx41RouteNandPins();
}

// Pin routing per chip: not used on this controller.
s32 FlashCsIoMux(void) { return -1; }
s32 FlashDeCsIoMux(void) { return -1; }

// One command cycle on chip cs.
void FlashSendCmd(u32 cs, u8 cmd) { NandcWrite(NandcChipWindow(cs) + CHIP_CMD, cmd); }

// One address cycle on chip cs.
void FlashSendAddr(u32 cs, u8 addr) { NandcWrite(NandcChipWindow(cs) + CHIP_ADDR, addr); }

// One data byte from chip cs.
u8 FlashReadData(u32 cs)
{
    return static_cast<u8>(NandcRead(NandcChipWindow(cs) + CHIP_DATA) & 0xFFu);
}

// One data byte to chip cs.
void FlashWriteData(u32 cs, u8 value) { NandcWrite(NandcChipWindow(cs) + CHIP_DATA, value); }

// Sends a row low byte first: two cycles, three when rowCycle3 is 1 or `three` is set.
void FlashSendRow(u32 cs, u32 row, u32 three)
{
    FlashSendAddr(cs, static_cast<u8>(row));
    FlashSendAddr(cs, static_cast<u8>(row >> 8));
    if (three || gFlashInfo.rowCycle3)
        FlashSendAddr(cs, static_cast<u8>(row >> 16));
}

// Empty counted loop: the fixed short delays of the command sequences.
void FlashSpin(u32 n)
{
    for (u32 i = 0; i < n; i++)
        asm volatile("" ::: "memory");
}

// Ready flag of the selected chip: NANDC_CTRL bit 5 (generation 2) or bit 9.
u32 FlashReadyFlag(void)
{
    u32 bit = gFlashInfo.nandcVer <= 2 ? NANDC_CTRL_READY_V2 : NANDC_CTRL_READY_V3;
    return (NandcRead(NANDC_CTRL) & bit) ? 1 : 0;
}

// Generation 4 and up: clears bit 10 and sets bit 11 of NANDC_CTRL.
void FlashReady(void)
{
    if (gFlashInfo.nandcVer < 4)
        return;
    u32 ctrl = NandcRead(NANDC_CTRL);
    NandcWrite(NANDC_CTRL, (ctrl & ~NANDC_CTRL_V4_READY_CLEAR) | NANDC_CTRL_V4_READY_SET);
}

// Stores value in FlashWaitBusyScheduleEn and returns the previous value.
u32 FlashScheduleEnSet(u32 value)
{
    u32 old = FlashWaitBusyScheduleEn;
    FlashWaitBusyScheduleEn = value;
    return old;
}
