// What the hardware models and the tests see of the platform DMA service (cx41_dma.h).
//
// A device model asks for units on its request line (wired to a channel number) with
// dma_device_request; the service moves them at once through the I/O bus (io_read/io_write of
// the device attached at the configured bus address) and memory, and returns how many it moved.
// The call must be made without the model's own lock held, since the moves come back into the
// model. Tests read a channel's state and can make the next enqueues fail.
#pragma once

#include <cstdint>

namespace cx::kernel {

// Moves up to `units` units on `channel`'s running buffer; returns the units moved (0 when the
// channel is not started or has nothing queued).
unsigned dma_device_request(unsigned channel, unsigned units);

struct DmaChannelState {
    bool requested = false;
    bool configured = false; // unit and device side set
    bool running = false;    // started and not stopped
    bool to_device = false;  // direction of the last devconfig
    uint32_t device_address = 0;
    unsigned unit = 0;
    unsigned queued = 0;       // buffers still queued (the running one included)
    uint64_t units_moved = 0;  // over the channel's life
    uint64_t buffers_done = 0; // buffer-done callbacks run
    uint64_t starts = 0, stops = 0;
};
DmaChannelState dma_channel_state(unsigned channel);

// The next `count` calls of cx41_dma_enqueue fail with -ENOMEM.
void dma_fail_next_enqueues(unsigned count);
// Frees every channel and clears the counters (between tests in one process).
void dma_reset_all();

} // namespace cx::kernel
