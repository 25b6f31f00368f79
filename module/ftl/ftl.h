// The flash translation layer as the front end sees it.
//
// The FTL presents the NAND flash as a linear array of 512-byte sectors. Every entry point runs
// on one thread at a time (the front end serialises them); none of them is reentrant. Addresses
// and counts are 32-bit sector numbers. Area selectors (type): 0 the whole logical space, 1
// relative to zone 0, 2 relative to zone 2 (after zones 0 and 1); the zones are 0 sectors unless
// the identification sets them. The state record (gFtlInfo, CacheDelayCount, CacheWriteCount) is
// visible too: the status report prints its fields and the capacity is totalLogicBlk x secPerBlk.
#pragma once

#include "ftl/ftl_state.h"
#include "kapi.h"

// Start-up over the NAND controller whose register window is nandcReg; mode is ignored.
// 0: the FTL is ready; -1: no usable NAND flash or no valid bad-block table (the front end then
// falls back to eMMC).
s32 FtlInit(void __iomem* nandcReg, u32 mode);
// The exported init variants: FTLInit and FTLInit_WithoutPageRemap route the NAND pins in the
// general register file first; the MCP variants leave the pins alone. All start the FTL over the
// mapped NANDC window.
s32 FTLInit(void);
s32 FTLInit_WithoutPageRemap(void);
s32 FTL_MCPInit(void);
s32 FTL_MCPInit_WithoutPageRemap(void);

// Reads n sectors from lba into buf (n x 512 bytes). 0, or -1 on a range or type error (nothing
// read) or when a flash read failed (the other sectors are still delivered).
s32 FtlRead(u32 type, u32 lba, u32 n, void* buf);
// Writes n sectors from data. 0 when accepted (flash failures are repaired inside); -1 on a type
// or range error (nothing written), when the FTL is read-only (nothing written), or when a part of
// the write found no free block left or met a failure that no block could replace (each of its
// sectors then reads old or new, and everything acknowledged before stays). data may be released
// when the call returns.
s32 FtlWrite(u32 type, u32 lba, u32 n, const void* data);
// 1 once the pool can no longer take one replacement and one merge: every later write fails (-1,
// nothing programmed) while reads keep working. Derived from the pool at every start-up, so a
// worn-out pool stays read-only across reboots; 0 otherwise.
int FtlReadOnly(void);
// Writes an image into the system area in place; lba is the first sector of an FTL page. 0, or -1
// when refused (range, order, read-only) or when a failure found no replacement block.
s32 FtlWriteImage(u32 lba, u32 n, const void* data);
// Takes the size of the system area (sectors) and protects the physical blocks holding it.
s32 FtlSetSysProtAddr(u32 size);
// Switches system protection off / on (no caller in the module).
void FtlFlashSysProtSetOff(void);
void FtlFlashSysProtSetOn(void);
// Writes the held-back page and saves every table; the flash is clean afterwards. A new FtlInit
// precedes further use.
void FtlClose(void);

// Delayed writes on (1) or off (0); switching off first logs a held-back partial page.
// 0, or -1 when switching off could not log the held-back page (it stays held, in RAM only) or
// a program of the flush failed with no block to replace its block: a sync must then fail.
s32 FtlDelayWriteCacheEn(u32 enable);
// The same switch as handed to the base driver.
void FtlWriteCacheEn(u32 enable);
// Prints "FtlCacheWriteBack", logs the held-back page and leaves the chip in a read state.
void FtlCacheWriteBack(void);

// Capacity in sectors: type 0 zone 0, 1 zone 1, 2 what follows both zones, 255 the whole logical
// space; any other type 0.
u32 FtlGetCapacity(u8 type);
// Entries kept for callers of older FTLs: always 0, no effect.
u32 FtlGetPageZoneCapacity(void);
u32 FtlPageRead(void);
u32 FtlPageWrite(void);
void PrintCache(void);
