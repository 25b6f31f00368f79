// SD card initialisation: the SD 2.00 and SD 1.x sequences, CID and CSD decoding, and the switch
// function (4-bit bus, high-speed timing).
//
// Both sequences wait for the card's power-up through ACMD41 (SD 2.00 asks for high capacity),
// take the CID, an address the other slots do not use, and the CSD, whose clock is limited to
// 24 MHz, then select the card, fix the block length at 512 and disconnect the card-detect
// pull-up. An unlocked card is then tuned: the 4-bit bus when both sides have it (kept only if a
// second SCR read works on it), and 48 MHz high-speed timing when the card grants the switch.
// Tuning failures never fail the card; it keeps the speed and width reached.
#include <cstring>

#include "emmc/sdc.h"
#include "emmc/sdm.h"
#include "emmc/sdm_card.h"

#define SD_CLOCK_LIMIT_KHZ 24000u
#define SD_HIGH_SPEED_KHZ  48000u
#define SD_SCR_BYTES       8u
#define SD_SWITCH_BYTES    64u
#define SD_OCR_HC_A        0xC0FF8000u
#define SD_OCR_HC_B        0xC0FF8080u
#define SD_OCR_SC_A        0x80FF8000u
#define SD_OCR_SC_B        0x80FF8080u
#define SCR_BUS_WIDTH_4    (1u << 2)

void _SD_DecodeCID(const u32* cid, SDMCard* card)
{
    card->mid = static_cast<u8>(_SDMMC_Bits(cid, 127, 120));
    card->oid[0] = static_cast<char>(_SDMMC_Bits(cid, 119, 112));
    card->oid[1] = static_cast<char>(_SDMMC_Bits(cid, 111, 104));
    card->oid[2] = 0;
    for (u32 i = 0; i < 5; i++)
        card->pnm[i] = static_cast<char>(_SDMMC_Bits(cid, 103 - 8 * i, 96 - 8 * i));
    card->pnm[5] = 0;
    card->prv = static_cast<u8>(_SDMMC_Bits(cid, 63, 56));
    card->psn = _SDMMC_Bits(cid, 55, 24);
    card->year = static_cast<u16>(_SDMMC_Bits(cid, 19, 12) + 2000);
    card->month = static_cast<u8>(_SDMMC_Bits(cid, 11, 8));
}

void _SD_DecodeCSD(const u32* csd, SDMCard* card)
{
    _CSD_DecodeCommon(csd, card);
    switch (_SDMMC_Bits(csd, 127, 126)) {
    case 0:
        card->capacity = _CSD_SizeCapacity(csd);
        break;
    case 1:
        card->capacity = (_SDMMC_Bits(csd, 69, 48) + 1) << 10;
        break;
    default:
        break;
    }
}

// Whether address `rca` is held by one of the three slots.
static bool _RcaInUse(u32 rca)
{
    for (u32 slot = 0; slot < 3; slot++)
        if (gSDMDriver[slot].card.rca == rca)
            return true;
    return false;
}

static u32 _SD20_Type(u32 ocr)
{
    if (ocr == SD_OCR_HC_A || ocr == SD_OCR_HC_B)
        return SDM_TYPE_SDHC;
    if (ocr == SD_OCR_SC_A || ocr == SD_OCR_SC_B)
        return SDM_TYPE_SD20;
    return 0;
}

static u32 _SD1X_Type(u32 ocr) { return SDM_TYPE_SD1X; }

// From the ready state to the selected, 512-byte-block transfer state: CID, address, CSD and
// clock, select, block length, card-detect pull-up off; then tuning of an unlocked card.
static u32 _SD_BringUp(SDMCard* card)
{
    u32 id = card->cardId;
    u32 resp[4] = {0, 0, 0, 0};
    u32 ret = _Identify_SendCmd(id, SD_CMD2, 0, resp, 0, 0, nullptr);
    if (ret != SDM_OK)
        return ret;
    _SD_DecodeCID(resp, card);

    u32 rca = 0;
    for (u32 attempt = 0; attempt < SD_RCA_ATTEMPTS; attempt++) {
        ret = _Identify_SendCmd(id, SD_CMD3, 0, resp, 0, 0, nullptr);
        if (ret != SDM_OK)
            return ret;
        rca = resp[0] >> 16;
        if (!_RcaInUse(rca))
            break;
    }
    if (_RcaInUse(rca))
        return SDM_ERR_FAIL;
    card->rca = static_cast<u16>(rca);
    const u32 rcaArg = rca << 16;

    ret = _Identify_SendCmd(id, SD_CMD9, rcaArg, resp, 0, 0, nullptr);
    if (ret != SDM_OK)
        return ret;
    _SD_DecodeCSD(resp, card);
    if (card->freqKHz > SD_CLOCK_LIMIT_KHZ)
        card->freqKHz = SD_CLOCK_LIMIT_KHZ;
    ret = SDC_UpdateCardFreq(id, card->freqKHz);
    if (ret != SDM_OK)
        return ret;

    ret = _Identify_SendCmd(id, SD_CMD7, rcaArg, resp, 0, 0, nullptr);
    if (ret == SDM_OK)
        ret = _Identify_SendCmd(id, SD_CMD16, SDM_BLOCK_BYTES, resp, 0, 0, nullptr);
    if (ret != SDM_OK)
        return ret;
    resp[0] = 0;
    ret = _Identify_SendAppCmd(id, card->rca, SD_ACMD42, 0, resp, 0, 0, nullptr);
    if (ret != SDM_OK)
        return ret;
    if (resp[0] & R1_CARD_LOCKED) {
        card->locked = 1;
    } else {
        card->locked = 0;
        _SD_SwitchFunction(card);
    }
    return SDM_OK;
}

// Runs one SD sequence: power-up with `ocrArg`, bring-up, and the type set last.
static u32 _SD_Init(SDMCard* card, u32 ocrArg, u32 (*accept)(u32 ocr))
{
    u32 type = 0;
    u32 ret = _WaitPowerUp(card, SD_OCR_ATTEMPTS, true, SD_ACMD41, ocrArg, accept, &type);
    if (ret != SDM_OK)
        return ret;
    ret = _SD_BringUp(card);
    if (ret != SDM_OK)
        return ret;
    card->type |= type;
    return SDM_OK;
}

u32 SD20_Init(SDMCard* card) { return _SD_Init(card, SD20_OCR_ARG, _SD20_Type); }
u32 SD1X_Init(SDMCard* card) { return _SD_Init(card, SD1X_OCR_ARG, _SD1X_Type); }

// Reverses `n` bytes in place (the card sends its registers most significant byte first).
static void _Reverse(u8* bytes, u32 n)
{
    for (u32 i = 0; i < n / 2; i++) {
        u8 t = bytes[i];
        bytes[i] = bytes[n - 1 - i];
        bytes[n - 1 - i] = t;
    }
}

static u32 _Bit(const u8* status, u32 bit) { return (status[bit / 8u] >> (bit % 8u)) & 1u; }

static u32 _Field4(const u8* status, u32 lo)
{
    u32 v = 0;
    for (u32 i = 0; i < 4; i++)
        v |= _Bit(status, lo + i) << i;
    return v;
}

// Reads the 64-byte switch status of CMD6 with `arg` into `status`, index i = bits 8i+7..8i.
static u32 _SD_SwitchStatus(SDMCard* card, u32 arg, u8* status)
{
    u32 resp[4] = {0, 0, 0, 0};
    u32 ret = _Identify_SendCmd(
        card->cardId, SD_CMD6, arg, resp, SD_SWITCH_BYTES, SD_SWITCH_BYTES, status);
    if (ret == SDM_OK)
        _Reverse(status, SD_SWITCH_BYTES);
    return ret;
}

u32 _SD_SwitchFunction(SDMCard* card)
{
    const u32 id = card->cardId;
    u32 resp[4] = {0, 0, 0, 0};
    u8 scr[SD_SCR_BYTES];
    memset(scr, 0, sizeof(scr));
    u32 ret
        = _Identify_SendAppCmd(id, card->rca, SD_ACMD51, 0, resp, SD_SCR_BYTES, SD_SCR_BYTES, scr);
    if (ret != SDM_OK)
        return ret;
    _Reverse(scr, SD_SCR_BYTES);
    static const u32 kSpecVer[3] = {1, 2, 3};
    u32 sdSpec = scr[7] & 0xFu;
    card->specVer = sdSpec < 3 ? kSpecVer[sdSpec] : 0;

    u32 cap = 0;
    SDC_GetHostBusWidth(id, &cap);
    if ((cap == SDC_WIDTH_4BIT || cap == SDC_WIDTH_8BIT) && (scr[6] & SCR_BUS_WIDTH_4) != 0) {
        ret = _Identify_SendAppCmd(id, card->rca, SD_ACMD6, SD_ACMD6_4BIT, resp, 0, 0, nullptr);
        if (ret == SDM_OK) {
            SDC_SetHostBusWidth(id, SDC_WIDTH_4BIT);
            u8 test[SD_SCR_BYTES];
            if (_Identify_SendAppCmd(
                    id, card->rca, SD_ACMD51, 0, resp, SD_SCR_BYTES, SD_SCR_BYTES, test)
                == SDM_OK) {
                card->mode |= SDM_MODE_WIDE_BUS;
            } else {
                _Identify_SendAppCmd(id, card->rca, SD_ACMD6, SD_ACMD6_1BIT, resp, 0, 0, nullptr);
                SDC_SetHostBusWidth(id, SDC_WIDTH_1BIT);
            }
        }
    }

    if (card->specVer < 2)
        return SDM_OK;
    u8 status[SD_SWITCH_BYTES];
    if (_SD_SwitchStatus(card, SD_SWITCH_CHECK, status) != SDM_OK)
        return SDM_OK;
    if (_Bit(status, 401) == 0 || _Field4(status, 376) != 1 || _Field4(status, 380) != 0
        || _Bit(status, 273) != 0)
        return SDM_OK;
    if (_SD_SwitchStatus(card, SD_SWITCH_SET, status) != SDM_OK || _Field4(status, 376) != 1)
        return SDM_OK;
    for (u32 group = 0; group < 6; group++)
        if (_Field4(status, 376 + 4 * group) == 0xFu)
            return SDM_OK;
    if (SDC_UpdateCardFreq(id, SD_HIGH_SPEED_KHZ) == SDM_OK) {
        card->freqKHz = SD_HIGH_SPEED_KHZ;
        card->mode |= SDM_MODE_HIGH_SPEED;
    }
    return SDM_OK;
}
