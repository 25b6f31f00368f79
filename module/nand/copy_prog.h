// The block copy, with where it ended.
#pragma once

#include "kapi.h"

// FlashCopyProg that also tells where the copy ended: *dst is advanced past the copied sectors and
// follows the destination into a replacement block when one of the copy's programs failed.
// Caller: FlashCopyProg and FlashProgError.
s32 FlashCopyProgTracked(u32 src, u32* dst, u32 n, const void* spare);
