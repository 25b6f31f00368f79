// Paced device time: the board's device clock held to host time at a chosen scale.
//
// Unpaced, the models run as fast as the host simulates them, and the device clock counts only
// the time the flash and bus work would take. Paced by SCALE, device time d belongs to a host
// instant: an anchor (host h0, device d0) maps d to h0 + SCALE x (d - d0). Three rules keep the
// mapping what a board would do:
//   - the models may not run ahead of it by more than a short lead: a model whose clock moved
//     past the paced device time of now plus the lead waits (keep_pace), so that work the board
//     would still be doing (a write-back draining the pool, a chip busy with an erase) is still
//     going on for requests that come meanwhile;
//   - an idle device does not bank time: when no request is in flight and the clock lags the
//     paced time of now, the anchor moves to now and the clock (while requests are in flight
//     the mapping stays: a host that falls behind for a moment delays the requests it holds
//     up, not every request after them);
//   - a request starts at the paced device time of its arrival (or at the clock, when the
//     device is idle) and completes at the host instant of the device time its work ended, so
//     that host latency = SCALE x device latency, waits behind earlier work included; a host
//     slower than that completes it as soon as it can, never earlier.
// The pacer has its own lock; keep_pace is called with no model lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace cx::hw {

class DevicePacer {
public:
    using HostClock = std::chrono::steady_clock;

    // `lead_host_ns`: how far, in host time, the models may run ahead of the paced time of now
    // (long enough that a late wake of a held-back thread does not leave the device behind).
    explicit DevicePacer(double scale, uint64_t lead_host_ns = 1'000'000);

    double scale() const { return scale_; }

    // A model's clock has reached `device_ns`: returns once that lies within the lead of the
    // paced time of now.
    void keep_pace(uint64_t device_ns)
    {
        if (device_ns > limit_ns_.load(std::memory_order_relaxed))
            hold_back(device_ns);
    }

    struct Start {
        HostClock::time_point host;
        uint64_t device_ns; // the paced device time of the arrival
    };
    // A request arrives now; `clock` reads the device clock (called under the pacer's lock,
    // so that no other request's view of it is older).
    template <typename Clock>
    Start request_start(Clock clock)
    {
        std::lock_guard guard(lock_);
        return start_locked(clock());
    }
    struct End {
        HostClock::time_point done; // when the request may complete
        uint64_t device_ns;         // its device latency
    };
    // The request begun at `start` has done its work.
    template <typename Clock>
    End request_end(const Start& start, Clock clock)
    {
        std::lock_guard guard(lock_);
        return end_locked(start, clock());
    }

    // Host timer slack of the calling thread down to a nanosecond (once per thread): the
    // default 50 us would be the pacing error itself.
    static void tighten_timer_slack();
    // Returns at `t` or just after: sleeps most of the way, then spins (a sleep alone overshoots
    // by tens of microseconds, as much as a page read).
    static void wait_until(HostClock::time_point t);

private:
    void hold_back(uint64_t device_ns);
    Start start_locked(uint64_t clock_ns);
    End end_locked(const Start& start, uint64_t clock_ns);
    // Moves the anchor to (now, clock) when no request is in flight and the clock lags the
    // paced time of now. Lock held.
    void catch_up(HostClock::time_point now, uint64_t clock_ns);
    uint64_t paced_at(HostClock::time_point t) const;        // lock held
    HostClock::time_point host_at(uint64_t device_ns) const; // lock held

    const double scale_;
    const uint64_t lead_ns_;
    std::mutex lock_;
    bool anchored_ = false;
    unsigned in_flight_ = 0;
    HostClock::time_point anchor_host_{};
    uint64_t anchor_device_ = 0;
    std::atomic<uint64_t> limit_ns_{0}; // below it keep_pace has nothing to do
};

} // namespace cx::hw
