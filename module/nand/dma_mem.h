// DMA-capable buffers of the NAND layer (dma_mem.cpp).
#pragma once

#include "kapi.h"

// Physically contiguous, DMA-capable kernel memory of at least `size` bytes (whole 4 KiB pages,
// a power of two of them), or null. Never freed. Caller: start-up code.
void* cx_dma_mem_alloc(u32 size);
