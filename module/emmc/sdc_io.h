// Register access of the controller layer: one read or write of a register of slot `id`.
// Callers have checked SDC_IsDriven(id).
#pragma once

#include "emmc/sdc.h"
#include "emmc/sdc_regs.h"

static inline u32 SDC_ReadReg(u32 id, u32 offset)
{
    return readl(static_cast<u8 __iomem*>(gSDCInfo[id].regBase) + offset);
}

static inline void SDC_WriteReg(u32 id, u32 offset, u32 value)
{
    writel(value, static_cast<u8 __iomem*>(gSDCInfo[id].regBase) + offset);
}

// Polls until (register & mask) == 0, one microsecond between reads, at most `polls` waits.
// Returns true when the bits cleared.
bool SDC_PollClear(u32 id, u32 offset, u32 mask, u32 polls);
