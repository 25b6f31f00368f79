// Kernel addresses of arena and other memory, and I/O windows routed to attached devices.
#include <cstring>
#include <gtest/gtest.h>

#include "iomem_bus.h"
#include "kapi.h"
#include "kernel_control.h"

namespace {

TEST(KernelMemory, ArenaMemoryHasKernelAddressesAndOtherMemoryDoesNot)
{
    static char module_static[64];
    int on_stack = 0;
    auto heap = std::make_unique<char[]>(64);

    void* k = kmalloc(1000, GFP_KERNEL);
    ASSERT_NE(k, nullptr);
    EXPECT_GE(virt_addr32(k), 0xC0000000u);
    // Physical addresses sit a fixed 0x60000000 below kernel ones, so 0xC0000000 maps to
    // 0x60000000.
    EXPECT_EQ(virt_to_phys(k), virt_addr32(k) - 0x60000000u);
    EXPECT_EQ(phys_to_virt(virt_to_phys(k)), k);
    EXPECT_EQ(dma_map_single(nullptr, k, 1000, DMA_TO_DEVICE), virt_to_phys(k));

    // Static, stack and heap memory lie outside the arena: their 32-bit addresses stay below the
    // kernel range and their physical address is 0.
    for (const void* p : {static_cast<const void*>(module_static),
             static_cast<const void*>(&on_stack), static_cast<const void*>(heap.get())}) {
        EXPECT_LT(virt_addr32(p), 0xC0000000u);
        EXPECT_EQ(virt_to_phys(p), 0u);
    }
    kfree(k);
}

TEST(KernelMemory, PagesAreAlignedZeroedOnRequestAndReused)
{
    size_t before = cx::kernel::arena_bytes_in_use();
    unsigned long p = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 3);
    ASSERT_NE(p, 0u);
    // Order 3 means eight contiguous pages, and the block must be aligned to its whole size, not
    // just to one page.
    EXPECT_EQ(virt_addr32(reinterpret_cast<void*>(p)) % (PAGE_SIZE << 3), 0u);
    const u8* bytes = reinterpret_cast<const u8*>(p);
    for (size_t i = 0; i < (PAGE_SIZE << 3); ++i)
        ASSERT_EQ(bytes[i], 0);
    free_pages(p, 3);
    EXPECT_EQ(cx::kernel::arena_bytes_in_use(), before);
    EXPECT_EQ(get_order(PAGE_SIZE), 0);
    // The order rounds up to a power of two pages: one byte past a page needs two pages, which is
    // order 1.
    EXPECT_EQ(get_order(PAGE_SIZE + 1), 1);
    EXPECT_EQ(get_order(8 * PAGE_SIZE), 3);
}

// A register file that records the accesses made to it.
class RecordingDevice : public cx::kernel::IoDevice {
public:
    uint32_t regs[16] = {};
    unsigned last_width = 0;
    uint32_t io_read(uint32_t offset, unsigned width) override
    {
        last_width = width;
        // Shifts the addressed byte down to bit 0 without masking what lies above it: with
        // 0x12345678 in regs[2], offset 9 gives 0x123456, of which readb delivers 0x56.
        return regs[offset / 4] >> (8 * (offset % 4));
    }
    void io_write(uint32_t offset, uint32_t value, unsigned width) override
    {
        last_width = width;
        // A full-width write replaces the register. A byte write clears and fills only its own
        // eight bits, so offset 9 changes bits 8 to 15 of regs[2] and keeps the rest.
        if (width == 4)
            regs[offset / 4] = value;
        else
            regs[offset / 4] = (regs[offset / 4] & ~(0xFFu << (8 * (offset % 4))))
                | (value & 0xFF) << (8 * (offset % 4));
    }
};

TEST(IoWindows, ReadlAndWritelReachTheAttachedDevice)
{
    RecordingDevice dev;
    cx::kernel::attach_io_device(0x10500000, 0x40, &dev);
    void __iomem* base = ioremap(0x10500000, 0x40);
    ASSERT_NE(base, nullptr);
    writel(0x12345678u, static_cast<char*>(base) + 8);
    EXPECT_EQ(dev.regs[2], 0x12345678u);
    EXPECT_EQ(readl(static_cast<char*>(base) + 8), 0x12345678u);
    EXPECT_EQ(readb(static_cast<char*>(base) + 9), 0x56u);
    EXPECT_EQ(dev.last_width, 1u);
    // This window starts inside the device, yet the device still sees offsets from its own base:
    // 0x10 / 4 selects regs[4].
    void __iomem* mid = __arm_ioremap(0x10500010, 0x10, MT_DEVICE);
    writel(7, mid);
    EXPECT_EQ(dev.regs[4], 7u);
    u8 out[8] = {1, 2, 3, 4, 5, 6, 7, 8}, back[8] = {};
    memcpy_toio(static_cast<char*>(base) + 0x20, out, 8);
    memcpy_fromio(back, static_cast<char*>(base) + 0x20, 8);
    EXPECT_EQ(memcmp(out, back, 8), 0);
    EXPECT_EQ(ioremap(0x10500000, 0x41), nullptr); // longer than the device
    // The bus was given a pointer to a local object, so it is detached before dev goes out of
    // scope.
    cx::kernel::detach_io_device(0x10500000);
}

TEST(IoWindowsDeathTest, AccessOutsideAnyAttachedDeviceFailsLoudly)
{
    // In this style the child process runs the test again from its start, so the attach, map and
    // detach steps are repeated there before the fatal access.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EQ(ioremap(0x1A000000, 4), nullptr);
    RecordingDevice dev;
    cx::kernel::attach_io_device(0x20000000, 0x40, &dev);
    void __iomem* base = ioremap(0x20000000, 0x40);
    // The window was mapped while the device was attached, so base is non-null but leads nowhere
    // after this.
    cx::kernel::detach_io_device(0x20000000);
    EXPECT_DEATH(readl(base), "reaches no attached device");
    // An ordinary stack address that no ioremap call returned must fail in the same way.
    int not_a_window = 0;
    EXPECT_DEATH(writel(1, &not_a_window), "reaches no attached device");
}

} // namespace
