// Controller slots, reset, card clock and bus width.
//
// The card clock is the controller's source clock (EmmcBus_hz, 48 MHz on this board) divided by
// 2 x SDMMC_CLKDIV, or passed through when the divider register is 0. A new divider or enable
// reaches the card clock logic only with the clock-update word (CMD_START + CMD_UPD_CLK +
// CMD_WAIT_PRV), which the controller takes like a command: its start bit clears once loaded.
// A frequency change therefore switches the clock off, loads the divider, and switches the
// clock on again, each step waiting for the hand-over; a divider the register cannot hold
// leaves the clock off.
#include "emmc/emmc.h"
#include "emmc/sdc.h"
#include "emmc/sdc_io.h"
#include "emmc/sdoam.h"
#include "emmc/sdpam.h"

SDCInfo gSDCInfo[SDC_SLOTS];
eMMCHostInfo eMMInfo;
eMMCHostInfo* eMMC_host;

#define SDC_RESET_POLLS     1000u
#define SDC_HANDOVER_POLLS  1000u
#define SDC_MAX_DIVIDER     510u
#define SDC_PRE_DIVIDER_KHZ 48000u
#define SDC_PRE_DIVIDER_MAX 63u
#define SDC_DEBOUNCE_MS     25u
#define SDC_DEBOUNCE_MASK   0xFFFFFFu

bool SDC_PollClear(u32 id, u32 offset, u32 mask, u32 polls)
{
    for (u32 i = 0; i < polls; i++) {
        if ((SDC_ReadReg(id, offset) & mask) == 0)
            return true;
        SDOAM_Delay(1);
    }
    return (SDC_ReadReg(id, offset) & mask) == 0;
}

bool SDC_IsDriven(u32 id) { return id < SDC_SLOTS && gSDCInfo[id].regMapped != 0; }

u32 SDC_Init(void)
{
    static const char* const kEventNames[SDC_SLOTS] = {"SDC0", "SDC1", "SDC2"};
    static const u32 kWidthCap[SDC_SLOTS] = {SDC_WIDTH_4BIT, SDC_WIDTH_4BIT, SDC_WIDTH_8BIT};
    for (u32 id = 0; id < SDC_SLOTS; id++) {
        SDCInfo& c = gSDCInfo[id];
        c = SDCInfo{};
        c.busWidthCap = kWidthCap[id];
        c.event = SDOAM_CreateEvent(kEventNames[id]);
    }
    gSDCInfo[0].regBase = reinterpret_cast<void __iomem*>(static_cast<uintptr_t>(SDC0_REG_PHYS));
    gSDCInfo[1].regBase = reinterpret_cast<void __iomem*>(static_cast<uintptr_t>(SDC1_REG_PHYS));
    gSDCInfo[2].regBase = eMMInfo.regs;
    gSDCInfo[2].regMapped = eMMInfo.regs != nullptr ? 1 : 0;
    SDPAM_IOMUX_SetSDPort(2, SDC_WIDTH_1BIT);
    return SDC_ResetController(2);
}

u32 SDC_ResetController(u32 id)
{
    if (!SDC_IsDriven(id))
        return SDM_ERR_PARAM;
    SDOAM_Delay(10);
    SDPAM_SDCReset(id);
    SDC_WriteReg(id, SDMMC_CTRL, SDMMC_CTRL_RESET | SDMMC_CTRL_FIFO_RESET);
    if (!SDC_PollClear(id, SDMMC_CTRL, SDMMC_CTRL_RESET | SDMMC_CTRL_FIFO_RESET, SDC_RESET_POLLS))
        return SDM_ERR_CONTROLLER;
    SDC_WriteReg(id, SDMMC_FIFOTH, SDMMC_FIFOTH_VALUE);
    SDC_WriteReg(id, SDMMC_CTYPE, SDMMC_CTYPE_1BIT);
    SDC_WriteReg(id, SDMMC_CLKSRC, 0);
    SDC_WriteReg(id, SDMMC_DEBNCE, (EmmcBus_hz / 1000u * SDC_DEBOUNCE_MS) & SDC_DEBOUNCE_MASK);
    SDC_WriteReg(id, SDMMC_RINTSTS, SDMMC_INT_ALL);
    SDC_WriteReg(id, SDMMC_INTMASK, SDMMC_INTMASK_NORMAL | (id == 0 ? SDMMC_INT_CD : 0u));
    SDC_WriteReg(id, SDMMC_CTRL, SDMMC_CTRL_INT_EN);
    return SDM_OK;
}

// Waits for the controller to take the previous command word. SDM_ERR_CONTROLLER on time-out.
static u32 _WaitCmdTaken(u32 id)
{
    return SDC_PollClear(id, SDMMC_CMD, CMD_START, SDC_HANDOVER_POLLS) ? SDM_OK
                                                                       : SDM_ERR_CONTROLLER;
}

// Loads the clock registers into the card clock logic.
static u32 _UpdateClock(u32 id)
{
    SDC_WriteReg(id, SDMMC_CMD, SDMMC_CLK_UPDATE_WORD);
    return _WaitCmdTaken(id);
}

// The clock on/off step of SDC_ControlClock and of the frequency change.
static u32 _SwitchClock(u32 id, u32 enable)
{
    u32 ret = _WaitCmdTaken(id);
    if (ret != SDM_OK)
        return ret;
    u32 value = enable != 0 ? SDMMC_CLKENA_ON : 0u;
    if (emmc_clk_power_save == 1)
        value |= SDMMC_CLKENA_LOW_POWER;
    SDC_WriteReg(id, SDMMC_CLKENA, value);
    return _UpdateClock(id);
}

u32 SDC_ControlClock(u32 id, u32 enable)
{
    if (!SDC_IsDriven(id))
        return SDM_ERR_PARAM;
    u32 ret = _SwitchClock(id, enable);
    if (enable == 0)
        gSDCInfo[id].cardFreqKHz = 0;
    return ret;
}

u32 SDC_UpdateCardFreq(u32 id, u32 freqKHz)
{
    if (!SDC_IsDriven(id) || freqKHz == 0)
        return SDM_ERR_PARAM;
    u32 ret = _SwitchClock(id, 0);
    if (ret != SDM_OK)
        return ret;
    u32 src = SDPAM_GetAHBFreq();
    u32 pre = (src + SDC_PRE_DIVIDER_KHZ - 1) / SDC_PRE_DIVIDER_KHZ;
    if (pre > SDC_PRE_DIVIDER_MAX)
        pre = SDC_PRE_DIVIDER_MAX;
    if (pre == 0)
        pre = 1;
    SDPAM_SetMmcClkDiv(id, pre);
    u32 base = src / pre;
    u32 div = (base + freqKHz - 1) / freqKHz;
    if (div != 1 && (div & 1u) != 0)
        div++;
    if (div > SDC_MAX_DIVIDER)
        return SDM_ERR_CONTROLLER;
    ret = _WaitCmdTaken(id);
    if (ret != SDM_OK)
        return ret;
    SDC_WriteReg(id, SDMMC_CLKDIV, div <= 1 ? 0u : div / 2u);
    ret = _UpdateClock(id);
    if (ret != SDM_OK)
        return ret;
    ret = _SwitchClock(id, 1);
    if (ret == SDM_OK)
        gSDCInfo[id].cardFreqKHz = freqKHz;
    return ret;
}

u32 SDC_SetHostBusWidth(u32 id, u32 widthCode)
{
    static const u32 kCtype[] = {0, SDMMC_CTYPE_1BIT, SDMMC_CTYPE_4BIT, SDMMC_CTYPE_8BIT};
    if (!SDC_IsDriven(id) || widthCode < SDC_WIDTH_1BIT || widthCode > SDC_WIDTH_8BIT)
        return SDM_ERR_PARAM;
    SDPAM_IOMUX_SetSDPort(id, widthCode);
    SDC_WriteReg(id, SDMMC_CTYPE, kCtype[widthCode]);
    return SDM_OK;
}

u32 SDC_GetHostBusWidth(u32 id, u32* out)
{
    if (id >= SDC_SLOTS)
        return SDM_ERR_PARAM;
    *out = gSDCInfo[id].busWidthCap;
    return SDM_OK;
}

u32 SDC_EnableSdioInt(u32 id, SDCSdioCallback callback)
{
    if (!SDC_IsDriven(id))
        return SDM_ERR_PARAM;
    gSDCInfo[id].sdioCallback = callback;
    gSDCInfo[id].sdioIntEn = 1;
    SDC_WriteReg(id, SDMMC_INTMASK, SDC_ReadReg(id, SDMMC_INTMASK) | SDMMC_INT_SDIO);
    return SDM_OK;
}

u32 SDC_DisableSdioInt(u32 id)
{
    if (!SDC_IsDriven(id))
        return SDM_ERR_PARAM;
    gSDCInfo[id].sdioIntEn = 0;
    gSDCInfo[id].sdioCallback = nullptr;
    SDC_WriteReg(id, SDMMC_INTMASK, SDC_ReadReg(id, SDMMC_INTMASK) & ~SDMMC_INT_SDIO);
    return SDM_OK;
}

u32 SDC_IsCardIdValid(u32 id) { return id < SDC_SLOTS ? 1u : 0u; }
u32 SDC_IsCardPresence(void) { return 1; }
u32 SDC_IsCardWriteProtected(void) { return 0; }
u32 SDC_ControlPower(void) { return 0; }

u32 eMMC_Switch_ToMaskRom(void)
{
    if (!SDC_IsDriven(2))
        return 0;
    SDC_WriteReg(2, SDMMC_CTYPE, SDMMC_CTYPE_1BIT);
    SDC_WriteReg(2, SDMMC_BLKSIZ, SDM_BLOCK_BYTES);
    SDC_WriteReg(2, SDMMC_BYTCNT, SDM_BLOCK_BYTES);
    SDC_WriteReg(2, SDMMC_INTMASK, 0);
    return 0;
}
