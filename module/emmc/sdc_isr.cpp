// The controller interrupt.
//
// The handler runs in interrupt context and touches only the status and mask registers and the
// event: command done, data transfer over and a start-bit error each signal the event once, so
// that the request path, which waits once per expected event, wakes for each. A start-bit error
// is masked until the request has stopped the card (it clears the bit and restores the mask); an
// SDIO interrupt is passed to the registered callback with the interrupt masked meanwhile. All
// other bits are left for the request, which clears the status at its end.
#include "emmc/emmc.h"
#include "emmc/sdc.h"
#include "emmc/sdc_io.h"
#include "emmc/sdoam.h"

static void _SDCISTHandle(u32 id)
{
    if (!SDC_IsDriven(id))
        return;
    SDCInfo& c = gSDCInfo[id];
    u32 status = SDC_ReadReg(id, SDMMC_MINTSTS);
    if (status & SDMMC_INT_SDIO) {
        SDC_WriteReg(id, SDMMC_INTMASK, SDC_ReadReg(id, SDMMC_INTMASK) & ~SDMMC_INT_SDIO);
        SDC_WriteReg(id, SDMMC_RINTSTS, SDMMC_INT_SDIO);
        if (c.sdioCallback != nullptr)
            c.sdioCallback(id);
        if (c.sdioIntEn == 1)
            SDC_WriteReg(id, SDMMC_INTMASK, SDC_ReadReg(id, SDMMC_INTMASK) | SDMMC_INT_SDIO);
    }
    if (status & SDMMC_INT_CMD_DONE) {
        SDOAM_SetEvent(c.event, 0);
        SDC_WriteReg(id, SDMMC_RINTSTS, SDMMC_INT_CMD_DONE);
    }
    if (status & SDMMC_INT_DTO) {
        SDOAM_SetEvent(c.event, 0);
        SDC_WriteReg(id, SDMMC_RINTSTS, SDMMC_INT_DTO);
    }
    if (status & SDMMC_INT_SBE) {
        SDOAM_SetEvent(c.event, 0);
        SDC_WriteReg(id, SDMMC_INTMASK, SDMMC_INTMASK_NO_SBE | (id == 0 ? SDMMC_INT_CD : 0u));
    }
    if (status & SDMMC_INT_CD) {
        SDC_ReadReg(id, SDMMC_CDETECT);
        SDC_WriteReg(id, SDMMC_RINTSTS, SDMMC_INT_CD);
    }
}

void _SDC0IST(void) { _SDCISTHandle(0); }
void _SDC1IST(void) { _SDCISTHandle(1); }
void _SDC2IST(void) { _SDCISTHandle(2); }
void EMMC_ISR(void) { _SDCISTHandle(2); }

irqreturn_t cx41_emmc_interrupt(int irq, void* devId)
{
    EMMC_ISR();
    return IRQ_HANDLED;
}

static bool gEmmcIrqHeld;

int cx41_emmc_int_reg(void)
{
    int ret = request_threaded_irq(EMMC_IRQ, cx41_emmc_interrupt, nullptr, 0, "emmc", nullptr);
    gEmmcIrqHeld = ret == 0;
    return ret;
}

void cx41_emmc_int_unreg(void)
{
    if (gEmmcIrqHeld)
        free_irq(EMMC_IRQ, nullptr);
    gEmmcIrqHeld = false;
}
