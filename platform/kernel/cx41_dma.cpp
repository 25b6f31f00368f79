// The platform DMA service: channels that move units between kernel memory and a device.
//
// Memory is reached by bus address (kernel arena only, phys_to_virt); the device side through an
// I/O window of the configured bus address, so every unit moved is one readb/readw/readl or
// writeb/writew/writel on the device model, exactly as the CPU's own accesses are. Nothing moves
// on its own: a device model asks on its request line (dma_device_request) when it has data or
// room, and the service moves what the running buffer still needs. The buffer-done callback runs
// after the last unit of a buffer, with no lock of the service held.
#include "cx41_dma.h"

#include <deque>
#include <mutex>

#include "dma_bus.h"

namespace {

constexpr unsigned kQueueDepth = 8;

struct Buffer {
    void* id = nullptr;
    u32 bus = 0;
    u32 size = 0;
    u32 done = 0; // bytes moved so far
};

struct Channel {
    cx41_dma_client* client = nullptr;
    unsigned unit = 0;
    int dcon = 0;
    cx41_dma_cbfn_t buffdone = nullptr;
    bool have_device = false;
    bool to_device = false;
    u32 device_address = 0;
    void __iomem* window = nullptr;
    bool running = false;
    std::deque<Buffer> queue;
    uint64_t units_moved = 0, buffers_done = 0, starts = 0, stops = 0;
};

struct DmaService {
    std::mutex lock;
    Channel channels[CX41_DMA_CHANNELS];
    unsigned fail_enqueues = 0;
};

DmaService& service()
{
    static DmaService* s = new DmaService;
    return *s;
}

bool valid(unsigned channel) { return channel < CX41_DMA_CHANNELS; }

// Runs `fn(channel, service)` under the service's lock for a channel that a client holds;
// -EINVAL for a channel out of range or not requested.
template <class Fn>
int on_requested(unsigned channel, Fn fn)
{
    if (!valid(channel))
        return -EINVAL;
    DmaService& s = service();
    std::lock_guard guard(s.lock);
    Channel& c = s.channels[channel];
    if (c.client == nullptr)
        return -EINVAL;
    return fn(c, s);
}

void move_unit(void __iomem* window, u8* memory, unsigned unit, bool to_device)
{
    if (to_device) {
        u32 v = 0;
        for (unsigned i = 0; i < unit; ++i)
            v |= u32(memory[i]) << (8 * i);
        if (unit == 4)
            writel(v, window);
        else if (unit == 2)
            writew(u16(v), window);
        else
            writeb(u8(v), window);
        return;
    }
    u32 v = unit == 4 ? readl(window) : unit == 2 ? readw(window) : readb(window);
    for (unsigned i = 0; i < unit; ++i)
        memory[i] = u8(v >> (8 * i));
}

} // namespace

int cx41_dma_request(unsigned int channel, struct cx41_dma_client* client, void* dev)
{
    if (!valid(channel) || client == nullptr)
        return -EINVAL;
    DmaService& s = service();
    std::lock_guard guard(s.lock);
    Channel& c = s.channels[channel];
    if (c.client != nullptr)
        return -EBUSY;
    c = Channel{};
    c.client = client;
    return 0;
}

int cx41_dma_free(unsigned int channel, struct cx41_dma_client* client)
{
    if (!valid(channel))
        return -EINVAL;
    DmaService& s = service();
    std::lock_guard guard(s.lock);
    Channel& c = s.channels[channel];
    if (c.client == nullptr || c.client != client)
        return -EINVAL;
    c = Channel{};
    return 0;
}

int cx41_dma_config(unsigned int channel, int xferunit, int dcon)
{
    if (xferunit != 1 && xferunit != 2 && xferunit != 4)
        return -EINVAL;
    return on_requested(channel, [&](Channel& c, DmaService&) {
        c.unit = unsigned(xferunit);
        c.dcon = dcon;
        return 0;
    });
}

int cx41_dma_set_buffdone_fn(unsigned int channel, cx41_dma_cbfn_t fn)
{
    return on_requested(channel, [&](Channel& c, DmaService&) {
        c.buffdone = fn;
        return 0;
    });
}

int cx41_dma_devconfig(unsigned int channel, enum cx41_dmasrc source, unsigned long devaddr)
{
    if ((source != CX41_DMASRC_HW && source != CX41_DMASRC_MEM) || devaddr > 0xFFFFFFFFul)
        return -EINVAL;
    // The device side must be a register of an attached model.
    void __iomem* window = ioremap(u32(devaddr), 4);
    if (window == nullptr)
        return -EINVAL;
    return on_requested(channel, [&](Channel& c, DmaService&) {
        c.have_device = true;
        c.to_device = source == CX41_DMASRC_MEM;
        c.device_address = u32(devaddr);
        c.window = window;
        return 0;
    });
}

int cx41_dma_enqueue(unsigned int channel, void* id, dma_addr_t data, int size)
{
    return on_requested(channel, [&](Channel& c, DmaService& s) {
        if (c.unit == 0 || !c.have_device)
            return -EINVAL;
        if (size <= 0 || u32(size) % c.unit != 0)
            return -EINVAL;
        if (phys_to_virt(data) == nullptr || phys_to_virt(data + u32(size) - 1) == nullptr)
            return -EFAULT;
        if (c.queue.size() >= kQueueDepth)
            return -EBUSY;
        if (s.fail_enqueues > 0) {
            --s.fail_enqueues;
            return -ENOMEM;
        }
        c.queue.push_back(Buffer{id, data, u32(size), 0});
        return 0;
    });
}

int cx41_dma_ctrl(unsigned int channel, enum cx41_chan_op op)
{
    return on_requested(channel, [&](Channel& c, DmaService&) {
        switch (op) {
        case CX41_DMAOP_START:
            c.running = true;
            ++c.starts;
            return 0;
        case CX41_DMAOP_STOP:
            c.running = false;
            c.queue.clear();
            ++c.stops;
            return 0;
        }
        return -EINVAL;
    });
}

namespace cx::kernel {

unsigned dma_device_request(unsigned channel, unsigned units)
{
    if (!valid(channel))
        return 0;
    DmaService& s = service();
    unsigned moved = 0;
    while (moved < units) {
        void __iomem* window;
        u8* memory;
        unsigned unit;
        bool to_device;
        {
            std::lock_guard guard(s.lock);
            Channel& c = s.channels[channel];
            if (!c.running || c.queue.empty())
                break;
            Buffer& b = c.queue.front();
            window = c.window;
            unit = c.unit;
            to_device = c.to_device;
            memory = static_cast<u8*>(phys_to_virt(b.bus + b.done));
        }
        // The device is reached without the service's lock: the access runs the model.
        move_unit(window, memory, unit, to_device);
        ++moved;
        cx41_dma_cbfn_t done_fn = nullptr;
        void* done_id = nullptr;
        int done_size = 0;
        {
            std::lock_guard guard(s.lock);
            Channel& c = s.channels[channel];
            ++c.units_moved;
            if (c.queue.empty())
                break; // stopped from inside the access
            Buffer& b = c.queue.front();
            b.done += unit;
            if (b.done >= b.size) {
                done_fn = c.buffdone;
                done_id = b.id;
                done_size = int(b.size);
                c.queue.pop_front();
                ++c.buffers_done;
            }
        }
        if (done_fn != nullptr)
            done_fn(done_id, done_size);
    }
    return moved;
}

DmaChannelState dma_channel_state(unsigned channel)
{
    DmaChannelState st;
    if (!valid(channel))
        return st;
    DmaService& s = service();
    std::lock_guard guard(s.lock);
    const Channel& c = s.channels[channel];
    st.requested = c.client != nullptr;
    st.configured = c.unit != 0 && c.have_device;
    st.running = c.running;
    st.to_device = c.to_device;
    st.device_address = c.device_address;
    st.unit = c.unit;
    st.queued = unsigned(c.queue.size());
    st.units_moved = c.units_moved;
    st.buffers_done = c.buffers_done;
    st.starts = c.starts;
    st.stops = c.stops;
    return st;
}

void dma_fail_next_enqueues(unsigned count)
{
    DmaService& s = service();
    std::lock_guard guard(s.lock);
    s.fail_enqueues = count;
}

void dma_reset_all()
{
    DmaService& s = service();
    std::lock_guard guard(s.lock);
    for (Channel& c : s.channels)
        c = Channel{};
    s.fail_enqueues = 0;
}

} // namespace cx::kernel
