// Paced device time (see device_pacer.h).
#include "device_pacer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/prctl.h>

namespace cx::hw {

namespace {

// Sleeps until `t` on the host clock (CLOCK_MONOTONIC, which steady_clock reads), as an absolute
// deadline: a relative sleep computed from a reading of now overshoots by whatever delays the
// thread between that reading and the sleep, on a busy host often more than the spin absorbs.
void sleep_until_host(DevicePacer::HostClock::time_point t)
{
    const auto ns
        = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns <= 0)
        return;
    timespec deadline{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) { }
}

} // namespace

DevicePacer::DevicePacer(double scale, uint64_t lead_host_ns)
    : scale_(scale), lead_ns_(uint64_t(double(lead_host_ns) / scale))
{ }

uint64_t DevicePacer::paced_at(HostClock::time_point t) const
{
    const double ns = std::chrono::duration<double, std::nano>(t - anchor_host_).count();
    return ns <= 0 ? anchor_device_ : anchor_device_ + uint64_t(ns / scale_);
}

DevicePacer::HostClock::time_point DevicePacer::host_at(uint64_t device_ns) const
{
    const double ns = device_ns > anchor_device_ ? double(device_ns - anchor_device_) * scale_ : 0;
    return anchor_host_ + std::chrono::nanoseconds(int64_t(ns));
}

void DevicePacer::catch_up(HostClock::time_point now, uint64_t clock_ns)
{
    if (!anchored_ || (in_flight_ == 0 && paced_at(now) > clock_ns)) {
        anchored_ = true;
        anchor_host_ = now;
        anchor_device_ = clock_ns;
    }
}

void DevicePacer::hold_back(uint64_t device_ns)
{
    HostClock::time_point wake;
    {
        std::lock_guard guard(lock_);
        const auto now = HostClock::now();
        catch_up(now, device_ns);
        const uint64_t paced = paced_at(now);
        if (device_ns <= paced + lead_ns_) {
            limit_ns_.store(paced + lead_ns_, std::memory_order_relaxed);
            return;
        }
        wake = host_at(device_ns - lead_ns_);
        limit_ns_.store(device_ns, std::memory_order_relaxed);
    }
    tighten_timer_slack();
    sleep_until_host(wake); // the lead absorbs a late wake
}

DevicePacer::Start DevicePacer::start_locked(uint64_t clock_ns)
{
    const auto now = HostClock::now();
    catch_up(now, clock_ns);
    ++in_flight_;
    return {now, std::min(clock_ns, paced_at(now))};
}

DevicePacer::End DevicePacer::end_locked(const Start& start, uint64_t clock_ns)
{
    const auto now = HostClock::now();
    if (in_flight_ > 0)
        --in_flight_;
    const uint64_t latency = clock_ns > start.device_ns ? clock_ns - start.device_ns : 0;
    const auto own = start.host + std::chrono::nanoseconds(int64_t(double(latency) * scale_));
    return {std::max({now, host_at(clock_ns), own}), latency};
}

void DevicePacer::tighten_timer_slack()
{
    thread_local bool tight = false;
    if (!tight) {
        ::prctl(PR_SET_TIMERSLACK, 1ul);
        tight = true;
    }
}

void DevicePacer::wait_until(HostClock::time_point t)
{
    constexpr auto kSpin = std::chrono::microseconds(150);
    tighten_timer_slack();
    if (t - HostClock::now() > kSpin)
        sleep_until_host(t - kSpin);
    while (HostClock::now() < t) { }
}

} // namespace cx::hw
