// The boot loader's flash-info record in the ID block (flash_info_record.cpp).
#pragma once

#include "kapi.h"
#include "nand/idblock_format.h"

// The first 405 bytes of the flash-info record found in the ID block; zero while none is loaded.
extern u8 gFlashIDInfo[FLASH_ID_INFO_BYTES];

// Reads the flash-info record at `psn` and, when it is valid for this flash, keeps its first 405
// bytes in gFlashIDInfo and copies its geometry block over gFlashInfo (the read-retry handle
// excepted). Returns 0 when applied, -1 otherwise (geometry unchanged). Caller: FlashInit.
s32 ReloadFlashInfo(u32 psn);

// Fills buf (512 bytes) with the flash-info record describing the current flash: the loaded
// record when there is one, else one built from gFlashInfo. Caller: any, after FlashInit.
void ReadFlashInfo(u8* buf);
