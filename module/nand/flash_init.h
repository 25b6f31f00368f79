// Start-up of the NAND physical layer: identification, geometry, the boot loader's records.
//
// FlashInit (nand_api.h) is the first call into the layer. It finds the controller generation, reads the ID
// bytes of up to four chip selects, derives gFlashInfo's geometry from them and the device
// tables, picks the read-retry routine, and then finds the boot loader's ID block, whose
// parameters (and, when present, flash-info record) override the derived geometry, the ECC
// level and the access time. The first four sectors of the ID block stay in gIdDataBuf for the
// base driver (idblock_sysdata.h); a loaded flash-info record stays in gFlashIDInfo for
// ReadFlashInfo (flash_info_record.h). The layer's reset is nand_reset.h, its DMA buffers
// dma_mem.h.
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
// Copy buffers of the block replacement after a failed program, and the next slot to use.
extern u8* FlashCopyProgBuf;
extern u32 FlashCopyProgBufIndex;

// Reads the five ID bytes of chip `chip` into id[0..4]. Returns the ready wait's result (0).
// Caller: FlashInit (the controller generation must be known).
s32 ReadFlashID(u32 chip, u8* id);
