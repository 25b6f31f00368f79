// The kernel arena: one mapping from which kmalloc and the page allocator take memory, so that
// every kernel allocation has a 32-bit kernel virtual address (0xC0000000 + offset) and a bus
// address (0x60000000 + offset), as on the board's 3G/1G split. Free space is kept as an
// offset-ordered map of holes that merge on free; allocation is first fit with the alignment the
// kernel gives (64 bytes for kmalloc, the block's own size for 2^order pages). Free memory is
// poisoned under the address sanitizer so a use after kfree is caught.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/mman.h>

#include "kapi.h"
#include "kernel_control.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CX_POISON(p, n)   ASAN_POISON_MEMORY_REGION((p), (n))
#define CX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CX_POISON(p, n)   ((void)(p), (void)(n))
#define CX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kArenaBytes = size_t{256} << 20;
constexpr u32 kBusOffset = 0x60000000u; // kernel virtual minus bus address
constexpr size_t kSmallAlign = 64;

struct Arena {
    std::mutex lock;
    u8* base = nullptr;
    std::map<size_t, size_t> holes;       // offset -> length
    std::map<size_t, size_t> allocations; // offset -> length
    size_t in_use = 0;

    Arena()
    {
        void* p = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            fprintf(stderr, "kernel arena: cannot map %zu bytes\n", kArenaBytes);
            std::abort();
        }
        base = static_cast<u8*>(p);
        holes[0] = kArenaBytes;
        CX_POISON(base, kArenaBytes);
    }

    void* take(size_t size, size_t align)
    {
        if (size == 0)
            size = 1;
        size = (size + kSmallAlign - 1) & ~(kSmallAlign - 1);
        std::lock_guard guard(lock);
        for (auto it = holes.begin(); it != holes.end(); ++it) {
            size_t start = (it->first + align - 1) & ~(align - 1);
            size_t end = it->first + it->second;
            if (start + size > end)
                continue;
            size_t hole_start = it->first;
            holes.erase(it);
            if (start > hole_start)
                holes[hole_start] = start - hole_start;
            if (start + size < end)
                holes[start + size] = end - (start + size);
            allocations[start] = size;
            in_use += size;
            CX_UNPOISON(base + start, size);
            return base + start;
        }
        return nullptr;
    }

    void give_back(const void* ptr)
    {
        std::lock_guard guard(lock);
        size_t off = static_cast<size_t>(static_cast<const u8*>(ptr) - base);
        auto it = allocations.find(off);
        if (it == allocations.end()) {
            fprintf(stderr, "kernel arena: free of %p, which was never allocated\n", ptr);
            std::abort();
        }
        size_t len = it->second;
        allocations.erase(it);
        in_use -= len;
        CX_POISON(base + off, len);
        auto next = holes.lower_bound(off);
        if (next != holes.end() && next->first == off + len) {
            len += next->second;
            holes.erase(next);
        }
        auto prev = holes.lower_bound(off);
        if (prev != holes.begin()) {
            --prev;
            if (prev->first + prev->second == off) {
                prev->second += len;
                return;
            }
        }
        holes[off] = len;
    }

    bool contains(const volatile void* ptr) const
    {
        auto p = reinterpret_cast<uintptr_t>(ptr);
        auto b = reinterpret_cast<uintptr_t>(base);
        return p >= b && p < b + kArenaBytes;
    }
};

Arena& arena()
{
    static Arena* a = new Arena; // lives as long as the process
    return *a;
}

} // namespace

void* kmalloc(size_t size, gfp_t flags)
{
    void* p = arena().take(size, kSmallAlign);
    if (p != nullptr && (flags & __GFP_ZERO) != 0)
        memset(p, 0, size);
    return p;
}

void* kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void kfree(const void* ptr)
{
    if (ptr != nullptr)
        arena().give_back(ptr);
}

namespace {
std::atomic<int> g_failing_order{-1};
}

namespace cx::kernel {
void set_page_order_failing(unsigned order, bool failing)
{
    g_failing_order.store(failing ? int(order) : -1);
}
} // namespace cx::kernel

unsigned long __get_free_pages(gfp_t flags, unsigned int order)
{
    if (g_failing_order.load() == int(order))
        return 0;
    size_t bytes = PAGE_SIZE << order;
    void* p = arena().take(bytes, bytes);
    if (p != nullptr && (flags & __GFP_ZERO) != 0)
        memset(p, 0, bytes);
    return reinterpret_cast<unsigned long>(p);
}

void free_pages(unsigned long addr, unsigned int order)
{
    if (addr != 0)
        arena().give_back(reinterpret_cast<void*>(addr));
}

int get_order(unsigned long size)
{
    int order = 0;
    size = (size - 1) >> PAGE_SHIFT;
    while (size != 0) {
        ++order;
        size >>= 1;
    }
    return order;
}

u32 virt_addr32(const volatile void* ptr)
{
    Arena& a = arena();
    if (a.contains(ptr))
        return KERNEL_SPACE_START
            + static_cast<u32>(
                reinterpret_cast<uintptr_t>(ptr) - reinterpret_cast<uintptr_t>(a.base));
    if (ptr == nullptr)
        return 0;
    // Below the kernel's split: keep the low bits so distinct buffers stay distinct.
    return static_cast<u32>(reinterpret_cast<uintptr_t>(ptr) & 0x3FFFFFFFu) | 0x40000000u;
}

u32 virt_to_phys(const volatile void* ptr)
{
    if (!arena().contains(ptr))
        return 0;
    return virt_addr32(ptr) - kBusOffset;
}

void* phys_to_virt(u32 bus_addr)
{
    u32 kva = bus_addr + kBusOffset;
    if (kva < KERNEL_SPACE_START || kva - KERNEL_SPACE_START >= kArenaBytes)
        return nullptr;
    return arena().base + (kva - KERNEL_SPACE_START);
}

namespace cx::kernel {

size_t arena_bytes_in_use()
{
    Arena& a = arena();
    std::lock_guard guard(a.lock);
    return a.in_use;
}

} // namespace cx::kernel
