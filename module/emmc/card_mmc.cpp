// MMC / eMMC initialisation: power-up, CID in MMC layout, address, CSD, selection, then for
// version 4 and later the EXT_CSD (capacity, boot size, card type), high-speed timing and the
// widest bus that passes the bus test.
//
// The bus test writes a pattern with CMD19 and reads the card's inverted echo with CMD14: on an
// 8-bit bus 55 AA .. must come back as AA 55 .., on a 4-bit bus 5A as A5. Only a width that
// passes is switched on in the card (EXT_CSD BUS_WIDTH); if the card refuses the switch the host
// goes back to 1 bit, so that host and card never disagree on the width. Failures after the card
// reached the transfer state only end the tuning.
#include <cstring>

#include "emmc/sdc.h"
#include "emmc/sdm.h"
#include "emmc/sdm_card.h"

#define MMC_CLOCK_LIMIT_KHZ  18000u
#define MMC_HS52_KHZ         48000u
#define MMC_HS26_KHZ         24000u
#define MMC_OCR_SC_A         0x80FF8000u
#define MMC_OCR_SC_B         0x80FF8080u
#define MMC_OCR_HC_A         0xC0FF8000u
#define MMC_OCR_HC_B         0xC0FF8080u
#define MMC_FIRST_RCA        2u
#define MMC_SPEC_VERS_BASE   101u
#define MMC_SPEC_VERS_4      105u
#define MMC_CARD_TYPE_HS26   (1u << 0)
#define MMC_CARD_TYPE_HS52   (1u << 1)
#define MMC_BUS_TEST_8_BYTES 8u
#define MMC_BUS_TEST_4_BYTES 4u
#define MMC_BUS_WIDTH_4      1u
#define MMC_BUS_WIDTH_8      2u

const u8 EMMC_MIDTbl[11] = {0x15, 0x11, 0x90, 0xFF, 0x13, 0xFF, 0xFF, 0xFF, 0x45, 0x70, 0xFE};
u8 gMMCLastMid;

u32 MMC_GetMID(void)
{
    if (gMMCLastMid == 0 || gMMCLastMid == 0xFF)
        return 0xFF;
    for (u32 i = 0; i < sizeof(EMMC_MIDTbl); i++)
        if (EMMC_MIDTbl[i] == gMMCLastMid)
            return i;
    return 0xFF;
}

void _MMC_DecodeCSD(const u32* csd, SDMCard* card)
{
    _CSD_DecodeCommon(csd, card);
    card->specVer = MMC_SPEC_VERS_BASE + _SDMMC_Bits(csd, 125, 122);
    card->capacity = _CSD_SizeCapacity(csd);
    card->taac = _SDMMC_Bits(csd, 119, 112);
    card->nsac = _SDMMC_Bits(csd, 111, 104);
    card->r2wFactor = _SDMMC_Bits(csd, 28, 26);
}

static void _MMC_DecodeCID(const u32* cid, SDMCard* card)
{
    card->mid = static_cast<u8>(_SDMMC_Bits(cid, 127, 120));
    gMMCLastMid = card->mid;
    card->oid[0] = static_cast<char>(_SDMMC_Bits(cid, 119, 112));
    card->oid[1] = static_cast<char>(_SDMMC_Bits(cid, 111, 104));
    card->oid[2] = 0;
    for (u32 i = 0; i < 6; i++)
        card->pnm[i] = static_cast<char>(_SDMMC_Bits(cid, 103 - 8 * i, 96 - 8 * i));
    card->pnm[6] = 0;
    card->prv = static_cast<u8>(_SDMMC_Bits(cid, 55, 48));
    card->psn = _SDMMC_Bits(cid, 47, 16);
    card->month = static_cast<u8>(_SDMMC_Bits(cid, 15, 12));
    card->year = static_cast<u16>(_SDMMC_Bits(cid, 11, 8) + 1997);
}

static u32 _MMC_Type(u32 ocr)
{
    if (ocr == MMC_OCR_SC_A || ocr == MMC_OCR_SC_B)
        return SDM_TYPE_MMC;
    if (ocr == MMC_OCR_HC_A || ocr == MMC_OCR_HC_B)
        return SDM_TYPE_MMC_HC;
    return 0;
}

u32 _MMC_SwitchByte(SDMCard* card, u32 index, u32 value)
{
    // An SD card takes CMD6 as its switch function and starts sending a status block that no
    // one reads, which leaves it in the data state: EXT_CSD switches go to MMC cards only.
    if (card->type != 0 && (card->type & SDM_TYPE_MMC_ANY) == 0)
        return SDM_ERR_UNSUPPORTED;
    u32 resp[4] = {0, 0, 0, 0};
    u32 arg = (MMC_SWITCH_WRITE_BYTE << 24) | (index << 16) | ((value & 0xFFu) << 8);
    u32 ret = SDC_BusRequest(card->cardId, MMC_CMD6, arg, resp, 0, 0, nullptr);
    if (ret != SDM_OK)
        return ret;
    return (resp[0] & R1_SWITCH_ERROR) != 0 ? 1u : 0u;
}

// A CMD6 switch followed by CMD13; true when both went through without SWITCH_ERROR. *refused is
// set when the card reported that it did not switch (SWITCH_ERROR in either answer, or CMD6
// failing); a CMD13 that gets no answer leaves it clear, since the switch may have happened.
static bool _MMC_SwitchChecked(SDMCard* card, u32 index, u32 value, bool* refused)
{
    *refused = _MMC_SwitchByte(card, index, value) != 0;
    if (*refused)
        return false;
    u32 resp[4] = {0, 0, 0, 0};
    if (_Identify_SendCmd(
            card->cardId, SD_CMD13, static_cast<u32>(card->rca) << 16, resp, 0, 0, nullptr)
        != SDM_OK)
        return false;
    *refused = (resp[0] & R1_SWITCH_ERROR) != 0;
    return !*refused;
}

// One bus test at the host width `widthCode`: writes `pattern` with CMD19 and reads the echo with
// CMD14 into `scratch`. True when the echo starts with `expect`.
static bool _MMC_BusTest(SDMCard* card, u32 widthCode, const u8* pattern, u32 n, const u8* expect,
    u32 expectLen, u8* scratch)
{
    u32 resp[4] = {0, 0, 0, 0};
    SDC_SetHostBusWidth(card->cardId, widthCode);
    memcpy(scratch, pattern, n);
    SDC_BusRequest(card->cardId, MMC_CMD19, 0, resp, n, n, scratch);
    memset(scratch, 0, n);
    SDC_BusRequest(card->cardId, MMC_CMD14, 0, resp, n, n, scratch);
    return memcmp(scratch, expect, expectLen) == 0;
}

// Picks the widest bus that passes the bus test and switches the card to it.
static void _MMC_TuneBusWidth(SDMCard* card, u8* scratch)
{
    static const u8 kPattern8[MMC_BUS_TEST_8_BYTES]
        = {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA};
    static const u8 kExpect8[2] = {0xAA, 0x55};
    static const u8 kPattern4[MMC_BUS_TEST_4_BYTES] = {0x5A, 0x5A, 0x5A, 0x5A};
    static const u8 kExpect4[1] = {0xA5};
    u32 cap = 0;
    SDC_GetHostBusWidth(card->cardId, &cap);
    u32 value = 0;
    if (cap == SDC_WIDTH_8BIT
        && _MMC_BusTest(card, SDC_WIDTH_8BIT, kPattern8, sizeof(kPattern8), kExpect8,
            sizeof(kExpect8), scratch))
        value = MMC_BUS_WIDTH_8;
    if (value == 0 && (cap == SDC_WIDTH_8BIT || cap == SDC_WIDTH_4BIT)) {
        if (_MMC_BusTest(card, SDC_WIDTH_4BIT, kPattern4, sizeof(kPattern4), kExpect4,
                sizeof(kExpect4), scratch))
            value = MMC_BUS_WIDTH_4;
        else
            SDC_SetHostBusWidth(card->cardId, SDC_WIDTH_1BIT);
    }
    if (value == 0)
        return;
    bool refused = false;
    if (_MMC_SwitchChecked(card, EXT_CSD_BUS_WIDTH, value, &refused))
        card->mode |= SDM_MODE_WIDE_BUS;
    else if (refused)
        SDC_SetHostBusWidth(card->cardId, SDC_WIDTH_1BIT);
}

// EXT_CSD of a version 4 card: capacity, boot size, high-speed timing, bus width.
static void _MMC_Tune(SDMCard* card)
{
    u8* ext = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL | GFP_DMA, 0));
    if (ext == nullptr)
        return;
    u32 resp[4] = {0, 0, 0, 0};
    if (SDC_BusRequest(card->cardId, MMC_CMD8, 0, resp, EXT_CSD_BYTES, EXT_CSD_BYTES, ext)
        == SDM_OK) {
        card->bootSize = static_cast<u32>(ext[EXT_CSD_BOOT_SIZE_MULT]) * 256u;
        u32 secCount = static_cast<u32>(ext[EXT_CSD_SEC_COUNT])
            | static_cast<u32>(ext[EXT_CSD_SEC_COUNT + 1]) << 8
            | static_cast<u32>(ext[EXT_CSD_SEC_COUNT + 2]) << 16
            | static_cast<u32>(ext[EXT_CSD_SEC_COUNT + 3]) << 24;
        if (secCount != 0)
            card->capacity = secCount;
        u32 cardType = ext[EXT_CSD_CARD_TYPE];
        bool refused = false;
        if ((cardType & (MMC_CARD_TYPE_HS26 | MMC_CARD_TYPE_HS52)) != 0
            && _MMC_SwitchChecked(card, EXT_CSD_HS_TIMING, 1, &refused)) {
            u32 freq = (cardType & MMC_CARD_TYPE_HS52) != 0 ? MMC_HS52_KHZ : MMC_HS26_KHZ;
            if (SDC_UpdateCardFreq(card->cardId, freq) == SDM_OK) {
                card->freqKHz = freq;
                card->mode |= SDM_MODE_HIGH_SPEED;
            }
        }
        _MMC_TuneBusWidth(card, ext);
    }
    free_pages(reinterpret_cast<unsigned long>(ext), 0);
}

u32 MMC_Init(SDMCard* card)
{
    const u32 id = card->cardId;
    u32 type = 0;
    u32 ret = _WaitPowerUp(card, MMC_OCR_ATTEMPTS, false, MMC_CMD1, MMC_OCR_ARG, _MMC_Type, &type);
    if (ret != SDM_OK)
        return ret;

    u32 resp[4] = {0, 0, 0, 0};
    ret = _Identify_SendCmd(id, SD_CMD2, 0, resp, 0, 0, nullptr);
    if (ret != SDM_OK)
        return ret;
    _MMC_DecodeCID(resp, card);

    u32 rca = MMC_FIRST_RCA;
    for (u32 slot = 0; slot < 3; slot++)
        if (gSDMDriver[slot].card.rca > rca)
            rca = gSDMDriver[slot].card.rca;
    rca++;
    ret = _Identify_SendCmd(id, SD_CMD3, rca << 16, resp, 0, 0, nullptr);
    if (ret != SDM_OK)
        return ret;
    card->rca = static_cast<u16>(rca);

    ret = _Identify_SendCmd(id, SD_CMD9, rca << 16, resp, 0, 0, nullptr);
    if (ret != SDM_OK)
        return ret;
    _MMC_DecodeCSD(resp, card);
    if (card->freqKHz > MMC_CLOCK_LIMIT_KHZ)
        card->freqKHz = MMC_CLOCK_LIMIT_KHZ;
    ret = SDC_UpdateCardFreq(id, card->freqKHz);
    if (ret != SDM_OK)
        return ret;

    ret = _Identify_SendCmd(id, SD_CMD7, rca << 16, resp, 0, 0, nullptr);
    if (ret != SDM_OK)
        return ret;
    resp[0] = 0;
    ret = _Identify_SendCmd(id, SD_CMD16, SDM_BLOCK_BYTES, resp, 0, 0, nullptr);
    if (ret != SDM_OK)
        return ret;
    card->writeProtect = 0;
    if (resp[0] & R1_CARD_LOCKED) {
        card->locked = 1;
    } else {
        card->locked = 0;
        if (card->specVer >= MMC_SPEC_VERS_4)
            _MMC_Tune(card);
    }
    card->type |= type;
    return SDM_OK;
}

// The partition switch is checked with CMD13: a card that takes the switch but fails it reports
// SWITCH_ERROR only in the status after it, and every later transfer would then go to the
// partition that stayed selected. SDM_ERR_FAIL when it did not switch (or its status could not be
// had), CMD6's own error when the card refused the command.
u32 MMC_AccessBootPartition(SDMCard* card, u32 partition)
{
    if (partition > MMC_PARTITION_MAX)
        return SDM_ERR_PARAM;
    u32 ret = _MMC_SwitchByte(card, EXT_CSD_PARTITION_CONFIG, 0x8u | partition);
    if (ret != SDM_OK)
        return ret;
    u32 resp[4] = {0, 0, 0, 0};
    if (_Identify_SendCmd(
            card->cardId, SD_CMD13, static_cast<u32>(card->rca) << 16, resp, 0, 0, nullptr)
            != SDM_OK
        || (resp[0] & R1_SWITCH_ERROR) != 0)
        return SDM_ERR_FAIL;
    return SDM_OK;
}

u32 MMC_SwitchBoot(SDMCard* card, u32 sameAsAccess, u32 partition)
{
    if (partition > MMC_PARTITION_MAX)
        return SDM_ERR_PARAM;
    u32 value = sameAsAccess != 0 ? (partition | partition << 3) : (0x8u | partition);
    return _MMC_SwitchByte(card, EXT_CSD_PARTITION_CONFIG, value);
}

u32 MMC_SetBootBusWidth(SDMCard* card, u32 keepWidth, u32 widthCode)
{
    u32 value = keepWidth != 0 ? 4u : 0u;
    if (widthCode == SDC_WIDTH_4BIT)
        value |= 1u;
    else if (widthCode == SDC_WIDTH_8BIT)
        value |= 2u;
    return _MMC_SwitchByte(card, EXT_CSD_BOOT_BUS_WIDTH, value);
}
