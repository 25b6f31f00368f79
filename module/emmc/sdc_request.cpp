// One command with its optional data phase, and the card busy wait.
//
// A request clears a FIFO left with data, refuses a command that must wait for a free data line
// while the card is busy, and sets up the data phase before the command goes out: short writes
// (up to 32 words) are put into the FIFO by the processor at once, short reads (up to 16 words)
// stay in the FIFO until the transfer is over and are drained then; longer transfers go through
// the platform DMA service. Two controller events are awaited, command done and (for data
// commands) data transfer over; the interrupt handler signals each. The status bits then decide
// the result: a response time-out cleans up the DMA and FIFO, a start-bit error on read data
// stops the card with CMD12, and response CRC and response error flags count only above 400 kHz,
// since during identification they are expected.
//
// Left open by the design and chosen here: a DMA transfer that cannot be queued fails the request
// with SDM_ERR_CONTROLLER before the command goes out (the command would otherwise move no data);
// a wait for a controller event that never comes gives up after SDOAM_EVENT_TIMEOUT_MS, cleans up
// the DMA, the FIFO and the status, and returns SDM_ERR_CONTROLLER.
#include "cx41_dma.h"
#include "emmc/emmc.h"
#include "emmc/sdc.h"
#include "emmc/sdc_io.h"
#include "emmc/sdoam.h"
#include "emmc/sdpam.h"
#include "nand/nand_api.h"
#include "nand/nand_hooks.h"

#define SDC_FIFO_RESET_POLLS      100000u
#define SDC_STOP_FIFO_RESET_POLLS 1000u
#define SDC_CMD_TAKEN_POLLS       10000u
#define SDC_STOP_TAKEN_POLLS      1000u
#define SDC_DMA_OFF_POLLS         1000u
#define SDC_BUSY_READS            2500001u
#define SDC_PIO_WRITE_WORDS       32u
#define SDC_PIO_READ_WORDS        16u
#define SDC_IDENT_FREQ_KHZ        400u
#define SDC_READ_ERRORS           (SDMMC_INT_DCRC | SDMMC_INT_DRTO | SDMMC_INT_SBE | SDMMC_INT_EBE)
#define MMC_BUS_TEST_READ         14u

static bool _FifoEmpty(u32 id)
{
    return (SDC_ReadReg(id, SDMMC_STATUS) & SDMMC_STATUS_FIFO_EMPTY) != 0;
}

static bool _DmaEnabled(u32 id) { return (SDC_ReadReg(id, SDMMC_CTRL) & SDMMC_CTRL_DMA_EN) != 0; }

static u32 _ResetFifo(u32 id, u32 polls)
{
    SDC_WriteReg(id, SDMMC_CTRL, SDC_ReadReg(id, SDMMC_CTRL) | SDMMC_CTRL_FIFO_RESET);
    return SDC_PollClear(id, SDMMC_CTRL, SDMMC_CTRL_FIFO_RESET, polls) ? SDM_OK
                                                                       : SDM_ERR_CONTROLLER;
}

// Stops a DMA transfer in flight (if DMA is enabled) and takes DMA off in the controller.
static void _StopDma(u32 id, u32 isWrite)
{
    if (!_DmaEnabled(id))
        return;
    SDPAM_DMAStop(id, isWrite);
    SDC_WriteReg(id, SDMMC_CTRL, SDC_ReadReg(id, SDMMC_CTRL) & ~SDMMC_CTRL_DMA_EN);
}

// Leaves the controller as a finished request does after a request gave up in the middle: DMA
// stopped and off, FIFO reset, status cleared, the normal mask back, no event counts left over.
static u32 _AbandonRequest(u32 id, u32 isWrite)
{
    if (_DmaEnabled(id))
        SDPAM_DMAStop(id, isWrite);
    SDC_WriteReg(
        id, SDMMC_CTRL, (SDC_ReadReg(id, SDMMC_CTRL) & ~SDMMC_CTRL_DMA_EN) | SDMMC_CTRL_FIFO_RESET);
    SDC_PollClear(id, SDMMC_CTRL, SDMMC_CTRL_FIFO_RESET, SDC_DMA_OFF_POLLS);
    SDC_WriteReg(id, SDMMC_RINTSTS, SDMMC_INT_ALL);
    SDC_WriteReg(id, SDMMC_INTMASK, SDMMC_INTMASK_NORMAL | (id == 0 ? SDMMC_INT_CD : 0u));
    SDOAM_ClearEvents();
    return SDM_ERR_CONTROLLER;
}

// Stores the low `n` bytes of `word` at `dst`, lowest byte first.
static void _StoreBytes(u8* dst, u32 word, u32 n)
{
    for (u32 i = 0; i < n; i++)
        dst[i] = static_cast<u8>(word >> (8u * i));
}

// Drains what a read left in the FIFO: all words of a short read, and the last partial word of a
// length that is not a multiple of 4.
static u32 _ReadRemainData(u32 id, u32 byteCount, void* buf)
{
    u8* out = static_cast<u8*>(buf);
    if (_FifoEmpty(id))
        return SDM_OK;
    u32 words = (byteCount + 3u) / 4u;
    if (words <= SDC_PIO_READ_WORDS) {
        for (u32 i = 0; i < byteCount / 4u && !_FifoEmpty(id); i++)
            _StoreBytes(out + 4u * i, SDC_ReadReg(id, SDMMC_DATA), 4);
    }
    if (byteCount % 4u != 0) {
        if (_FifoEmpty(id))
            return SDM_ERR_CONTROLLER;
        _StoreBytes(out + (byteCount & ~3u), SDC_ReadReg(id, SDMMC_DATA), byteCount % 4u);
    }
    return SDM_OK;
}

u32 SDC_WaitCardBusy(u32 id)
{
    if (!SDC_IsDriven(id))
        return SDM_ERR_PARAM;
    for (u32 i = 0; i < SDC_BUSY_READS; i++) {
        if ((SDC_ReadReg(id, SDMMC_STATUS) & SDMMC_STATUS_DATA_BUSY) == 0)
            return SDM_OK;
        if (FlashWaitBusyScheduleEn == 1)
            cxNand_cond_resched();
        SDOAM_Delay(1);
    }
    return SDM_ERR_BUSY;
}

// Sets up the data phase: FIFO filled for a short write, DMA queued and started for a long
// transfer. Returns SDM_ERR_CONTROLLER when the DMA transfer could not be queued.
static u32 _PrepareData(u32 id, bool isWrite, u32 byteCount, void* buf)
{
    SDCInfo& c = gSDCInfo[id];
    u32 words = (byteCount + 3u) / 4u;
    u32 queued;
    if (isWrite) {
        if (words <= SDC_PIO_WRITE_WORDS) {
            const u8* in = static_cast<const u8*>(buf);
            for (u32 i = 0; i < words; i++) {
                u32 word = 0;
                for (u32 b = 0; b < 4 && 4u * i + b < byteCount; b++)
                    word |= static_cast<u32>(in[4u * i + b]) << (8u * b);
                SDC_WriteReg(id, SDMMC_DATA, word);
            }
            return SDM_OK;
        }
        c.dmaDoneWords = 0;
        c.dmaBuf = buf;
        c.dmaWords = words;
        queued = SDPAM_DMAStart(id, nullptr, buf, words, 1, _SDC2DMACallback);
    } else {
        if (words <= SDC_PIO_READ_WORDS)
            return SDM_OK;
        c.dmaDoneWords = 0;
        c.dmaBuf = buf;
        c.dmaWords = byteCount / 4u;
        queued = SDPAM_DMAStart(id, buf, nullptr, c.dmaWords, 0, _SDC2DMACallback);
    }
    if (queued == 0) {
        SDPAM_DMAStop(id, isWrite ? 1u : 0u);
        return SDM_ERR_CONTROLLER;
    }
    SDC_WriteReg(id, SDMMC_CTRL, SDC_ReadReg(id, SDMMC_CTRL) | SDMMC_CTRL_DMA_EN);
    cx41_dma_ctrl(eMMC_host->dmaChannel, CX41_DMAOP_START);
    return SDM_OK;
}

// After a start-bit error on read data: stops the card with CMD12, waits for its command done and
// the end of the aborted transfer, and unmasks the start-bit interrupt again.
static u32 _StopAfterStartBitError(u32 id)
{
    SDC_WriteReg(id, SDMMC_CMD, SDMMC_STOP_WORD);
    if (!SDC_PollClear(id, SDMMC_CMD, CMD_START, SDC_STOP_TAKEN_POLLS))
        return SDM_ERR_CONTROLLER;
    if (SDOAM_GetEvent(gSDCInfo[id].event, 0) == 0 || SDOAM_GetEvent(gSDCInfo[id].event, 0) == 0)
        return _AbandonRequest(id, 0);
    SDC_WriteReg(id, SDMMC_RINTSTS, SDMMC_INT_SBE);
    SDC_WriteReg(id, SDMMC_INTMASK, SDMMC_INTMASK_NORMAL | (id == 0 ? SDMMC_INT_CD : 0u));
    return SDM_ERR_START_BIT;
}

// Decides the data phase of a read from the status bits (DMA already stopped).
static u32 _FinishRead(u32 id, u32 cmdWord, u32 status, u32 byteCount, void* buf)
{
    if ((status & SDC_READ_ERRORS) == 0)
        return _ReadRemainData(id, byteCount, buf);
    if (status & SDMMC_INT_SBE)
        return _StopAfterStartBitError(id);
    if (status & SDMMC_INT_EBE)
        return (cmdWord & CMD_INDEX) == MMC_BUS_TEST_READ ? _ReadRemainData(id, byteCount, buf)
                                                          : SDM_ERR_END_BIT;
    if (status & SDMMC_INT_DRTO)
        return SDM_ERR_DATA_TIMEOUT;
    return SDM_ERR_DATA_CRC;
}

// Decides the data phase of a block write from the status bits, then waits out the card's busy.
static u32 _FinishWrite(u32 id, u32 status)
{
    _StopDma(id, 1);
    if (status & SDMMC_INT_DCRC)
        return SDM_ERR_DATA_CRC;
    if (status & SDMMC_INT_EBE)
        return SDM_ERR_END_BIT;
    return SDC_WaitCardBusy(id);
}

u32 SDC_BusRequest(u32 id, u32 cmdWord, u32 arg, u32* resp, u32 blockSize, u32 byteCount, void* buf)
{
    if (!SDC_IsDriven(id))
        return SDM_ERR_PARAM;
    SDCInfo& c = gSDCInfo[id];
    const bool isData = (cmdWord & CMD_DATA) != 0;
    const bool isWrite = isData && (cmdWord & CMD_WRITE) != 0 && (cmdWord & CMD_STREAM) == 0;
    const u32 dir = isWrite ? 1u : 0u;

    if ((cmdWord & CMD_STOP) == 0 && !_FifoEmpty(id)
        && _ResetFifo(id, SDC_FIFO_RESET_POLLS) != SDM_OK)
        return SDM_ERR_CONTROLLER;
    if ((cmdWord & CMD_WAIT_PRV) != 0
        && (SDC_ReadReg(id, SDMMC_STATUS) & SDMMC_STATUS_DATA_BUSY) != 0)
        return SDM_ERR_BUSY;
    if (SDC_ReadReg(id, SDMMC_CMD) & CMD_START)
        return SDM_ERR_CONTROLLER;
    if (isData) {
        if (byteCount == 0)
            return SDM_ERR_PARAM;
        u32 ret = _PrepareData(id, isWrite, byteCount, buf);
        if (ret != SDM_OK)
            return ret;
        SDC_WriteReg(id, SDMMC_BLKSIZ, blockSize);
        SDC_WriteReg(id, SDMMC_BYTCNT, byteCount);
    }

    SDC_WriteReg(id, SDMMC_CMDARG, arg);
    SDC_WriteReg(id, SDMMC_CMD, (cmdWord & ~CMD_WAIT_BUSY) | CMD_START);
    if (!SDC_PollClear(id, SDMMC_CMD, CMD_START, SDC_CMD_TAKEN_POLLS))
        return _AbandonRequest(id, dir);
    if (SDOAM_GetEvent(c.event, 0) == 0)
        return _AbandonRequest(id, dir);
    if ((cmdWord & CMD_STOP) != 0 && !_FifoEmpty(id)
        && _ResetFifo(id, SDC_STOP_FIFO_RESET_POLLS) != SDM_OK)
        return SDM_ERR_CONTROLLER;

    if (SDC_ReadReg(id, SDMMC_RINTSTS) & SDMMC_INT_RTO) {
        SDC_WriteReg(id, SDMMC_RINTSTS, SDMMC_INT_ALL);
        if (_DmaEnabled(id)) {
            SDPAM_DMAStop(id, dir);
            SDC_WriteReg(id, SDMMC_CTRL,
                (SDC_ReadReg(id, SDMMC_CTRL) & ~SDMMC_CTRL_DMA_EN) | SDMMC_CTRL_FIFO_RESET);
            if (!SDC_PollClear(id, SDMMC_CTRL, SDMMC_CTRL_FIFO_RESET, SDC_DMA_OFF_POLLS))
                return SDM_ERR_CONTROLLER;
        }
        return SDM_ERR_RESP_TIMEOUT;
    }

    u32 result = SDM_OK;
    if (isData) {
        if (SDOAM_GetEvent(c.event, 0) == 0)
            return _AbandonRequest(id, dir);
        u32 status = SDC_ReadReg(id, SDMMC_RINTSTS);
        if (isWrite) {
            result = _FinishWrite(id, status);
        } else {
            _StopDma(id, 0);
            result = _FinishRead(id, cmdWord, status, byteCount, buf);
        }
    }

    u32 kept = SDC_ReadReg(id, SDMMC_RINTSTS);
    SDC_WriteReg(id, SDMMC_RINTSTS, SDMMC_INT_ALL);
    if (result != SDM_OK)
        return result;
    if (cmdWord & CMD_WAIT_BUSY) {
        result = SDC_WaitCardBusy(id);
        if (result != SDM_OK)
            return result;
    }
    if (resp != nullptr && (cmdWord & CMD_RSP) != 0) {
        resp[0] = SDC_ReadReg(id, SDMMC_RESP0);
        if (cmdWord & CMD_LONG_RSP) {
            resp[1] = SDC_ReadReg(id, SDMMC_RESP1);
            resp[2] = SDC_ReadReg(id, SDMMC_RESP2);
            resp[3] = SDC_ReadReg(id, SDMMC_RESP3);
        }
    }
    if (c.cardFreqKHz <= SDC_IDENT_FREQ_KHZ)
        return SDM_OK;
    if (kept & SDMMC_INT_RCRC)
        return SDM_ERR_RESP_CRC;
    if (kept & SDMMC_INT_RE)
        return SDM_ERR_RESP;
    return SDM_OK;
}
