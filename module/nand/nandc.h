// NAND controller (NANDC) command layer.
//
// The controller is reached through one register window (gFlashInfo.nandcReg). It knows three
// generations (gFlashInfo.nandcVer: 2, 3, 4 and up) that differ in register offsets and bit
// positions; the operations here hide those differences from the page operations, the
// identification and the read retry. Each chip select has a window of three registers (data,
// address cycle, command cycle); four 512-byte buffer slots, used in pairs as two 1 KiB buffers,
// hold the data the controller moves between the chip and memory, with the BCH engine checking or
// generating each 1 KiB chunk's parity on the way.
//
// Caller discipline: not reentrant; a chip stays selected from FlashCs until the caller deselects
// it, and no sequence may be interleaved with another chip's sequence.
#pragma once

#include "kapi.h"

// ---- register map (offsets inside the NANDC window) ----
#define NANDC_CTRL          0x000u
#define NANDC_TIMING        0x004u
#define NANDC_XFER          0x008u
#define NANDC_ECC_CTRL      0x00Cu
#define NANDC_ECC_STATUS_V2 0x0D0u
#define NANDC_ECC_STATUS_V3 0x010u
#define NANDC_ECC_STATUS_V4 0x020u
#define NANDC_REG_010       0x010u // generation 4 and up: bit 2 cleared before every transfer
#define NANDC_VERSION       0x160u

// Chip window registers (offsets inside a chip's window).
#define CHIP_DATA 0x0u
#define CHIP_ADDR 0x4u
#define CHIP_CMD  0x8u

// Chip windows and buffer memory per generation.
#define NANDC_CHIP_WINDOW_V2      0x200u
#define NANDC_CHIP_WINDOW_V2_STEP 0x200u
#define NANDC_CHIP_WINDOW_V3      0x800u
#define NANDC_CHIP_WINDOW_V3_STEP 0x100u
#define NANDC_DATA_SLOT_V2        0xA00u
#define NANDC_DATA_SLOT_V3        0x1000u
#define NANDC_DATA_SLOT_SIZE      0x200u
#define NANDC_SPARE_SLOT_V2       0x1200u
#define NANDC_SPARE_SLOT_V2_SIZE  0x10u
#define NANDC_SPARE_AREA_V3       0x200u
#define NANDC_SPARE_AREA_V3_SIZE  48u
#define NANDC_BUFFER_SLOTS        4u

// NANDC_CTRL bits.
#define NANDC_CTRL_READY_V2      (1u << 5)
#define NANDC_CTRL_READY_V3      (1u << 9)
#define NANDC_CTRL_INIT_V2       (1u << 4)
#define NANDC_CTRL_INIT_V3       (1u << 8)
#define NANDC_CTRL_BUS16         (1u << 12)
#define NANDC_CTRL_VERSION_PROBE (1u << 13)

// NANDC_XFER fields. Bits whose meaning the layer does not need are named by what every
// transfer does with them.
#define NANDC_XFER_BCH_IDLE       1u        // written alone before the BCH mode changes
#define NANDC_XFER_DIR_SHIFT      1u        // direction, 1 = to the flash
#define NANDC_XFER_START          (1u << 2) // starts the transfer
#define NANDC_XFER_V2_SLOT_SHIFT  3u        // generation 2: first slot, 2 bits
#define NANDC_XFER_COUNT_SHIFT    5u // sectors (generation 2, 3 bits) or chunks (3 and up, 2 bits)
#define NANDC_XFER_V2_FIXED       ((1u << 9) | (1u << 11)) // generation 2: set on every transfer
#define NANDC_XFER_DONE_V2        (1u << 12)
#define NANDC_XFER_V3_FIXED       ((1u << 3) | (1u << 10)) // generation 3 and up: set on every transfer
#define NANDC_XFER_V3_PAIR_SHIFT  4u         // generation 3 and up: slot pair (0 or 1)
#define NANDC_XFER_V3_NO_ECC      (1u << 11) // move the chunk without BCH
#define NANDC_XFER_V3_SPARE_SHIFT 12u        // with NO_ECC: spare bytes per chunk, 6 bits
#define NANDC_XFER_DONE_V3        (1u << 20)
#define NANDC_XFER_V4_SMALL_PAGE  (1u << 21) // generation 4 and up: 512-byte-page sectors
#define NANDC_XFER_V4_COMP_SET    (1u << 8)  // NandcXferComp sets this bit ...
#define NANDC_XFER_V4_COMP_CLEAR  (1u << 9)  // ... and clears this one

// NANDC_ECC_CTRL fields.
#define NANDC_ECC_ARM           1u // set by BchSel and BchReset, pulsed before a gen-2 transfer
#define NANDC_ECC_DIR_SHIFT     1u // transfer direction, 1 = to the flash
#define NANDC_ECC_V3_XFER_CLEAR (1u << 3)  // generation 3 and up: cleared for every transfer
#define NANDC_ECC_V3_LEVEL_24   (1u << 4)  // generation 3 and up: with LEVEL_40 set too, level 60
#define NANDC_ECC_V3_CS_SHIFT   5u         // generation 3 and up: chip, 3 bits
#define NANDC_ECC_V2_CS_SHIFT   10u        // generation 2: chip, 2 bits
#define NANDC_ECC_V2_XFER_CLEAR (1u << 12) // generation 2: cleared for every transfer
#define NANDC_ECC_V2_LEVEL_14   (1u << 13) // generation 2: level 14, else 8
#define NANDC_ECC_V4_SMALL_PAGE (1u << 16) // generation 4 and up: 512-byte-page sectors
#define NANDC_ECC_V3_LEVEL_40   (1u << 17) // generation 3 and up: with LEVEL_24 set too, level 60

// NANDC_ECC_STATUS: the result of one codeword (generation 2: the last sector in bits 6:0 and
// the one before it in bits 13:7) or of the last chunk (3 and up).
#define NANDC_ECC_ERRORS            1u        // errors were seen
#define NANDC_ECC_UNCORRECTABLE     (1u << 2) // more errors than the level corrects
#define NANDC_ECC_COUNT_SHIFT       3u        // corrected bits
#define NANDC_ECC_SECTOR_COUNT_MASK 0xFu      // of a 512-byte sector's codeword: at most 15
#define NANDC_ECC_CHUNK_COUNT_MASK  0x1Fu     // of a 1 KiB chunk (generation 3 and up): at most 31
#define NANDC_ECC_V2_FIELD_SHIFT    7u        // generation 2: the earlier sector's field

// Register 0x010 (generation 4 and up): bit 2 is cleared before every transfer.
#define NANDC_REG_010_XFER_CLEAR (1u << 2)

// NANDC_CTRL bits that FlashReady changes (generation 4 and up).
#define NANDC_CTRL_V4_READY_CLEAR (1u << 10)
#define NANDC_CTRL_V4_READY_SET   (1u << 11)

// Fixed command bytes.
#define NAND_CMD_RESET          0xFFu
#define NAND_CMD_READ_ID        0x90u
#define NAND_CMD_READ1          0x00u
#define NAND_CMD_READ2          0x30u
#define NAND_CMD_PROG_CONFIRM   0x10u
#define NAND_CMD_PROG_TWO_PLANE 0x11u
#define NAND_CMD_PROG_CACHE     0x15u
#define NAND_CMD_ERASE1         0x60u
#define NAND_CMD_ERASE2         0xD0u

// Status bits.
#define NAND_STATUS_FAIL        (1u << 0)
#define NAND_STATUS_CACHE_FAIL  (1u << 1)
#define NAND_STATUS_ARRAY_READY (1u << 5) // the array is done too (after a cache confirm)
#define NAND_STATUS_READY       (1u << 6)

// Transfer direction and the packed word of FlashXferStart.
#define NANDC_XFER_READ  0u
#define NANDC_XFER_WRITE 1u
#define NANDC_XFER_PACK(cs, dir, slot) \
    ((((u32)(cs)&0xFFu) << 24) | (((u32)(dir)&1u) << 16) | (((u32)(slot)&0xFFu) << 8))

// ---- register access ----

// Reads/writes the 32-bit NANDC register at `offset` of gFlashInfo.nandcReg.
u32 NandcRead(u32 offset);
void NandcWrite(u32 offset, u32 value);
// Offset of NANDC_ECC_STATUS for the generation in force.
u32 NandcEccStatusOffset(void);
// Offset of chip `cs`'s window for the generation in force.
u32 NandcChipWindow(u32 cs);
// Offset of data slot `slot` (0..3) and of the generation's spare place of that slot.
u32 NandcDataSlot(u32 slot);

// ---- chip selection ----

// Selects chip `cs` (deselects the others); generation 2 ignores cs > 3, 3 and up select none for
// cs >= 8. Other NANDC_CTRL bits are kept.
void FlashCs(u32 cs);
// Deselects chip `cs` (generation 2: chips 0..3 only).
void FlashDeCs(u32 cs);
// Writes `value` into bits 7:0 of NANDC_CTRL, keeps bits 15:8, clears bits 31:16.
void FlashCsTest(u8 value);
// Routes the chip-select pins to the controller in the general register file.
void FlashCsInit(void);
// No effect; return -1.
s32 FlashCsIoMux(void);
s32 FlashDeCsIoMux(void);

// ---- cycles on a chip window (the chip must be selected) ----

void FlashSendCmd(u32 cs, u8 cmd);
void FlashSendAddr(u32 cs, u8 addr);
u8 FlashReadData(u32 cs);
void FlashWriteData(u32 cs, u8 value);
// Sends a row as two cycles, or three when rowCycle3 is 1 (or `three` is set), low byte first.
void FlashSendRow(u32 cs, u32 row, u32 three);
// Spins `n` iterations of an empty counted loop.
void FlashSpin(u32 n);
// Whether the selected chip reports ready in NANDC_CTRL.
u32 FlashReadyFlag(void);

// ---- command sequences ----

// Byte (or, on a 16-bit bus, word) column of chip-relative sector's 1 KiB chunk.
u32 FlashGetColAddr(u32 sector);
// Bytes one 1 KiB chunk occupies in the page at the BCH level in force.
u32 FlashChunkBytes(void);
// Read command and address for the page of psn (and its plane pair with twoPlaneRead).
void FlashReadCmd(u32 psn);
// Page-program setup command and address (no data, no confirm).
void FlashProgCmd(u32 psn);
// Erase setup command and row address(es) (no confirm; the caller sends 0xD0).
void FlashBlockEraseCmd(u32 psn);
// Status byte of psn's chip (selects, sends statusCmd, reads, deselects); 0x40 beyond the last chip.
u8 FlashReadStatus(u32 psn);
// Reads the status until bit 6 is set, at most 50000 times; the last status byte.
u8 FlashWaitStatusReady(u32 psn);

// ---- transfers and buffers ----

// Starts a controller transfer of n sectors between chip and buffer memory. packed: chip in bits
// 31:24, direction in bit 16 (NANDC_XFER_WRITE = to flash), first buffer slot in bits 15:8.
void FlashXferStart(u32 packed, u32 n);
// Moves n sectors by programmed I/O: 512 data bytes and 2 spare bytes per sector.
void FlashXferBypass(u32 cs, u32 dir, u32 slot, u32 n);
// Whether the last transfer is complete.
u32 FlashXferDone(void);
// Polls until the last transfer is complete.
void FlashWaitXferDone(void);
// Generation 4 and up: clears bit 9 and sets bit 8 of NANDC_XFER.
void NandcXferComp(void);
// Forgets a transfer that was started and never waited for, as a fresh load of the module finds
// none. Caller: FlashResetModuleState.
void FlashXferForget(void);
// Copies n sectors between caller memory and the buffer memory from slot `first`: dir nonzero =
// into the controller. data (n x 512) and spare (n x 16-byte slots) may be null.
void FlashBufCopy(u32 dir, u32 first, u32 n, void* data, void* spare);
// BCH status of the last chunk transferred (NANDC_ECC_STATUS).
u32 FlashEccStatus(void);

// ---- BCH, timing, clocks, command table ----

// Selects BCH level `level` (8, 14, 16, 24, 40, 60, or 0 = none) and records it in eccBits.
void BchSel(u32 level);
// Writes 1 to NANDC_ECC_CTRL.
void BchReset(void);
// Programs NANDC_TIMING from accessTime for a bus clock of `khz` kHz and prints it.
void FlashTimingCfg(u32 khz);
// Current bus (AHB) clock in MHz from the clock-and-reset unit.
u32 GetAHBCLK(void);
// Fills the command table of gFlashInfo by manufacturer.
void FlashCmdInit(void);
// Generation 4 and up: clears bit 10 and sets bit 11 of NANDC_CTRL.
void FlashReady(void);
// Stores `value` in FlashWaitBusyScheduleEn; returns the previous value.
u32 FlashScheduleEnSet(u32 value);
