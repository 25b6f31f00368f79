// Card identification: which kind of card sits on a controller, and the command helpers that
// carry the identification through transient errors.
//
// From CMD0 at 200 kHz on a 1-bit bus, the answers to CMD8 (SD 2.00 interface condition), CMD5
// (SDIO operating conditions) and CMD55 (SD application command) tell the card kinds apart:
//   CMD8 answered                       -> SD 2.00 (unless CMD5 shows an I/O-only card)
//   CMD8 silent, CMD5 or CMD55 answered -> SD 1.x
//   CMD8, CMD5 and CMD55 silent         -> MMC / eMMC
// The sequence of the kind found then brings the card to the transfer state and fills the record;
// the record reaches the device manager's slot only when its type was set.
//
// A card that is not identified makes the routine return a failure code, never SDM_OK: when the
// sequence ran, its own failure; otherwise the failing command's result, or
// SDM_ERR_UNKNOWN_CARD for an answer that led to no sequence (an I/O-only card).
#include <cstring>

#include "emmc/sdc.h"
#include "emmc/sdm.h"
#include "emmc/sdm_card.h"
#include "emmc/sdoam.h"

#define IDENT_START_FREQ_KHZ  200u
#define IDENT_ATTEMPTS        3u
#define R4_IO_FUNCTIONS(r4)   (((r4) >> 28) & 0x7u)
#define R4_VOLTAGE_WINDOW(r4) (((r4) >> 8) & 0xFFFFu)

u32 _SDMMC_Bits(const u32* reg, u32 hi, u32 lo)
{
    u64 value = 0;
    u32 width = hi - lo + 1;
    for (u32 i = 0; i < width; i++) {
        u32 bit = lo + i;
        value |= static_cast<u64>((reg[bit / 32u] >> (bit % 32u)) & 1u) << i;
    }
    return static_cast<u32>(value);
}

u32 _CSD_TranSpeedKHz(const u32* csd)
{
    static const u32 kUnit[4] = {10, 100, 1000, 10000};
    static const u32 kValue[16] = {10, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
    u32 tranSpeed = _SDMMC_Bits(csd, 103, 96);
    return kUnit[tranSpeed & 3u] * kValue[(tranSpeed >> 3) & 0xFu];
}

void _CSD_DecodeCommon(const u32* csd, SDMCard* card)
{
    card->freqKHz = _CSD_TranSpeedKHz(csd);
    card->ccc = static_cast<u16>(_SDMMC_Bits(csd, 95, 84));
    card->dsrImp = static_cast<u8>(_SDMMC_Bits(csd, 76, 76));
}

u32 _CSD_SizeCapacity(const u32* csd)
{
    u64 cSize = _SDMMC_Bits(csd, 73, 62);
    u32 mult = _SDMMC_Bits(csd, 49, 47);
    u32 blLen = _SDMMC_Bits(csd, 83, 80);
    return static_cast<u32>((((cSize + 1) << (mult + 2)) << blLen) >> 9);
}

u32 _WaitPowerUp(
    SDMCard* card, u32 attempts, bool app, u32 word, u32 arg, u32 (*accept)(u32 ocr), u32* type)
{
    for (u32 attempt = 0; attempt < attempts; attempt++) {
        u32 resp[4] = {0, 0, 0, 0};
        u32 ret = app ? _Identify_SendAppCmd(card->cardId, 0, word, arg, resp, 0, 0, nullptr)
                      : _Identify_SendCmd(card->cardId, word, arg, resp, 0, 0, nullptr);
        if (ret == SDM_ERR_RESP_TIMEOUT)
            return SDM_ERR_NO_OP_COND;
        if (ret != SDM_OK)
            return ret;
        if ((resp[0] & OCR_POWER_UP_DONE) == 0)
            continue;
        *type = accept(resp[0]);
        return *type != 0 ? SDM_OK : SDM_ERR_UNKNOWN_CARD;
    }
    return SDM_ERR_NO_OP_COND;
}

u32 _Identify_SendCmd(
    u32 cardId, u32 word, u32 arg, u32* resp, u32 blockSize, u32 byteCount, void* buf)
{
    u32 ret = SDM_OK;
    for (u32 attempt = 0; attempt < IDENT_ATTEMPTS; attempt++) {
        ret = SDC_BusRequest(cardId, word, arg, resp, blockSize, byteCount, buf);
        if ((ret & SDM_ERR_ANY_RESP) == 0)
            break;
    }
    return ret;
}

u32 _Identify_SendAppCmd(
    u32 cardId, u16 rca, u32 word, u32 arg, u32* resp, u32 blockSize, u32 byteCount, void* buf)
{
    u32 ret = SDM_OK;
    for (u32 attempt = 0; attempt < IDENT_ATTEMPTS; attempt++) {
        u32 r1[4] = {0, 0, 0, 0};
        ret = SDC_BusRequest(cardId, SD_CMD55, static_cast<u32>(rca) << 16, r1, 0, 0, nullptr);
        if (ret == SDM_OK) {
            if ((r1[0] & R1_APP_CMD) == 0)
                return SDM_OK;
            ret = SDC_BusRequest(cardId, word, arg, resp, blockSize, byteCount, buf);
        }
        if ((ret & SDM_ERR_ANY_RESP) == 0)
            break;
    }
    return ret;
}

// Whether a CMD5 answer (R4) lets the card go on as a memory card: memory present, and not both
// I/O functions and an I/O voltage window.
static bool _R4IsMemoryCard(u32 r4)
{
    if ((r4 & R4_MEMORY_PRESENT) == 0)
        return false;
    return !(R4_IO_FUNCTIONS(r4) != 0 && R4_VOLTAGE_WINDOW(r4) != 0);
}

// Runs the kind detection on a card that has seen CMD0 and the matching sequence. Returns the
// sequence's result, or the detection's own failure when no sequence ran.
static u32 _DetectAndInit(SDMCard* card)
{
    u32 id = card->cardId;
    u32 resp[4] = {0, 0, 0, 0};
    u32 ret = _Identify_SendCmd(id, SD_CMD8, SD_CMD8_ARG, resp, 0, 0, nullptr);
    if (ret == SDM_OK) {
        ret = _Identify_SendCmd(id, SD_CMD5, 0, resp, 0, 0, nullptr);
        if (ret == SDM_ERR_RESP_TIMEOUT)
            return SD20_Init(card);
        if (ret != SDM_OK)
            return ret;
        return _R4IsMemoryCard(resp[0]) ? SD20_Init(card) : SDM_ERR_UNKNOWN_CARD;
    }
    if (ret != SDM_ERR_RESP_TIMEOUT)
        return ret;
    ret = _Identify_SendCmd(id, SD_CMD5, 0, resp, 0, 0, nullptr);
    if (ret == SDM_OK)
        return _R4IsMemoryCard(resp[0]) ? SD1X_Init(card) : SDM_ERR_UNKNOWN_CARD;
    if (ret != SDM_ERR_RESP_TIMEOUT)
        return ret;
    ret = _Identify_SendCmd(id, SD_CMD55, 0, resp, 0, 0, nullptr);
    if (ret == SDM_OK)
        return SD1X_Init(card);
    if (ret == SDM_ERR_RESP_TIMEOUT)
        return MMC_Init(card);
    return ret;
}

u32 _IdentifyCard(u32 cardId)
{
    if (!SDC_IsDriven(cardId))
        return SDM_ERR_PARAM;
    SDMCard card;
    memset(&card, 0, sizeof(card));
    card.cardId = cardId;
    SDC_SetHostBusWidth(cardId, SDC_WIDTH_1BIT);
    SDC_UpdateCardFreq(cardId, IDENT_START_FREQ_KHZ);
    DRVDelayMs(1);
    SDC_BusRequest(cardId, SD_CMD0, 0, nullptr, 0, 0, nullptr);
    SDOAM_Delay(100);

    u32 ret = _DetectAndInit(&card);
    if (card.type == 0) {
        SDC_ResetController(cardId);
        SDC_SetHostBusWidth(cardId, SDC_WIDTH_1BIT);
        SDC_ControlClock(cardId, 0);
        return ret != SDM_OK ? ret : SDM_ERR_UNKNOWN_CARD;
    }
    if (card.type & (SDM_TYPE_SD_ANY | SDM_TYPE_MMC_ANY)) {
        card.read = _SDMMC_Read;
        card.write = _SDMMC_Write;
    }
    if (cardId == 2 && gSDMDriver[2].card.cardId == SDM_CARD_ID_FREE)
        gSDMDriver[2].card = card;
    return SDM_OK;
}
