// I/O windows. ioremap hands out addresses inside one reserved, inaccessible host range that
// mirrors the physical I/O space, so a window address minus the range's base is the physical
// address. readl/writel translate it and call the model attached there; nothing is ever
// dereferenced, and a stray dereference faults. An access that no model covers ends the process
// with a message naming the address: a missed register is a loud failure, not a silent zero.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>

#include "iomem_bus.h"
#include "kapi.h"

namespace {

// Keeps a table of device models by physical range and turns each window access into a call on the
// model covering that address. Attaching fills a slot, ioremap turns a physical address into a
// window address, and the read and write functions undo that through resolve, handing the model an
// offset from its own base. The block copies are built on those same functions. A model has to be
// attached before ioremap can give out a window on it.
constexpr uint64_t kIoSpaceBytes = uint64_t{1} << 32;
constexpr size_t kMaxDevices = 32;

struct Attachment {
    u32 base = 0;
    u32 length = 0;
    cx::kernel::IoDevice* device = nullptr;
};

struct IoSpace {
    std::mutex lock; // attach/detach; lookups read a consistent snapshot
    std::array<Attachment, kMaxDevices> slots{};
    // Slots used so far, not live devices: a detach leaves a hole and the count stays as it is.
    std::atomic<size_t> count{0};
    uintptr_t window_base = 0;

    IoSpace()
    {
        // Takes 4 GiB of address space only; with no access allowed to its pages, the mapping
        // never needs memory behind it.
        void* p = mmap(
            nullptr, kIoSpaceBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            fprintf(stderr, "iomem: cannot reserve the I/O window range\n");
            std::abort();
        }
        window_base = reinterpret_cast<uintptr_t>(p);
    }

    const Attachment* find(u32 phys) const
    {
        size_t n = count.load(std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i) {
            const Attachment& a = slots[i];
            // Subtracting the base first keeps the test right for a range ending at the top of the
            // 32-bit space, where base plus length would wrap to 0.
            if (a.device != nullptr && phys >= a.base && phys - a.base < a.length)
                return &a;
        }
        return nullptr;
    }
};

IoSpace& io_space()
{
    // Allocated once and never freed, so accesses made while static objects are being destroyed at
    // exit still find it.
    static IoSpace* space = new IoSpace;
    return *space;
}

[[noreturn]] void unmapped_access(const char* what, const volatile void* addr)
{
    fprintf(stderr, "iomem: %s at %p reaches no attached device (not an ioremap window)\n", what,
        const_cast<const void*>(addr));
    printk("iomem: unmapped %s at %p\n", what, const_cast<const void*>(addr));
    std::abort();
}

// Resolves a window address to its device and offset, or ends the process.
const Attachment& resolve(const volatile void* addr, u32& offset, const char* what)
{
    IoSpace& space = io_space();
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (a < space.window_base || a - space.window_base >= kIoSpaceBytes)
        unmapped_access(what, addr);
    u32 phys = static_cast<u32>(a - space.window_base);
    const Attachment* att = space.find(phys);
    if (att == nullptr)
        unmapped_access(what, addr);
    offset = phys - att->base;
    return *att;
}

} // namespace

namespace cx::kernel {

void attach_io_device(uint32_t phys_base, uint32_t length, IoDevice* device)
{
    IoSpace& space = io_space();
    std::lock_guard guard(space.lock);
    size_t n = space.count.load();
    for (size_t i = 0; i < n; ++i) {
        Attachment& a = space.slots[i];
        if (a.device == nullptr)
            continue;
        if (phys_base < a.base + a.length && a.base < phys_base + length) {
            fprintf(
                stderr, "iomem: device at 0x%08x overlaps the one at 0x%08x\n", phys_base, a.base);
            std::abort();
        }
    }
    // A hole left by a detach is reused before the table grows, so the limit applies to devices
    // attached at the same time.
    for (size_t i = 0; i < n; ++i) {
        if (space.slots[i].device == nullptr) {
            space.slots[i] = {phys_base, length, device};
            return;
        }
    }
    if (n == kMaxDevices) {
        fprintf(stderr, "iomem: too many devices\n");
        std::abort();
    }
    space.slots[n] = {phys_base, length, device};
    // The slot is filled before this release store, so a lookup that acquires the new count sees
    // the whole entry.
    space.count.store(n + 1, std::memory_order_release);
}

void detach_io_device(uint32_t phys_base)
{
    IoSpace& space = io_space();
    std::lock_guard guard(space.lock);
    for (Attachment& a : space.slots)
        if (a.device != nullptr && a.base == phys_base)
            a = Attachment{};
}

} // namespace cx::kernel

void __iomem* ioremap(u32 phys, size_t size)
{
    IoSpace& space = io_space();
    const Attachment* att = space.find(phys);
    // The whole request must fit in one device, and comparing last offsets avoids an overflowing
    // sum. With length 0x100 and phys 0xF0 past the base, 15 bytes remain after the first: size
    // 0x10 passes (15 > 15 is false), 0x11 is refused. Size 0 is caught earlier, before size - 1
    // could wrap.
    if (att == nullptr || size == 0 || size - 1 > att->length - 1 - (phys - att->base)) {
        printk("ioremap: no device at 0x%08x+0x%zx\n", phys, size);
        return nullptr;
    }
    return reinterpret_cast<void*>(space.window_base + phys);
}

void __iomem* __arm_ioremap(unsigned long phys, size_t size, unsigned int mtype)
{
    // Where unsigned long has 64 bits, the cast below would drop the high bits and map a different
    // address.
    if (phys > 0xFFFFFFFFul)
        return nullptr;
    return ioremap(static_cast<u32>(phys), size);
}

// A window is just an address computed from the range's base, so there is nothing to release.
void iounmap(volatile void __iomem* addr) { }

u32 readl(const volatile void __iomem* addr)
{
    u32 off;
    const Attachment& a = resolve(addr, off, "readl");
    return a.device->io_read(off, 4);
}

u16 readw(const volatile void __iomem* addr)
{
    u32 off;
    const Attachment& a = resolve(addr, off, "readw");
    return static_cast<u16>(a.device->io_read(off, 2));
}

u8 readb(const volatile void __iomem* addr)
{
    u32 off;
    const Attachment& a = resolve(addr, off, "readb");
    return static_cast<u8>(a.device->io_read(off, 1));
}

void writel(u32 value, volatile void __iomem* addr)
{
    u32 off;
    const Attachment& a = resolve(addr, off, "writel");
    a.device->io_write(off, value, 4);
}

void writew(u16 value, volatile void __iomem* addr)
{
    u32 off;
    const Attachment& a = resolve(addr, off, "writew");
    a.device->io_write(off, value, 2);
}

void writeb(u8 value, volatile void __iomem* addr)
{
    u32 off;
    const Attachment& a = resolve(addr, off, "writeb");
    a.device->io_write(off, value, 1);
}

// The aligned words of a copy go to the device as one run where it takes runs (the same
// accesses, without a call and a lock per word); the rest, and any run it declines, one access
// at a time.
void memcpy_toio(volatile void __iomem* dst, const void* src, size_t count)
{
    auto d = reinterpret_cast<uintptr_t>(dst);
    const u8* s = static_cast<const u8*>(src);
    size_t i = 0;
    if (d % 4 == 0 && count >= 4 && count <= 0xFFFFFFFFu) {
        u32 off;
        const Attachment& a = resolve(dst, off, "writel");
        if (a.device->io_write_run(off, s, static_cast<u32>(count / 4 * 4)))
            i = count / 4 * 4;
    }
    for (; i + 4 <= count && (d + i) % 4 == 0; i += 4) {
        u32 v = static_cast<u32>(s[i]) | static_cast<u32>(s[i + 1]) << 8
            | static_cast<u32>(s[i + 2]) << 16 | static_cast<u32>(s[i + 3]) << 24;
        writel(v, reinterpret_cast<void*>(d + i));
    }
    for (; i < count; ++i)
        writeb(s[i], reinterpret_cast<void*>(d + i));
}

void memcpy_fromio(void* dst, const volatile void __iomem* src, size_t count)
{
    auto s = reinterpret_cast<uintptr_t>(src);
    u8* d = static_cast<u8*>(dst);
    size_t i = 0;
    if (s % 4 == 0 && count >= 4 && count <= 0xFFFFFFFFu) {
        u32 off;
        const Attachment& a = resolve(src, off, "readl");
        if (a.device->io_read_run(off, d, static_cast<u32>(count / 4 * 4)))
            i = count / 4 * 4;
    }
    for (; i + 4 <= count && (s + i) % 4 == 0; i += 4) {
        u32 v = readl(reinterpret_cast<const void*>(s + i));
        d[i] = static_cast<u8>(v);
        d[i + 1] = static_cast<u8>(v >> 8);
        d[i + 2] = static_cast<u8>(v >> 16);
        d[i + 3] = static_cast<u8>(v >> 24);
    }
    for (; i < count; ++i)
        d[i] = readb(reinterpret_cast<const void*>(s + i));
}
