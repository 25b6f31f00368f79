// Memory helpers of the FTL and the NAND layer over the kernel's allocator and string functions.
#include "common/ftl_mem.h"

#include <cstring>

void* ftl_malloc(u32 size) { return kmalloc(size, GFP_KERNEL); }

void ftl_free(void* ptr)
{
    if (ptr)
        kfree(ptr);
}

void* ftl_memcpy(void* dst, const void* src, u32 n) { return memcpy(dst, src, n); }

void* ftl_memset(void* dst, s32 c, u32 n)
{
    if (n == 0)
        return dst;
    return memset(dst, c, n);
}

s32 ftl_memcmp(const void* a, const void* b, u32 n) { return memcmp(a, b, n); }
