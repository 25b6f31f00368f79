// The chip tables of identification: device codes, maker codes, and the lower pages of MLC blocks.
//
// A NAND chip answers the read-ID command with five bytes: maker, device code, and two bytes that
// describe its pages, blocks, planes and cells. The layer learns the capacity of a chip select
// and its bus width from the device code alone (DeviceCode), and its maker from the first byte
// (ManufactureIDTbl); the rest of the geometry is decoded from bytes three and four by
// FlashInit. FlashLsbPage lists the lower ("fast", less disturbed) pages of an MLC block, where
// the boot loader keeps its flash-info record; the ID block counts the record's position in
// those pages.
#pragma once

#include "kapi.h"

// One device-code row of 8 bytes: code, bus flag, two zero bytes and the 32-bit capacity, so that
// the table reads exactly as its rows are written down and checked.
struct __attribute__((packed)) FlashDeviceCode {
    u8 code;     // second ID byte
    u8 bus16;    // 1: 16-bit data bus
    u8 rsvd[2];  // 0
    u32 sectors; // capacity of one chip select in 512-byte sectors
};
static_assert(sizeof(FlashDeviceCode) == 8);

#define FLASH_DEVICE_CODE_ROWS 32u
// Rows 0 to 3 are the 512-byte-page devices; row 4 has only two row-address cycles.
#define FLASH_LAST_SMALL_PAGE_ROW 3u
#define FLASH_TWO_ROW_CYCLE_ROW   4u

#define FLASH_MANUF_ROWS      8u
#define FLASH_MANUF_SAMSUNG   0u
#define FLASH_MANUF_TOSHIBA   1u
#define FLASH_MANUF_HYNIX     2u
#define FLASH_MANUF_MICRON    4u // Intel (position 7) is recorded as Micron
#define FLASH_MANUF_INTEL_POS 7u
#define FLASH_MANUF_UNKNOWN   0xFFu

#define FLASH_LSB_PAGES 128u

// Device codes, searched in row order.
extern const FlashDeviceCode DeviceCode[FLASH_DEVICE_CODE_ROWS];
// JEDEC maker codes: Samsung, Toshiba, Hynix, Infineon, Micron, Renesas, ST, Intel.
extern const u8 ManufactureIDTbl[FLASH_MANUF_ROWS];
// Entry k: physical page (low 8 bits) of the k-th lower page of an MLC block. Filled by
// BuildFlashLsbPageTable when the ID block points at a flash-info record.
extern u8 FlashLsbPage[FLASH_LSB_PAGES];

// Row of DeviceCode matching the device code `code` (the code itself, or a code 16 above a row's
// code, the row's 16-bit variant), or -1. *bus16 (optional) receives the row's flag, or 1 for the
// +16 variant.
s32 FlashFindDeviceRow(u8 code, u8* bus16);

// manufIndex of the maker code `maker`: its position in ManufactureIDTbl, Intel as Micron,
// FLASH_MANUF_UNKNOWN when absent.
u8 FlashManufIndex(u8 maker);

// Physical page of the k-th lower page for the given chip kind (8 bits kept): every page of SLC
// and 512-byte-page chips; the pairing of the four-level MLC of Hynix and small-page Samsung;
// every other page for other MLC; every third page for more levels.
u8 FlashLsbPageOf(u32 k, u8 largePage, u8 cellType, u8 manufIndex, u8 secPerPhyPage);

// Fills FlashLsbPage for the flash described by gFlashInfo. Caller: FlashInit.
void BuildFlashLsbPageTable(void);
