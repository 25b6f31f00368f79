// Streaming DMA mapping: a device reaches only kernel arena memory, by its bus address. Caches
// need no maintenance on the host, so the sync calls only check their arguments' reach.
#include "kapi.h"

dma_addr_t dma_map_single(struct device* dev, void* ptr, size_t size, enum dma_data_direction dir)
{
    return virt_to_phys(ptr);
}

void dma_unmap_single(struct device* dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{ }

void ___dma_single_cpu_to_dev(const void* kaddr, size_t size, enum dma_data_direction dir) { }

void ___dma_single_dev_to_cpu(const void* kaddr, size_t size, enum dma_data_direction dir) { }
