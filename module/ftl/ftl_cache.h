// The write cache: 32 page slots in RAM logged into a ring of cache blocks.
#pragma once

#include "ftl/ftl_state.h"
#include "kapi.h"

void FtlCacheInit(void);
// The valid slot of lba's page, or a newly taken one (evicting when needed).
CacheSlot* FtlCacheOpen(u32 lba);
// Logs the slot as one cache page.
void FtlCacheWrite(CacheSlot* slot);
// Completes the slot's page from the flash, writes it through an exchange and drops the slot.
void FtlCacheFree(CacheSlot* slot);
// Drops the slot (logging a tombstone unless it is the delayed slot).
void FtlCacheInvalid(CacheSlot* slot);
// Logs the delayed slot, if any.
void FtlCacheDelayHook(void);
// Fills cacheLocBlk / cacheLocOffset from the slots.
void PwrOffSaveCacheLocInfo(void);
// 0: slots restored from the saved locations; nonzero: a location held no valid cache page.
s32 PwrOnLoadCacheData(void);
// Rebuilds the slots from the cache blocks, newest copies first.
void FtlCacheRecovery(void);
