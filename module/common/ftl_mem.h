// Memory helpers of the FTL and the NAND layer: thin wrappers of the kernel's functions.
#pragma once

#include <cstddef>

#include "kapi.h"

// kmalloc with the ordinary sleeping flags (GFP_KERNEL); null when no memory is left.
void* ftl_malloc(u32 size);
// kfree; null is ignored.
void ftl_free(void* ptr);
void* ftl_memcpy(void* dst, const void* src, u32 n);
// Returns dst; a length of 0 does nothing.
void* ftl_memset(void* dst, s32 c, u32 n);
s32 ftl_memcmp(const void* a, const void* b, u32 n);
