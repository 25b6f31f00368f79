// The card device manager: slots, range checks and the control entry.
//
// A slot is free (card id 0xFFFFFFFF), holds a card after identification, and is open after
// SDM_Open; reads and writes need an open slot with a capacity. The manager converts sector
// numbers to the card's addressing (sector number for sector-addressed cards, byte address for
// the others) and runs the card's block routine. SDM_IOCtrl reaches identification, removal, the
// lock operations, the queries and the eMMC boot-partition settings through one entry.
#include <cstring>

#include "emmc/sdc.h"
#include "emmc/sdm.h"
#include "emmc/sdm_card.h"
#include "emmc/sdoam.h"

SDMSlot gSDMDriver[3];

SDMSlot* _SDM_FindSlot(u32 cardId)
{
    if (cardId == SDM_CARD_ID_FREE)
        return nullptr;
    for (u32 slot = 0; slot < 3; slot++)
        if (gSDMDriver[slot].card.cardId == cardId)
            return &gSDMDriver[slot];
    return nullptr;
}

// Clears the card record of `slot`, leaving it free.
static void _FreeSlot(SDMSlot* slot)
{
    memset(&slot->card, 0, sizeof(slot->card));
    slot->card.cardId = SDM_CARD_ID_FREE;
    slot->open = 0;
}

u32 SDM_Init(void)
{
    static const char* const kNames[3] = {"SDC0", "SDC1", "SDC2"};
    for (u32 slot = 0; slot < 3; slot++) {
        gSDMDriver[slot].mutex = SDOAM_CreateMutex(kNames[slot]);
        _FreeSlot(&gSDMDriver[slot]);
    }
    return SDC_Init();
}

u32 SDM_Open(u32 cardId)
{
    SDMSlot* slot = cardId <= 2 ? _SDM_FindSlot(cardId) : nullptr;
    if (slot == nullptr)
        return SDM_ERR_PARAM;
    slot->open = 1;
    return SDM_OK;
}

u32 SDM_Close(void) { return SDM_OK; }

u32 SDM_SendCmd(
    u32 cardId, u32 cmdWord, u32 arg, u32* resp, u32 blockSize, u32 byteCount, void* buf)
{
    SDMSlot* slot = _SDM_FindSlot(cardId);
    if (slot == nullptr)
        return SDM_ERR_PARAM;
    if (slot->open == 0)
        return SDM_ERR_NOT_OPEN;
    return SDC_BusRequest(cardId, cmdWord, arg, resp, blockSize, byteCount, buf);
}

// The checks shared by reads and writes; the slot on success.
static u32 _CheckTransfer(u32 cardId, u32 startSector, u32 count, bool write, SDMSlot** out)
{
    if (count == 0 || cardId > 2)
        return SDM_ERR_PARAM;
    SDMSlot* slot = cardId == 2 ? &gSDMDriver[2] : _SDM_FindSlot(cardId);
    if (slot == nullptr || slot->card.cardId != cardId)
        return SDM_ERR_PARAM;
    const SDMCard& card = slot->card;
    if (count > card.capacity || startSector + count > card.capacity
        || startSector + count < startSector)
        return SDM_ERR_PARAM;
    if (write && card.writeProtect != 0)
        return SDM_ERR_WRITE_PROTECT;
    if (slot->open == 0)
        return SDM_ERR_NOT_OPEN;
    *out = slot;
    return SDM_OK;
}

// The address a data command of `card` takes for `sector`.
static u32 _CardAddress(const SDMCard& card, u32 sector)
{
    return (card.type & SDM_TYPE_SECTOR_ADDRESSED) != 0 ? sector : sector * SDM_BLOCK_BYTES;
}

u32 SDM_Read(u32 cardId, u32 startSector, u32 count, void* buf)
{
    SDMSlot* slot = nullptr;
    u32 ret = _CheckTransfer(cardId, startSector, count, false, &slot);
    if (ret != SDM_OK)
        return ret;
    if (slot->card.read == nullptr)
        return SDM_ERR_PARAM;
    return slot->card.read(cardId, _CardAddress(slot->card, startSector), count, buf);
}

u32 SDM_Write(u32 cardId, u32 startSector, u32 count, void* buf)
{
    SDMSlot* slot = nullptr;
    u32 ret = _CheckTransfer(cardId, startSector, count, true, &slot);
    if (ret != SDM_OK)
        return ret;
    if (slot->card.write == nullptr)
        return SDM_ERR_PARAM;
    return slot->card.write(cardId, _CardAddress(slot->card, startSector), count, buf);
}

// A query answered only for an open slot: param[1] = value, else param[1] = 0.
static u32 _Query(SDMSlot* slot, uintptr_t* param, u32 value)
{
    param[1] = slot->open != 0 ? value : 0;
    return slot->open != 0 ? SDM_OK : SDM_ERR_NOT_OPEN;
}

static const char* _Password(uintptr_t word) { return reinterpret_cast<const char*>(word); }

u32 SDM_IOCtrl(u32 code, uintptr_t* param)
{
    if (param == nullptr || code > SDM_IOCTRL_BOOT_BUS_WIDTH)
        return SDM_ERR_PARAM;
    u32 cardId = static_cast<u32>(param[0]);
    if (code == SDM_IOCTRL_IDENTIFY)
        return cardId <= 2 ? _IdentifyCard(cardId) : SDM_ERR_PARAM;
    SDMSlot* slot = _SDM_FindSlot(cardId);
    if (slot == nullptr) {
        if (code == SDM_IOCTRL_GET_CAPACITY || code == SDM_IOCTRL_GET_PSN
            || code == SDM_IOCTRL_IS_OPEN)
            param[1] = 0;
        return SDM_ERR_PARAM;
    }
    SDMCard* card = &slot->card;
    const bool needsOpen = code >= SDM_IOCTRL_SET_PASSWORD && code <= SDM_IOCTRL_UNLOCK;
    if ((needsOpen || code == SDM_IOCTRL_WAIT_BUSY) && slot->open == 0)
        return SDM_ERR_NOT_OPEN;
    switch (code) {
    case SDM_IOCTRL_REMOVE:
        SDC_ControlClock(cardId, 0);
        _FreeSlot(slot);
        return SDM_OK;
    case SDM_IOCTRL_SET_PASSWORD:
        return _SetPassword(
            card, _Password(param[1]), _Password(param[2]), static_cast<u32>(param[3]));
    case SDM_IOCTRL_CLEAR_PASSWORD:
        return _ClearPassword(card, _Password(param[1]));
    case SDM_IOCTRL_FORCE_ERASE:
        return _ForceErase(card);
    case SDM_IOCTRL_LOCK:
        return _LockCard(card, _Password(param[1]));
    case SDM_IOCTRL_UNLOCK:
        return _UnlockCard(card, _Password(param[1]));
    case SDM_IOCTRL_GET_CAPACITY:
        return _Query(slot, param, card->capacity);
    case SDM_IOCTRL_GET_PSN:
        return _Query(slot, param, card->psn);
    case SDM_IOCTRL_IS_OPEN:
        return _Query(slot, param, 1);
    case SDM_IOCTRL_WAIT_BUSY:
        return SDC_WaitCardBusy(cardId);
    case SDM_IOCTRL_GET_BOOT_SIZE:
        return _Query(slot, param, card->bootSize);
    case SDM_IOCTRL_BOOT_FROM_ACCESS:
        return MMC_SwitchBoot(card, 1, static_cast<u32>(param[1]));
    case SDM_IOCTRL_BOOT_FROM_PART1:
        return MMC_SwitchBoot(card, 0, static_cast<u32>(param[1]));
    case SDM_IOCTRL_ACCESS_PARTITION:
        return MMC_AccessBootPartition(card, static_cast<u32>(param[1]));
    default:
        return MMC_SetBootBusWidth(
            card, static_cast<u32>(param[1]), static_cast<u32>(param[2]) & 0xFFu);
    }
}
