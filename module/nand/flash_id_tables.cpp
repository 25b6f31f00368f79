// Device, maker and lower-page tables of the identification.
//
// The tables are data that identification searches row by row, and their order is part of its
// rules: the first matching row wins, and rows are named by position (rows 0 to 3 are the
// 512-byte-page devices, row 4 the one with two row cycles, the maker's position is its index), so
// rows keep their places. The small lookups beside them keep the search rules (row order, the
// 16-bit variant 16 above a code, Intel recorded as Micron) in one place so that identification
// reads as a sequence of decisions.
#include "nand/flash_id_tables.h"

#include "nand/flash_info.h"

const FlashDeviceCode DeviceCode[FLASH_DEVICE_CODE_ROWS] = {
    {0x75, 0, {0, 0}, 0x10000},
    {0x76, 0, {0, 0}, 0x20000},
    {0x79, 0, {0, 0}, 0x40000},
    {0x71, 0, {0, 0}, 0x80000},
    {0xF1, 0, {0, 0}, 0x40000},
    {0xD1, 0, {0, 0}, 0x40000},
    {0xDA, 0, {0, 0}, 0x80000},
    {0xDC, 0, {0, 0}, 0x100000},
    {0xD3, 0, {0, 0}, 0x200000},
    {0xD5, 0, {0, 0}, 0x400000},
    {0xAA, 0, {0, 0}, 0x80000},
    {0xAC, 0, {0, 0}, 0x100000},
    {0xA3, 0, {0, 0}, 0x200000},
    {0xA5, 0, {0, 0}, 0x400000},
    {0xD7, 0, {0, 0}, 0x800000},
    {0xD9, 0, {0, 0}, 0x1000000},
    {0x48, 0, {0, 0}, 0x400000},
    {0x68, 0, {0, 0}, 0x800000},
    {0x88, 0, {0, 0}, 0x1000000},
    {0xA8, 0, {0, 0}, 0x2000000},
    {0xDE, 0, {0, 0}, 0x1000000},
    {0x3A, 0, {0, 0}, 0x1000000},
    {0x3C, 0, {0, 0}, 0x2000000},
    {0x46, 1, {0, 0}, 0x20000},
    {0x72, 1, {0, 0}, 0x40000},
    {0xB1, 1, {0, 0}, 0x40000},
    {0xBA, 1, {0, 0}, 0x80000},
    {0xBC, 1, {0, 0}, 0x100000},
    {0xB3, 1, {0, 0}, 0x200000},
    {0xB5, 1, {0, 0}, 0x400000},
    {0xB7, 1, {0, 0}, 0x800000},
    {0xB9, 1, {0, 0}, 0x1000000},
};

const u8 ManufactureIDTbl[FLASH_MANUF_ROWS] = {0xEC, 0x98, 0xAD, 0xC1, 0x2C, 0x07, 0x20, 0x89};

u8 FlashLsbPage[FLASH_LSB_PAGES];

s32 FlashFindDeviceRow(u8 code, u8* bus16)
{
    for (u32 row = 0; row < FLASH_DEVICE_CODE_ROWS; row++) {
        const FlashDeviceCode* d = &DeviceCode[row];
        // The 16-bit variant of a device is its code plus 16, without wrapping past 0xFF: a
        // code below 16 is no variant of a code near 0xFF.
        bool plus16 = (u32)d->code + 16 == (u32)code;
        if (d->code != code && !plus16)
            continue;
        if (bus16)
            *bus16 = (d->bus16 || plus16) ? 1 : 0;
        return (s32)row;
    }
    return -1;
}

u8 FlashManufIndex(u8 maker)
{
    for (u32 i = 0; i < FLASH_MANUF_ROWS; i++) {
        if (ManufactureIDTbl[i] == maker)
            return i == FLASH_MANUF_INTEL_POS ? (u8)FLASH_MANUF_MICRON : (u8)i;
    }
    return FLASH_MANUF_UNKNOWN;
}

u8 FlashLsbPageOf(u32 k, u8 largePage, u8 cellType, u8 manufIndex, u8 secPerPhyPage)
{
    if (!largePage || cellType == 0)
        return (u8)k;
    if (cellType == 1) {
        bool pairedByTwo = manufIndex == FLASH_MANUF_HYNIX
            || (manufIndex == FLASH_MANUF_SAMSUNG && secPerPhyPage <= 15);
        if (pairedByTwo) {
            if (k < 4)
                return (u8)k;
            return (u8)((k % 2 == 0) ? 2 * k - 2 : 2 * k - 3);
        }
        if (k < 2)
            return (u8)k;
        return (u8)(2 * k - 1);
    }
    if (k < 2)
        return (u8)k;
    return (u8)(3 * k - 3);
}

void BuildFlashLsbPageTable(void)
{
    for (u32 k = 0; k < FLASH_LSB_PAGES; k++)
        FlashLsbPage[k] = FlashLsbPageOf(k, gFlashInfo.largePage, gFlashInfo.cellType,
            gFlashInfo.manufIndex, gFlashInfo.secPerPhyPage);
}
