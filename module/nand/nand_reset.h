// The NAND layer's statics put back as a fresh load of the module finds them (nand_reset.cpp).
#pragma once

#include "kapi.h"

// Puts every static of the layer back to what a fresh load of the module finds: all zero, no
// retry routine installed, no transfer outstanding. The two buffers FlashInit takes once
// (gIdDataBuf, FlashCopyProgBuf) are kept, since the kernel offers no way to give them back, and
// the ID sectors are overwritten with 0xA5 so that stale contents cannot pass for a fresh read.
// Caller: a program that boots the layer more than once in one process (tests), before FlashInit.
void FlashResetModuleState(void);
