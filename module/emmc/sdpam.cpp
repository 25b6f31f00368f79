// Platform adaptation: pins, card power, controller resets and the eMMC mode bits.
//
// The eMMC controller shares its pins with GPIO bank 3 and takes its power from GPIO bank 1
// line 5 (active low). The pin routines select the pin functions for a bus width in the general
// register file; every write is a read-modify-write that leaves the bits of other pins alone. A
// power cycle drives the bus lines low while the card is off, so that the card is not powered
// through its inputs, and waits 500 ms before power returns.
#include "emmc/sdpam.h"

#include "common/register_windows.h"
#include "emmc/emmc.h"
#include "emmc/sdoam.h"

static u32 _Reg(void __iomem* base, u32 offset)
{
    return readl(static_cast<u8 __iomem*>(base) + offset);
}

static void _SetReg(void __iomem* base, u32 offset, u32 value)
{
    writel(value, static_cast<u8 __iomem*>(base) + offset);
}

// Rewrites GRF word `offset` as (w & keep) | set.
static void _GrfUpdate(u32 offset, u32 keep, u32 set)
{
    _SetReg(CX41_GRF_REG_BASE, offset, (_Reg(CX41_GRF_REG_BASE, offset) & keep) | set);
}

void SDPAM_FlushCache(void* p, u32 size) { }
void SDPAM_CleanCache(void* p, u32 size) { }
u32 SDPAM_GetAHBFreq(void) { return EmmcBus_hz / 1000u; }
u32 GetMmcCLK(void) { return EmmcBus_hz / 1000u; }
void SDPAM_SDCClkEnable(u32 id, u32 enable) { }
void SDPAM_SetMmcClkDiv(u32 id, u32 div) { }
u32 SCUSelSDClk(u32 id, u32 source) { return 0; }
void SDPAM_INTCRegISR(u32 id, void (*isr)(void)) { }
void SDPAM_INTCEnableIRQ(u32 id) { }
u32 SDPAM_IOMUX_PwrEnGPIO(u32 id) { return 1; }
u32 SDPAM_IOMUX_DetGPIO(u32 id) { return 1; }
u32 SDPAM_IsCardPresence(u32 id) { return 1; }
void SDPAM_ControlPower(u32 id, u32 on) { }

// SD controller 0: 1/4/8-bit pins in the top half of word 0x54, the low nibble of word 0x58
// back to GPIO, and for 8 bits the top nibble of word 0x58.
void IOMUXSetSDMMC0(u32 mode)
{
    static const u32 kTop[] = {0x00150000u, 0x05550000u, 0x55550000u, 0u};
    if (mode > SDMMC_IOMUX_GPIO)
        return;
    _GrfUpdate(GRF_SDMMC0_IOMUX0, 0xFFFFu, kTop[mode]);
    _GrfUpdate(GRF_SDMMC0_IOMUX1, ~0xFu, mode == SDMMC_IOMUX_8BIT ? 0x50000000u : 0u);
}

// SD controller 1: its 1-bit pins sit in word 0x54, its 4-bit pins in word 0x60; no 8-bit wiring.
void IOMUXSetSDMMC1(u32 mode)
{
    if (mode == SDMMC_IOMUX_1BIT)
        _GrfUpdate(GRF_SDMMC0_IOMUX0, ~0xFFF0u, 0x4050u);
    else if (mode == SDMMC_IOMUX_4BIT)
        _GrfUpdate(GRF_SDMMC2_IOMUX0, ~0x0FFF0000u, 0x05550000u);
    else if (mode == SDMMC_IOMUX_8BIT || mode == SDMMC_IOMUX_GPIO)
        _GrfUpdate(GRF_SDMMC2_IOMUX0, ~0x0FFF0000u, 0u);
}

// The eMMC controller: words 0x60 and 0x64.
void IOMUXSetSDMMC2(u32 mode)
{
    switch (mode) {
    case SDMMC_IOMUX_1BIT:
        _GrfUpdate(GRF_SDMMC2_IOMUX0, 0xFFFFu, 0x00150000u);
        _GrfUpdate(GRF_SDMMC2_IOMUX1, ~0xFu, 0u);
        break;
    case SDMMC_IOMUX_4BIT:
        _GrfUpdate(GRF_SDMMC2_IOMUX0, ~0x0FFF0000u, 0x05550000u);
        _GrfUpdate(GRF_SDMMC2_IOMUX1, ~0xFu, 0u);
        break;
    case SDMMC_IOMUX_8BIT:
        _GrfUpdate(GRF_SDMMC2_IOMUX0, 0xFFFFu, 0x55550000u);
        _GrfUpdate(GRF_SDMMC2_IOMUX1, ~0xFu, 5u);
        break;
    case SDMMC_IOMUX_GPIO:
        _GrfUpdate(GRF_SDMMC2_IOMUX0, 0xFFFFu, 0u);
        _GrfUpdate(GRF_SDMMC2_IOMUX1, ~0xFu, 0u);
        break;
    default:
        break;
    }
}

u32 SDPAM_IOMUX_SetSDPort(u32 id, u32 widthCode)
{
    if (widthCode < 1 || widthCode > 3)
        return 0;
    if (id == 1 && widthCode == 3)
        return 0;
    u32 mode = widthCode - 1;
    if (id == 0)
        IOMUXSetSDMMC0(mode);
    else if (id == 1)
        IOMUXSetSDMMC1(mode);
    else
        IOMUXSetSDMMC2(mode);
    return 1;
}

void SDPAM_SDCReset(u32 id)
{
    u32 bit = 1u << (CRU_SDC0_RST_BIT + id);
    _SetReg(CX41_CRU_REG_BASE, CRU_SDC_SOFTRST, _Reg(CX41_CRU_REG_BASE, CRU_SDC_SOFTRST) | bit);
    SDOAM_Delay(100);
    _SetReg(CX41_CRU_REG_BASE, CRU_SDC_SOFTRST, _Reg(CX41_CRU_REG_BASE, CRU_SDC_SOFTRST) & ~bit);
}

void SCURstModule(u32 bit)
{
    u32 offset = CRU_SOFTRST_BASE + 4u * (bit / 32u);
    _SetReg(CX41_CRU_REG_BASE, offset, _Reg(CX41_CRU_REG_BASE, offset) | (1u << (bit % 32u)));
}

void SCUUnrstModule(u32 bit)
{
    u32 offset = CRU_SOFTRST_BASE + 4u * (bit / 32u);
    _SetReg(CX41_CRU_REG_BASE, offset, _Reg(CX41_CRU_REG_BASE, offset) & ~(1u << (bit % 32u)));
}

u32 eMMC_changemode(u32 on)
{
    _GrfUpdate(GRF_EMMC_MODE, ~0x300u, on != 0 ? 0x300u : 0u);
    return on;
}

// Drives GPIO lines `lines` of a bank to `high` as outputs.
static void _GpioDrive(void __iomem* bank, u32 lines, bool high)
{
    u32 level = _Reg(bank, GPIO_LEVEL);
    _SetReg(bank, GPIO_LEVEL, high ? (level | lines) : (level & ~lines));
    _SetReg(bank, GPIO_DIRECTION, _Reg(bank, GPIO_DIRECTION) | lines);
}

void EMMC_PowerON(u32 cycle)
{
    _GrfUpdate(GRF_GPIO1_IOMUX, ~0xC00u, 0u);
    _GpioDrive(CX41_GPIO1_REG_BASE, EMMC_POWER_LINE, false);
    if (cycle == 1) {
        _GpioDrive(CX41_GPIO1_REG_BASE, EMMC_POWER_LINE, true);
        IOMUXSetSDMMC2(SDMMC_IOMUX_GPIO);
        _GpioDrive(CX41_GPIO3_REG_BASE, EMMC_BUS_LINES, false);
        DRVDelayMs(EMMC_POWER_CYCLE_MS);
    }
    _GpioDrive(CX41_GPIO1_REG_BASE, EMMC_POWER_LINE, false);
}
