// The platform clock: real time divided by the time scale, anchored so that a change of scale
// never makes the clock jump. jiffies count 10 ms ticks (HZ = 100) of platform time.
#include <chrono>
#include <mutex>

#include "kapi.h"
#include "kernel_control.h"
#include "platform_clock.h"

namespace {

using steady = std::chrono::steady_clock;

// Platform time is platform_anchor plus the real time since real_anchor divided by scale: at scale
// 2.0, 100 ms of real time adds 50 ms.
struct PlatformClock {
    std::mutex lock;
    steady::time_point real_anchor = steady::now();
    uint64_t platform_anchor = 0;
    double scale = 1.0;
};

PlatformClock& pclock()
{
    // Never deleted, so calls made during static destruction at exit still find a live lock.
    static PlatformClock* c = new PlatformClock;
    return *c;
}

// The caller holds c.lock, so the anchors and scale are read as one set.
uint64_t now_locked(PlatformClock& c)
{
    auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - c.real_anchor);
    return c.platform_anchor + static_cast<uint64_t>(static_cast<double>(real.count()) / c.scale);
}

} // namespace

namespace cx::kernel::detail {

uint64_t platform_ns()
{
    PlatformClock& c = pclock();
    std::lock_guard guard(c.lock);
    return now_locked(c);
}

std::chrono::steady_clock::time_point real_time_at(uint64_t platform)
{
    PlatformClock& c = pclock();
    std::lock_guard guard(c.lock);
    // The signed cast gives a time before the anchor a negative delta instead of a huge wrapped
    // one.
    double delta
        = static_cast<double>(static_cast<int64_t>(platform - c.platform_anchor)) * c.scale;
    return c.real_anchor + std::chrono::nanoseconds(static_cast<int64_t>(delta));
}

} // namespace cx::kernel::detail

namespace cx::kernel {

void set_time_scale(double scale)
{
    // The negated test rejects NaN along with zero and negatives.
    if (!(scale > 0.0))
        return;
    PlatformClock& c = pclock();
    std::lock_guard guard(c.lock);
    // Must come first: it reads the old real_anchor and scale, which the next lines overwrite.
    c.platform_anchor = now_locked(c);
    c.real_anchor = steady::now();
    c.scale = scale;
}

double time_scale()
{
    PlatformClock& c = pclock();
    std::lock_guard guard(c.lock);
    return c.scale;
}

uint64_t platform_now_ns() { return detail::platform_ns(); }

} // namespace cx::kernel

unsigned long cx_kernel_jiffies(void)
{
    return static_cast<unsigned long>(cx::kernel::detail::platform_ns() / 10000000u);
}

// Rounds up to whole ticks: 1 ms gives 1 and 11 ms gives 2.
unsigned long msecs_to_jiffies(unsigned int msecs) { return (msecs + 9u) / 10u; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 10u); }
