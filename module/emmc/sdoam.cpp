// OS adaptation: the backend's view of the kernel.
//
// Printing and messages are discarded; mutexes are names in a two-entry table and are never
// taken, since callers issue one request at a time. Every event handle stands for the one
// completion cx41_emmc_xfer_done: the interrupt handler adds a count per controller event and
// the request path takes one per wait. The wait is bounded (SDOAM_EVENT_TIMEOUT_MS), because an
// interrupt that never comes must fail the request, not hang the storage thread.
#include "emmc/sdoam.h"

#include <cstring>

struct completion cx41_emmc_xfer_done;

SDOAMEntry gSDOAMMutexTbl[SDOAM_TABLE_ENTRIES];
SDOAMEntry gSDOAMEventTbl[SDOAM_TABLE_ENTRIES];
u32 gSDOAMMutexNext;
u32 gSDOAMEventNext;

void SDOAM_Printf(const char* fmt, ...) { }
void SDOAM_PrintfAll(const char* fmt, ...) { }
void SDOAM_SendMsg(void* msg) { }
u32 SDOAM_GetMsg(void* msg) { return 1; }

// Records `name` in the next entry of `table` with `value` and returns the entry's value as the
// handle; the index wraps to 0 once it has passed the last entry.
static void* _SDOAM_Record(SDOAMEntry* table, u32* next, const char* name, u32 value)
{
    if (*next >= SDOAM_TABLE_ENTRIES)
        *next = 0;
    SDOAMEntry* entry = &table[*next];
    (*next)++;
    memset(entry->name, 0, sizeof(entry->name));
    if (name != nullptr)
        strncpy(entry->name, name, sizeof(entry->name) - 1);
    entry->value = value;
    return &entry->value;
}

void* SDOAM_CreateMutex(const char* name)
{
    return _SDOAM_Record(gSDOAMMutexTbl, &gSDOAMMutexNext, name, 1);
}

void SDOAM_RequestMutex(void* handle) { }
void SDOAM_ReleaseMutex(void* handle) { }

void* SDOAM_CreateEvent(const char* name)
{
    init_completion(&cx41_emmc_xfer_done);
    return _SDOAM_Record(gSDOAMEventTbl, &gSDOAMEventNext, name, 0);
}

u32 SDOAM_GetEvent(void* handle, u32 event)
{
    return wait_for_completion_timeout(
               &cx41_emmc_xfer_done, msecs_to_jiffies(SDOAM_EVENT_TIMEOUT_MS))
            != 0
        ? 1u
        : 0u;
}

void SDOAM_SetEvent(void* handle, u32 event) { complete(&cx41_emmc_xfer_done); }

void SDOAM_ClearEvents(void)
{
    while (try_wait_for_completion(&cx41_emmc_xfer_done)) { }
}

void* SDOAM_Malloc(u32 size) { return __kmalloc(size, GFP_KERNEL); }
void SDOAM_Free(void* p) { kfree(p); }
void* SDOAM_Memcpy(void* dst, const void* src, u32 n) { return memcpy(dst, src, n); }
s32 SDOAM_Memcmp(const void* a, const void* b, u32 n) { return memcmp(a, b, n); }

void* SDOAM_Memset(void* p, s32 value, u32 n)
{
    if (n != 0)
        memset(p, value, n);
    return p;
}

char* SDOAM_Strcat(char* dst, const char* src) { return strcat(dst, src); }
u32 SDOAM_Strlen(const char* s) { return static_cast<u32>(strlen(s)); }

void SDOAM_Delay(u32 us) { __udelay(us); }
void DRVDelayUs(u32 us) { __udelay(us); }

void DRVDelayMs(u32 ms)
{
    for (u32 i = 0; i < ms; i++)
        __udelay(1000);
}
