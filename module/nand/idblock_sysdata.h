// The boot loader's ID sectors, handed to the block-device base driver.
//
// gIdDataBuf holds the first four sectors of the ID block as stored: sector 1 in clear, sectors
// 0, 2 and 3 RC4-enciphered. These operations copy one sector out and decipher it on the way
// (sector 1 is copied as it is, including the record position FlashInit rewrote). The buffer is
// never deciphered in place, so every call sees the stored bytes and deciphers from the start of
// the key stream. They sit in the base driver's operations record on both storage paths, and
// hand out whatever the start-up (NAND or eMMC) left in gIdDataBuf.
#pragma once

#include "kapi.h"

#define ID_SECTOR_HEADER    0
#define ID_SECTOR_PARAM     1
#define ID_SECTOR_CHIP_INFO 2
#define ID_SECTOR_SN_INFO   3

// Copies ID sector `index` (0..3) into buf (512 bytes), deciphered unless it is sector 1.
// Returns 0, or -1 with buf untouched for an index outside 0..3 (or before any start-up has
// allocated gIdDataBuf). Caller: the base driver, serialised with the storage calls.
s32 FtlGetIdBlockSysData(u8* buf, s32 index);

// The deciphered chip-information sector (2) into buf (512 bytes). Returns 0 (-1 only before any
// start-up has allocated gIdDataBuf).
s32 FtlGetChipSectorInfo(u8* buf);

// The deciphered serial-number sector (3) into buf (512 bytes). Returns 0 (-1 only before any
// start-up has allocated gIdDataBuf).
s32 FtlGetSNSectorInfo(u8* buf);
