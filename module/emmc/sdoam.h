// OS adaptation of the eMMC/SD backend: printing, messages, mutexes, events, memory, string
// routines and delays, as thin calls of the kernel.
//
// Mutexes do nothing (callers issue one request at a time). All event handles stand for one
// completion, cx41_emmc_xfer_done, which the interrupt handler signals and the request path
// waits on; the wait is bounded so that a lost interrupt fails the request instead of hanging it.
#pragma once

#include "kapi.h"

extern struct completion cx41_emmc_xfer_done;

// How long a request waits for one controller event before it counts the interrupt as lost.
#define SDOAM_EVENT_TIMEOUT_MS 1000u

void SDOAM_Printf(const char* fmt, ...);
void SDOAM_PrintfAll(const char* fmt, ...);
void SDOAM_SendMsg(void* msg);
u32 SDOAM_GetMsg(void* msg);

// Records `name` in the mutex table (value 1); returns the handle (the entry's value).
void* SDOAM_CreateMutex(const char* name);
void SDOAM_RequestMutex(void* handle);
void SDOAM_ReleaseMutex(void* handle);

// Resets cx41_emmc_xfer_done and records `name` in the event table (value 0); returns the handle.
void* SDOAM_CreateEvent(const char* name);
// Takes one count of cx41_emmc_xfer_done (handle and event number are ignored). Returns 1 when an
// event came, 0 when none came within SDOAM_EVENT_TIMEOUT_MS.
u32 SDOAM_GetEvent(void* handle, u32 event);
// Adds one count to cx41_emmc_xfer_done (interrupt context).
void SDOAM_SetEvent(void* handle, u32 event);
// Drops counts left over from an event that came after its wait had given up.
void SDOAM_ClearEvents(void);

void* SDOAM_Malloc(u32 size);
void SDOAM_Free(void* p);
void* SDOAM_Memcpy(void* dst, const void* src, u32 n);
s32 SDOAM_Memcmp(const void* a, const void* b, u32 n);
void* SDOAM_Memset(void* p, s32 value, u32 n);
char* SDOAM_Strcat(char* dst, const char* src);
u32 SDOAM_Strlen(const char* s);

void SDOAM_Delay(u32 us);
void DRVDelayUs(u32 us);
void DRVDelayMs(u32 ms);

// The bookkeeping tables behind the handles (two entries each; the third creation reuses entry 0).
struct SDOAMEntry {
    char name[8];
    u32 value;
};
#define SDOAM_TABLE_ENTRIES 2u
extern SDOAMEntry gSDOAMMutexTbl[SDOAM_TABLE_ENTRIES];
extern SDOAMEntry gSDOAMEventTbl[SDOAM_TABLE_ENTRIES];
// Index of the next entry of each table.
extern u32 gSDOAMMutexNext;
extern u32 gSDOAMEventNext;
