// Block read and write routines of a card, with their retries and recoveries.
//
// One sector goes with CMD17 / CMD24, several with CMD18 / CMD25 stopped by CMD12. A transfer is
// tried at most three times. Data errors (CRC, start bit, end bit, data time-out) lower the card
// clock once to 2 MHz below the frequency found at identification and try again, after stopping
// the card where the data phase may have left it sending or receiving (also after a CRC error in
// a read of several blocks, since the card keeps sending until it is stopped). A missing response is
// retried only when CMD13 shows that the card saw a corrupted command; a locked card or any other
// state fails. A response CRC or response error flag with intact data counts as success: the
// data phase is what matters, and the stop command still runs.
#include "emmc/sdc.h"
#include "emmc/sdm.h"
#include "emmc/sdm_card.h"
#include "emmc/sdoam.h"

#define SDM_ATTEMPTS           3u
#define SDM_CLOCK_STEP_KHZ     2000u
#define SDM_READ_STOP_DELAY_US 200u
#define SDM_STATUS_ATTEMPTS    3u

// CMD12 with busy wait; its result.
static u32 _Stop(u32 cardId)
{
    u32 resp[4] = {0, 0, 0, 0};
    return SDC_BusRequest(cardId, SD_CMD12, 0, resp, 0, 0, nullptr);
}

// Stops the card after a data error. A missing answer is returned; an answer with response flags
// counts as stopped.
static u32 _DataErrorHandle(u32 cardId)
{
    u32 ret = _Stop(cardId);
    if (ret == SDM_ERR_RESP || ret == SDM_ERR_RESP_CRC)
        return SDM_OK;
    return ret;
}

// After a response time-out: 0 when the card reports a command CRC error (the transfer is worth
// another attempt), SDM_ERR_LOCKED for a locked card, else a failure.
static u32 _ResponseTimeoutHandle(u32 cardId)
{
    SDMSlot* slot = _SDM_FindSlot(cardId);
    if (slot == nullptr)
        return SDM_ERR_PARAM;
    for (u32 attempt = 0; attempt < SDM_STATUS_ATTEMPTS; attempt++) {
        u32 resp[4] = {0, 0, 0, 0};
        u32 ret = SDC_BusRequest(
            cardId, SD_CMD13, static_cast<u32>(slot->card.rca) << 16, resp, 0, 0, nullptr);
        if (ret == SDM_OK) {
            if (resp[0] & R1_CARD_LOCKED)
                return SDM_ERR_LOCKED;
            return (resp[0] & R1_COM_CRC_ERROR) != 0 ? SDM_OK : SDM_ERR_FAIL;
        }
        if (ret != SDM_ERR_RESP_CRC && ret != SDM_ERR_RESP)
            return ret;
    }
    return SDM_ERR_FAIL;
}

// Lowers the card clock to 2 MHz below the identified frequency (the card record keeps it, so
// the clock drops once and stays there). A card identified at 2 MHz or less keeps its clock.
static u32 _LowerClock(const SDMCard& card)
{
    u32 freq = card.freqKHz > SDM_CLOCK_STEP_KHZ ? card.freqKHz - SDM_CLOCK_STEP_KHZ : card.freqKHz;
    return SDC_UpdateCardFreq(card.cardId, freq);
}

enum class _Dir { Read, Write };

// The end of a transfer whose data phase went through: nothing for one sector, CMD12 after
// several (a read first lets the card finish its last block).
static u32 _Finish(u32 cardId, u32 count, _Dir dir)
{
    if (count == 1)
        return SDM_OK;
    if (dir == _Dir::Read)
        SDOAM_Delay(SDM_READ_STOP_DELAY_US);
    return _Stop(cardId);
}

static u32 _Transfer(u32 cardId, u32 address, u32 count, void* buf, _Dir dir)
{
    SDMSlot* slot = _SDM_FindSlot(cardId);
    if (slot == nullptr)
        return SDM_ERR_PARAM;
    const SDMCard& card = slot->card;
    u32 word;
    if (dir == _Dir::Read)
        word = count == 1 ? SD_CMD17 : SD_CMD18;
    else
        word = count == 1 ? SD_CMD24 : SD_CMD25;
    for (u32 attempt = 0; attempt < SDM_ATTEMPTS; attempt++) {
        u32 resp[4] = {0, 0, 0, 0};
        u32 ret = SDC_BusRequest(
            cardId, word, address, resp, SDM_BLOCK_BYTES, count * SDM_BLOCK_BYTES, buf);
        bool dataError;
        bool recoverFirst;
        switch (ret) {
        case SDM_OK:
        case SDM_ERR_RESP_CRC:
        case SDM_ERR_RESP:
            return _Finish(cardId, count, dir);
        case SDM_ERR_RESP_TIMEOUT:
            ret = _ResponseTimeoutHandle(cardId);
            if (ret != SDM_OK)
                return ret;
            continue;
        case SDM_ERR_DATA_CRC:
            // A card sending several blocks goes on sending after a bad one: it is stopped
            // before the next attempt, which it would otherwise refuse.
            dataError = true;
            recoverFirst = dir == _Dir::Write || count > 1;
            break;
        case SDM_ERR_START_BIT:
            dataError = dir == _Dir::Read;
            recoverFirst = false;
            break;
        case SDM_ERR_END_BIT:
            dataError = true;
            recoverFirst = true;
            break;
        case SDM_ERR_DATA_TIMEOUT:
            dataError = dir == _Dir::Read;
            recoverFirst = true;
            break;
        default:
            return ret;
        }
        if (!dataError)
            return ret;
        if (recoverFirst) {
            ret = _DataErrorHandle(cardId);
            if (ret != SDM_OK)
                return ret;
        }
        ret = _LowerClock(card);
        if (ret != SDM_OK)
            return ret;
    }
    return SDM_ERR_FAIL;
}

u32 _SDMMC_Read(u32 cardId, u32 address, u32 count, void* buf)
{
    return _Transfer(cardId, address, count, buf, _Dir::Read);
}

u32 _SDMMC_Write(u32 cardId, u32 address, u32 count, void* buf)
{
    return _Transfer(cardId, address, count, buf, _Dir::Write);
}
