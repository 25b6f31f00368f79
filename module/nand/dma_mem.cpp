// DMA-capable buffers of the NAND layer.
//
// The controller's DMA wants physically contiguous memory from the DMA zone; the layer takes it
// from the kernel's page allocator once at start-up (the ID page buffer, the copy buffers of the
// block replacement) and never gives it back, so nothing on the I/O path allocates.
#include "nand/dma_mem.h"

void* cx_dma_mem_alloc(u32 size)
{
    unsigned int order = 0;
    while (((u64)PAGE_SIZE << order) < size)
        order++;
    unsigned long addr = __get_free_pages(GFP_KERNEL | GFP_DMA, order);
    return (void*)addr;
}
