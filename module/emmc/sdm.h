// The card device manager: one slot per controller, range checks, sector-to-address conversion
// and the block transfer routines with their retries, and the control entry SDM_IOCtrl.
//
// Only slot 2 (the eMMC) ever holds a card. Callers issue one request at a time; the slot
// mutexes are created but never taken.
#pragma once

#include "emmc/sdm_card.h"
#include "emmc/sdmmc_result.h"
#include "kapi.h"

struct SDMSlot {
    void* mutex;
    u8 open;
    SDMCard card; // card.cardId is SDM_CARD_ID_FREE while the slot is free
};

extern SDMSlot gSDMDriver[3];

// Control codes of SDM_IOCtrl.
enum {
    SDM_IOCTRL_IDENTIFY = 0,
    SDM_IOCTRL_REMOVE = 1,
    SDM_IOCTRL_SET_PASSWORD = 2,
    SDM_IOCTRL_CLEAR_PASSWORD = 3,
    SDM_IOCTRL_FORCE_ERASE = 4,
    SDM_IOCTRL_LOCK = 5,
    SDM_IOCTRL_UNLOCK = 6,
    SDM_IOCTRL_GET_CAPACITY = 7,
    SDM_IOCTRL_GET_PSN = 8,
    SDM_IOCTRL_IS_OPEN = 9,
    SDM_IOCTRL_WAIT_BUSY = 10,
    SDM_IOCTRL_GET_BOOT_SIZE = 11,
    SDM_IOCTRL_BOOT_FROM_ACCESS = 12,
    SDM_IOCTRL_BOOT_FROM_PART1 = 13,
    SDM_IOCTRL_ACCESS_PARTITION = 14,
    SDM_IOCTRL_BOOT_BUS_WIDTH = 15,
};

// Slots cleared, mutexes created, then SDC_Init; its result.
u32 SDM_Init(void);
u32 SDM_Open(u32 cardId);
u32 SDM_Close(void);
u32 SDM_SendCmd(
    u32 cardId, u32 cmdWord, u32 arg, u32* resp, u32 blockSize, u32 byteCount, void* buf);
// `count` sectors at `startSector` of the card's user area; buf a buffer the DMA can reach.
u32 SDM_Read(u32 cardId, u32 startSector, u32 count, void* buf);
u32 SDM_Write(u32 cardId, u32 startSector, u32 count, void* buf);
// param[0]: card id; further words arguments and results (pointers travel as addresses, so a
// password argument is a `const char*` in a pointer-sized word).
u32 SDM_IOCtrl(u32 code, uintptr_t* param);

// The block routines put into the card record by identification. address: sector number or byte
// address, as the card's type wants.
u32 _SDMMC_Read(u32 cardId, u32 address, u32 count, void* buf);
u32 _SDMMC_Write(u32 cardId, u32 address, u32 count, void* buf);

// The slot holding card `cardId`, or null.
SDMSlot* _SDM_FindSlot(u32 cardId);
