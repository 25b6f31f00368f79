// DMA glue of the request path: one transfer between a memory buffer and the eMMC controller's
// FIFO through the platform DMA service.
//
// The eMMC start-up requests channel 10 once and sets its 4-byte unit and buffer-done callback;
// each transfer then maps the buffer for the device (the kernel's streaming DMA call, which keeps
// the caches coherent), names the direction and the FIFO's bus address, and queues the buffer by
// its bus address (kernel virtual minus 0x60000000). The request path enables DMA in the
// controller and starts the channel; at the end of the data phase SDPAM_DMAStop hands the buffer
// back to the processor and stops the channel. All DMA work uses the eMMC host record.
#include "cx41_dma.h"
#include "emmc/sdc.h"
#include "emmc/sdpam.h"

#define KERNEL_VIRT_TO_BUS 0x60000000u

static enum dma_data_direction _Direction(u32 isWrite)
{
    return isWrite != 0 ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
}

u32 SDPAM_DMAStart(u32 id, void* dst, void* src, u32 words, u32 isWrite, SDPAMDmaCallback done)
{
    void* buffer = isWrite != 0 ? src : dst;
    u32 len = words * 4u;
    ___dma_single_cpu_to_dev(buffer, len, _Direction(isWrite));
    eMMC_host->dmaBusAddr = virt_addr32(buffer) - KERNEL_VIRT_TO_BUS;
    if (eMMC_host->dmaBusAddr == 0) {
        printk("%s..%d   run dma_map_single fail!!!!\n", __func__, __LINE__);
        panic("kernel BUG at drivers/mtd/cxnand/EMMC/hw_SDPlatAdapt.c:%d!", __LINE__);
    }
    eMMC_host->dmaLen = len;
    cx41_dma_devconfig(eMMC_host->dmaChannel, isWrite != 0 ? CX41_DMASRC_MEM : CX41_DMASRC_HW,
        eMMC_host->fifoBusAddr);
    return cx41_dma_enqueue(
               eMMC_host->dmaChannel, eMMC_host, eMMC_host->dmaBusAddr, static_cast<int>(len))
            >= 0
        ? 1u
        : 0u;
}

u32 SDPAM_DMAStop(u32 id, u32 isWrite)
{
    ___dma_single_dev_to_cpu(
        phys_to_virt(eMMC_host->dmaBusAddr), eMMC_host->dmaLen, _Direction(isWrite));
    return cx41_dma_ctrl(eMMC_host->dmaChannel, CX41_DMAOP_STOP) >= 0 ? 1u : 0u;
}

static void _CopyDoneWords(u32 id) { gSDCInfo[id].dmaDoneWords = gSDCInfo[id].dmaWords; }

void cx41_eMMC_dma_complete(void* bufId, int size) { _CopyDoneWords(2); }
void _SDC0DMACallback(u32 id) { _CopyDoneWords(0); }
void _SDC1DMACallback(u32 id) { _CopyDoneWords(1); }
void _SDC2DMACallback(u32 id) { _CopyDoneWords(2); }
void eMMCcallback(u32 id) { _CopyDoneWords(2); }
