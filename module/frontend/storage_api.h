// The storage API: one set of sector operations over whichever backend serves the storage.
//
// NandInit maps the chip's register windows, starts the FTL on the NAND flash and, when that
// fails, the eMMC backend instead; gUseEmmc then says which one serves, for the module's lifetime.
// Every read, write, image write, protection setting and shutdown of the module passes through
// here; nothing above calls the FTL or the eMMC device manager directly. Units are 512-byte
// sectors, addresses 32-bit sector numbers of the presented storage.
//
// Nothing here takes a lock or may run concurrently with itself: the request layer serialises the
// calls (the access token, or the writer mutex when unbuffered).
#pragma once

#include "kapi.h"

// 0 while the FTL serves the storage, 1 once the eMMC backend does. Written only by NandInit.
extern u32 gUseEmmc;

// Start-up, run once by the module binding. Returns 0 when a backend is ready.
s32 NandInit(void);
// Reads through the read cache, cut at line boundaries; whole lines into kernel memory go to the
// backend in one call. Returns 0, or -1 if any piece failed (every piece is still attempted).
s32 NandRead(u32 sector, u32 count, void* buf);
// Reads without the cache. Returns 0 or the backend's result unchanged.
s32 NandReadRaw(u32 sector, u32 count, void* buf);
// Writes (after dropping the nearby cache lines). Returns 0 or the backend's result unchanged.
s32 NandWrite(u32 sector, u32 count, void* buf);
// Writes a boot or system image region: the FTL's image writer, an ordinary write on eMMC.
s32 NandWriteImage(u32 sector, u32 count, void* buf);
// Hands the write-protected system area's size (sectors) to the FTL; on eMMC returns `size`.
s32 NandSetSysProtAddr(u32 size);
// Capacity in sectors.
u32 NandGetCapacity(void);
// Orderly shutdown of the backend. Returns 0.
s32 NandDeInit(void);
// Shutdown while an operation may still be in flight (nothing to do on the NAND path). Returns 0.
s32 NandForceDeInit(void);
