// The bus between the kernel stand-in's I/O windows and the hardware models.
//
// A model attaches itself at a physical base with a length; `ioremap` of an address inside that
// range returns a window, and every `readl`/`writel` (and the byte and half-word forms) on the
// window becomes one call of `io_read`/`io_write` with the offset from the model's base. An
// access that hits no attached model is a loud failure (the process aborts with a message), never
// silence.
#pragma once

#include <cstdint>

namespace cx::kernel {

// What a hardware model implements to sit behind an I/O window.
class IoDevice {
public:
    virtual ~IoDevice() = default;
    // Read `width` bytes (1, 2 or 4) at `offset` from the device's physical base.
    virtual uint32_t io_read(uint32_t offset, unsigned width) = 0;
    // Write the low `width` bytes (1, 2 or 4) of `value` at `offset`.
    virtual void io_write(uint32_t offset, uint32_t value, unsigned width) = 0;
    // A run of `bytes / 4` aligned 4-byte reads from `offset` upward, stored one after another
    // at `dst` (memcpy_fromio's words). A device that can serve the run as those accesses
    // would, each counted and timed as if made alone, does so and returns true; false (the
    // default, or a run it cannot take whole) leaves everything untouched, and the caller makes
    // the accesses one by one.
    virtual bool io_read_run(uint32_t offset, void* dst, uint32_t bytes) { return false; }
    // The same for a run of 4-byte writes of the words at `src` (memcpy_toio's words).
    virtual bool io_write_run(uint32_t offset, const void* src, uint32_t bytes) { return false; }
};

// Routes physical [phys_base, phys_base + length) to `device` until detached. Ranges must not
// overlap; the device must outlive its attachment.
void attach_io_device(uint32_t phys_base, uint32_t length, IoDevice* device);
void detach_io_device(uint32_t phys_base);

// Raises interrupt line `irq`: runs the handler registered with request_threaded_irq on the
// calling thread, as interrupt context. A model must not hold its own lock while raising.
void raise_irq(unsigned irq);

} // namespace cx::kernel
