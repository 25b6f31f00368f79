// The read cache (read_cache.h).
//
// Lines are found by a linear scan of at most 64 records. Recency is one byte a line: the line
// used last gets the highest age and every line that was younger loses one, so the ages stay a
// permutation once every line has been used, and age 0 names the oldest line. A miss replaces
// the last line in index order that is invalid or has age 0. A fill that fails leaves its line
// invalid: no later read is served stale or partial data from it. The sectors asked for are then
// read again on their own, so that a sector the storage cannot deliver fails only the reads that
// include it, not every read of its neighbours in the line.
#include "frontend/read_cache.h"

#include <cstring>

#include "frontend/storage_api.h"
#include "nand/dma_mem.h"
#include "nand/flash_init.h"

u16 gReadCacheSize;
u16 gMaxNandReadCache;
u8* gNandReadCacheBuf;
struct ReadCacheLine gReadCache[READ_CACHE_MAX_LINES];

s32 NandReadCacheInit(u32 lineSectors)
{
    if (lineSectors == 0 || lineSectors % 8 != 0 || lineSectors > 128)
        lineSectors = 8;
    if (gNandReadCacheBuf == nullptr)
        gNandReadCacheBuf = static_cast<u8*>(cx_dma_mem_alloc(READ_CACHE_BYTES));
    if (gNandReadCacheBuf == nullptr)
        return -1;
    gReadCacheSize = static_cast<u16>(lineSectors);
    gMaxNandReadCache = static_cast<u16>(512 / lineSectors);
    for (u32 i = 0; i < gMaxNandReadCache; i++) {
        gReadCache[i].startSec = 0;
        gReadCache[i].age = static_cast<u8>(i);
        gReadCache[i].valid = 0;
        gReadCache[i].data = gNandReadCacheBuf + i * lineSectors * 512;
    }
    return 0;
}

// Makes `used` the most recent line.
static void read_cache_touch(struct ReadCacheLine* used)
{
    for (u32 i = 0; i < gMaxNandReadCache; i++)
        if (gReadCache[i].age > used->age)
            gReadCache[i].age--;
    used->age = static_cast<u8>(gMaxNandReadCache - 1);
}

s32 NandReadBuf(u32 sector, u32 count, void* buf)
{
    u32 lineSec = gReadCacheSize & 0xFF;
    if (count == 0)
        return 0;
    if (count > lineSec)
        return NandReadRaw(sector, count, buf);
    u32 off = sector % lineSec;
    u32 base = sector - off;
    struct ReadCacheLine* victim = &gReadCache[0];
    for (u32 i = 0; i < gMaxNandReadCache; i++) {
        struct ReadCacheLine* line = &gReadCache[i];
        if (line->valid && line->startSec == base) {
            memcpy(buf, line->data + off * 512, count * 512);
            read_cache_touch(line);
            return 0;
        }
        if (!line->valid || line->age == 0)
            victim = line;
    }
    victim->startSec = base;
    victim->valid = 0;
    s32 result = NandReadRaw(base, lineSec, victim->data);
    bool filled = result == 0;
    if (!filled && count < lineSec)
        result = NandReadRaw(sector, count, victim->data + off * 512);
    memcpy(buf, victim->data + off * 512, count * 512);
    if (!filled)
        return result;
    victim->valid = 1;
    read_cache_touch(victim);
    return result;
}

void NandReadBufInvalid(u32 sector, u32 count)
{
    u32 lineSec = gReadCacheSize & 0xFF;
    u32 first = sector < lineSec ? 0 : sector - lineSec;
    u64 last = u64{sector} + count + lineSec;
    for (u32 i = 0; i < gMaxNandReadCache; i++) {
        struct ReadCacheLine* line = &gReadCache[i];
        if (line->valid && line->startSec >= first && line->startSec <= last) {
            line->valid = 0;
            line->age = 0;
        }
    }
}
