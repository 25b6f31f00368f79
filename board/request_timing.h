// The timing of the board's requests: device latency and host latency of every read, write and
// flush into the boot's histograms, one line per request into a log when asked, and, when the
// board is paced, the wait that makes each request complete at SCALE x its device latency
// (see device_pacer.h).
//
// Device time is the clock of the storage the module serves (the eMMC's on an eMMC board, the
// NAND chip's otherwise). Unpaced, a request's device latency is that clock's advance from its
// start to its end: its own flash and bus work and whatever ran meanwhile on the storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "device_pacer.h"
#include "latency_stats.h"

namespace cxboard {

class RequestTiming {
public:
    // `clock` reads the device clock (taking the models' lock); `scale` 0 serves unpaced.
    RequestTiming(std::function<uint64_t()> clock, double scale);
    ~RequestTiming();

    // Also writes "kind device_ns host_ns work_ns" per request to `path` (empty: no log); work_ns
    // is the host time until the request's work was done, before a paced wait. Empty, or why
    // the log cannot be written.
    std::string log_to(const std::string& path);

    struct Started {
        cx::hw::DevicePacer::Start at;
    };
    Started begin();
    // Records the request (and, paced, returns no earlier than it may complete).
    void end(const Started& started, RequestKind kind);

    cx::hw::DevicePacer* pacer() { return pacer_.get(); }
    LatencyRecord latency() const { return stats_.snapshot(); }

private:
    std::function<uint64_t()> clock_;
    std::unique_ptr<cx::hw::DevicePacer> pacer_;
    LatencyStats stats_;
    std::mutex log_lock_;
    std::FILE* log_ = nullptr;
};

} // namespace cxboard
