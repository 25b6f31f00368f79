// Start-up of the NAND physical layer: identification, geometry, the boot loader's records.
//
// FlashInit (nand_api.h) is the first call into the layer. It finds the controller generation, reads the ID
// bytes of up to four chip selects, derives gFlashInfo's geometry from them and the device
// tables, picks the read-retry routine, and then finds the boot loader's ID block, whose
// parameters (and, when present, flash-info record) override the derived geometry, the ECC
// level and the access time. The first four sectors of the ID block stay in gIdDataBuf for the
// base driver (idblock_sysdata.h); a loaded flash-info record stays in gFlashIDInfo for
// ReadFlashInfo.
#pragma once

#include "kapi.h"
#include "nand/idblock_format.h"
#include "nand/nand_api.h"

// Buffers taken once at start-up.
#define FLASH_ID_DATA_BUF_BYTES   2048u    // the four ID sectors
#define FLASH_COPY_PROG_BUF_BYTES 0x42000u // four copy slots of the block replacement

// The first four sectors of the ID block as read (sectors 0, 2, 3 still enciphered); filled by
// FlashInit on the NAND path or by the eMMC start-up. Null until FlashInit has allocated it.
extern u8* gIdDataBuf;
// The first 405 bytes of the flash-info record found in the ID block; zero while none is loaded.
extern u8 gFlashIDInfo[FLASH_ID_INFO_BYTES];
// Copy buffers of the block replacement after a failed program, and the next slot to use.
extern u8* FlashCopyProgBuf;
extern u32 FlashCopyProgBufIndex;

// Puts every static of the layer back to what a fresh load of the module finds: all zero, no
// retry routine installed, no transfer outstanding. The two buffers FlashInit takes once
// (gIdDataBuf, FlashCopyProgBuf) are kept, since the kernel offers no way to give them back, and
// the ID sectors are overwritten with 0xA5 so that stale contents cannot pass for a fresh read.
// Caller: a program that boots the layer more than once in one process (tests), before FlashInit.
void FlashResetModuleState(void);

// Reads the five ID bytes of chip `chip` into id[0..4]. Returns the ready wait's result (0).
// Caller: FlashInit (the controller generation must be known).
s32 ReadFlashID(u32 chip, u8* id);

// Reads the flash-info record at `psn` and, when it is valid for this flash, keeps its first 405
// bytes in gFlashIDInfo and copies its geometry block over gFlashInfo (the read-retry handle
// excepted). Returns 0 when applied, -1 otherwise (geometry unchanged). Caller: FlashInit.
s32 ReloadFlashInfo(u32 psn);

// Fills buf (512 bytes) with the flash-info record describing the current flash: the loaded
// record when there is one, else one built from gFlashInfo. Caller: any, after FlashInit.
void ReadFlashInfo(u8* buf);

// Physically contiguous, DMA-capable kernel memory of at least `size` bytes (whole 4 KiB pages,
// a power of two of them), or null. Never freed. Caller: start-up code.
void* cx_dma_mem_alloc(u32 size);
