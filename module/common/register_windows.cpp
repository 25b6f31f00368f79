// The register windows and the NAND pin routing (register_windows.h).
#include "common/register_windows.h"

void __iomem* CX41_GRF_REG_BASE;
void __iomem* CX41_NANDC_REG_BASE;
void __iomem* CX41_CRU_REG_BASE;
void __iomem* CX41_GPIO1_REG_BASE;
void __iomem* CX41_GPIO3_REG_BASE;

void Cx41MapRegWindows(void)
{
    CX41_GRF_REG_BASE = ioremap(CX41_GRF_PHYS, CX41_GRF_SIZE);
    CX41_NANDC_REG_BASE = ioremap(CX41_NANDC_PHYS, CX41_NANDC_SIZE);
    CX41_CRU_REG_BASE = ioremap(CX41_CRU_PHYS, CX41_CRU_SIZE);
    CX41_GPIO1_REG_BASE = ioremap(CX41_GPIO1_PHYS, CX41_GPIO1_SIZE);
    CX41_GPIO3_REG_BASE = ioremap(CX41_GPIO3_PHYS, CX41_GPIO3_SIZE);
}

void Cx41RouteNandPins(void)
{
    volatile u8 __iomem* grf = static_cast<volatile u8 __iomem*>(CX41_GRF_REG_BASE);
    u32 a = readl(grf + GRF_NAND_PINS_A);
    writel((a & ~GRF_NAND_PINS_A_MASK) | GRF_NAND_PINS_A_NAND, grf + GRF_NAND_PINS_A);
    u32 b = readl(grf + GRF_NAND_PINS_B);
    writel((b & ~GRF_NAND_PINS_B_MASK) | GRF_NAND_PINS_B_NAND, grf + GRF_NAND_PINS_B);
}
