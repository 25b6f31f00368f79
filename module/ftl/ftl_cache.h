// The write cache: 32 page slots in RAM logged into a ring of cache blocks.
#pragma once

#include "ftl/ftl_state.h"
#include "kapi.h"

void FtlCacheInit(void);
// The valid slot of lba's page, or a newly taken one (evicting when needed); null when every slot
// is taken and none could be written through (no free block).
CacheSlot* FtlCacheOpen(u32 lba);
// Logs the slot as one cache page. 0, or -1 when no block could be had for it: the slot then keeps
// its data in RAM only (and names its older logged copy), a held slot stays held.
s32 FtlCacheWrite(CacheSlot* slot);
// Completes the slot's page from the flash, writes it through an exchange and drops the slot. 0,
// or -1 when the page or the tombstone found no block: the slot then stays, with its data.
s32 FtlCacheFree(CacheSlot* slot);
// Drops the slot (logging a tombstone unless it is the delayed slot). 0, or -1 when the tombstone
// could not be logged: the slot then stays as it was.
s32 FtlCacheInvalid(CacheSlot* slot);
// Logs the delayed slot, if any. -1 when it could not be logged (it stays held).
s32 FtlCacheDelayHook(void);
// Notes that the cache page of page LBA pageLba did not reach the flash: its program failed and
// nothing replaced its block. Called by the block replacement.
void FtlCacheNoteLost(u32 pageLba);
// Fills cacheLocBlk / cacheLocOffset from the slots.
void PwrOffSaveCacheLocInfo(void);
// 0: slots restored from the saved locations; nonzero: a location held no valid cache page.
s32 PwrOnLoadCacheData(void);
// Rebuilds the slots from the cache blocks, newest copies first.
void FtlCacheRecovery(void);
