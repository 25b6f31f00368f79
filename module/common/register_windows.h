// The chip's register windows and the routing of the NAND pins: the one place that names their
// physical bases, lengths, offsets and values.
//
// The storage start-up (NandInit) maps every window once and never unmaps it; each global holds
// the address of an I/O window as ioremap returned it (none while it is not mapped, or when no
// device answers at its base). The board, the tests and the benches map the windows and route the
// pins through the same two functions as the start-ups do.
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

// NAND pin routing in the general register file: bits 31..20 of the first word select the NAND
// controller's data and chip-select pins (0x555), bits 1..0 of the second its control pins (01);
// every other bit is kept.
#define GRF_NAND_PINS_A      0x4Cu
#define GRF_NAND_PINS_A_MASK 0xFFF00000u
#define GRF_NAND_PINS_A_NAND 0x55500000u
#define GRF_NAND_PINS_B      0x50u
#define GRF_NAND_PINS_B_MASK 0x3u
#define GRF_NAND_PINS_B_NAND 0x1u

// Maps the five windows in the start-up's order: GRF, NANDC, CRU, GPIO1, GPIO3.
void Cx41MapRegWindows(void);

// Routes the NAND pins (GRF_NAND_PINS_*). The general register file must be mapped.
void Cx41RouteNandPins(void);
