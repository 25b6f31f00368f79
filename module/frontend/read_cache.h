// The read cache between the storage API's read and the backends.
//
// A fixed 256 KiB of DMA-capable memory holds whole aligned lines of L sectors (8 on the NAND
// path, 16 on the eMMC path) read from the storage, so that small reads and reads into memory the
// backends cannot fill directly are served by a copy. It never holds data newer than the storage:
// every write through the storage API first drops the lines near the written range, and a line is
// valid only after a successful fill. No lock of its own: the request layer serialises every call
// (access token, or the writer mutex when unbuffered).
#pragma once

#include "kapi.h"

#define READ_CACHE_BYTES     0x40000u // 256 KiB of line memory
#define READ_CACHE_MAX_LINES 64u

struct ReadCacheLine {
    u32 startSec; // first sector of the line, a multiple of L
    u8 age;       // gMaxNandReadCache - 1 for the line used last, 0 marks the replacement candidate
    u8 valid;     // 1 when data match the storage
    u8* data;     // L * 512 bytes inside gNandReadCacheBuf
};

extern u16 gReadCacheSize;    // sectors per line (L)
extern u16 gMaxNandReadCache; // lines in use: 512 / L
extern u8* gNandReadCacheBuf; // the line memory, taken once and never freed
extern struct ReadCacheLine gReadCache[READ_CACHE_MAX_LINES];

// Sets the cache up with `lineSectors` sectors per line (8 when not a multiple of 8); all lines
// start invalid. The line memory is taken at the first call only. Returns 0, -1 without memory.
s32 NandReadCacheInit(u32 lineSectors);

// Reads `count` sectors at `sector` into buf. A count of at most L must lie inside one line (the
// storage API cuts its requests so); a larger count bypasses the cache. Returns 0 on a hit, else
// the storage read's result. When the line cannot be filled it stays invalid, and the sectors
// asked for are read alone: the result is then that read's.
s32 NandReadBuf(u32 sector, u32 count, void* buf);

// Drops the valid lines whose start lies within one line of a range about to be written: from
// sector - L (0 at the start) to sector + count + L, both ends included.
void NandReadBufInvalid(u32 sector, u32 count);
