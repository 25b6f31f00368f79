// Interrupt lines. A model raises a line with raise_irq; the registered handler runs on the
// raising thread as interrupt context (in_interrupt() is true), then the threaded part when the
// handler asks for it. While the raising thread has interrupts disabled (an irqsave lock held),
// the line is remembered and served at the outermost restore.
#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include "iomem_bus.h"
#include "kapi.h"

namespace {

// Maps line numbers to handlers in one locked table and decides, per thread, whether a raised line
// is served now or queued. raise_irq either calls serve directly or adds to the thread's pending
// list, which local_irq_enable empties once the disable depth is back to zero. The depth, the
// in-interrupt flag and the list are thread-local, so disabling interrupts on one thread does not
// hold back raises on another.
constexpr unsigned kIrqLines = 128;

struct IrqLine {
    irq_handler_t handler = nullptr;
    irq_handler_t thread_fn = nullptr;
    void* dev_id = nullptr;
    bool enabled = true;
};

struct IrqTable {
    std::mutex lock;
    std::array<IrqLine, kIrqLines> lines{};
};

IrqTable& irq_table()
{
    static IrqTable* t = new IrqTable;
    return *t;
}

thread_local int tls_irq_off_depth = 0;
thread_local bool tls_in_irq = false;
thread_local std::vector<unsigned> tls_pending;

void serve(unsigned irq)
{
    IrqLine line;
    {
        IrqTable& t = irq_table();
        std::lock_guard guard(t.lock);
        // Works on a copy so that the table lock is released before the handler runs; a handler
        // that calls disable_irq or free_irq would otherwise deadlock.
        line = t.lines[irq];
    }
    if (line.handler == nullptr || !line.enabled)
        return;
    tls_in_irq = true;
    irqreturn_t r = line.handler(static_cast<int>(irq), line.dev_id);
    // Cleared before the threaded part, which therefore runs with in_interrupt() false.
    tls_in_irq = false;
    if (r == IRQ_WAKE_THREAD && line.thread_fn != nullptr)
        line.thread_fn(static_cast<int>(irq), line.dev_id);
}

} // namespace

namespace cx::kernel {

void raise_irq(unsigned irq)
{
    // Also keeps bad numbers out of the pending list, as serve indexes the table unchecked.
    if (irq >= kIrqLines)
        return;
    if (tls_irq_off_depth > 0 || tls_in_irq) {
        tls_pending.push_back(irq);
        return;
    }
    serve(irq);
}

} // namespace cx::kernel

void local_irq_disable(void) { ++tls_irq_off_depth; }

void local_irq_enable(void)
{
    if (tls_irq_off_depth > 0)
        --tls_irq_off_depth;
    while (tls_irq_off_depth == 0 && !tls_pending.empty()) {
        unsigned irq = tls_pending.front();
        tls_pending.erase(tls_pending.begin());
        serve(irq);
    }
}

bool in_interrupt(void) { return tls_in_irq; }

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
    unsigned long flags, const char* name, void* dev_id)
{
    if (irq >= kIrqLines || (handler == nullptr && thread_fn == nullptr))
        return -EINVAL;
    IrqTable& t = irq_table();
    std::lock_guard guard(t.lock);
    if (t.lines[irq].handler != nullptr || t.lines[irq].thread_fn != nullptr)
        return -EBUSY;
    // A new registration starts enabled, even if disable_irq was called on the free line before.
    t.lines[irq] = {handler, thread_fn, dev_id, true};
    return 0;
}

int request_irq(
    unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

void free_irq(unsigned int irq, void* dev_id)
{
    if (irq >= kIrqLines)
        return;
    IrqTable& t = irq_table();
    std::lock_guard guard(t.lock);
    t.lines[irq] = IrqLine{};
}

void disable_irq(unsigned int irq)
{
    if (irq >= kIrqLines)
        return;
    IrqTable& t = irq_table();
    std::lock_guard guard(t.lock);
    t.lines[irq].enabled = false;
}

void enable_irq(unsigned int irq)
{
    if (irq >= kIrqLines)
        return;
    IrqTable& t = irq_table();
    std::lock_guard guard(t.lock);
    t.lines[irq].enabled = true;
}
