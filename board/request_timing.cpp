// Request timing (see request_timing.h).
#include "request_timing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cxboard {

using HostClock = cx::hw::DevicePacer::HostClock;

namespace {

// Clamps at zero before the cast to unsigned, so a `to` earlier than `from` gives 0 and not a
// value near 2^64.
uint64_t ns_since(HostClock::time_point from, HostClock::time_point to)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return uint64_t(std::max<int64_t>(0, ns));
}

} // namespace

RequestTiming::RequestTiming(std::function<uint64_t()> clock, double scale)
    : clock_(std::move(clock))
{
    // A scale of 0 or less leaves pacer_ null, the state that begin() and end() both test to take
    // the unpaced path.
    if (scale > 0)
        pacer_ = std::make_unique<cx::hw::DevicePacer>(scale);
}

RequestTiming::~RequestTiming()
{
    if (log_ != nullptr)
        std::fclose(log_);
}

std::string RequestTiming::log_to(const std::string& path)
{
    if (path.empty())
        return {};
    log_ = std::fopen(path.c_str(), "w");
    return log_ != nullptr ? std::string() : path + ": " + std::strerror(errno);
}

RequestTiming::Started RequestTiming::begin()
{
    if (pacer_ != nullptr)
        return {pacer_->request_start(clock_)};
    // Braces evaluate left to right, so the host time is taken before clock_() runs and any wait
    // inside that call counts as host time.
    return {{HostClock::now(), clock_()}};
}

void RequestTiming::end(const Started& started, RequestKind kind)
{
    uint64_t device_ns = 0;
    HostClock::time_point worked;
    if (pacer_ == nullptr) {
        const uint64_t now = clock_();
        worked = HostClock::now();
        // A start of 500 and a reading of 800 give 300; a reading of 400 gives 0 instead of
        // wrapping.
        device_ns = now > started.at.device_ns ? now - started.at.device_ns : 0;
    } else {
        const cx::hw::DevicePacer::End end = pacer_->request_end(started.at, clock_);
        // Must be read before wait_until: it marks the end of the work, while host_ns below is
        // measured after the wait and includes it.
        worked = HostClock::now();
        cx::hw::DevicePacer::wait_until(end.done);
        device_ns = end.device_ns;
    }
    const uint64_t host_ns = ns_since(started.at.host, HostClock::now());
    stats_.record(kind, device_ns, host_ns);
    if (log_ != nullptr) {
        // The fourth field, the host time until the work was done (before any pacing wait),
        // tells a host too slow for the pace from a wait that overshot.
        const uint64_t work_ns = std::min(host_ns, ns_since(started.at.host, worked));
        // Covers the log line alone; stats_.record() has already run outside this lock.
        std::lock_guard guard(log_lock_);
        std::fprintf(log_, "%s %llu %llu %llu\n", request_kind_name(kind),
            static_cast<unsigned long long>(device_ns), static_cast<unsigned long long>(host_ns),
            static_cast<unsigned long long>(work_ns));
    }
}

} // namespace cxboard
