/*
 * Defines the shared window pointers, null from static initialisation until mapped.
 */
#include "common/register_windows.h"

void __iomem* CX41_GRF_REG_BASE;
void __iomem* CX41_NANDC_REG_BASE;
void __iomem* CX41_CRU_REG_BASE;
void __iomem* CX41_GPIO1_REG_BASE;
void __iomem* CX41_GPIO3_REG_BASE;
