// The chip's register windows, mapped once by the storage start-up (NandInit) and never unmapped.
// Each holds the address of an I/O window as ioremap returned it.
#pragma once

#include "kapi.h"

extern void __iomem* CX41_GRF_REG_BASE;
extern void __iomem* CX41_NANDC_REG_BASE;
extern void __iomem* CX41_CRU_REG_BASE;
extern void __iomem* CX41_GPIO1_REG_BASE;
extern void __iomem* CX41_GPIO3_REG_BASE;

// Physical bases and lengths of the windows.
#define CX41_GRF_PHYS   0x20008000u
#define CX41_GRF_SIZE   0x4000u
#define CX41_NANDC_PHYS 0x10500000u
#define CX41_NANDC_SIZE 0x4000u
#define CX41_CRU_PHYS   0x20000000u
#define CX41_CRU_SIZE   0x1000u
#define CX41_GPIO1_PHYS 0x20080000u
#define CX41_GPIO1_SIZE 0x4000u
#define CX41_GPIO3_PHYS 0x20088000u
#define CX41_GPIO3_SIZE 0x4000u
