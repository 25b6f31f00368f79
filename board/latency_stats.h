// Latency of the board's requests: per kind (read, write, flush), a histogram of device latency
// (device time from the request's start to its end, waits behind earlier work included) and of
// host latency (wall time of the call).
//
// Buckets are log-linear: exact below 64 ns, then 32 per power of two (about 3 % wide), so that
// a percentile is known within about 1.5 % at any scale, and histograms of many boots add up.
// A histogram is stored as one line of "bucket:count" pairs beside the ledger's totals
// (IMAGE.stats), for the last clean boot and for all clean boots together.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace cxboard {

enum class RequestKind : uint8_t { read, write, flush };
inline constexpr unsigned kRequestKinds = 3;
const char* request_kind_name(RequestKind kind);

class LatencyHistogram {
public:
    static constexpr unsigned kBuckets = 64 + 58 * 32;

    void add(uint64_t ns);
    LatencyHistogram& operator+=(const LatencyHistogram& o);
    uint64_t count() const { return count_; }
    uint64_t max() const { return max_; }
    // The value at quantile q (0 < q <= 1) by nearest rank: the middle of its bucket, never
    // above the largest value seen; 0 for an empty histogram.
    uint64_t quantile(double q) const;

    // "bucket:count,...;max" and back; a text that does not parse gives an empty histogram.
    std::string encode() const;
    static LatencyHistogram decode(const std::string& text);

    static unsigned bucket_of(uint64_t ns);
    static uint64_t bucket_low(unsigned bucket);  // smallest value of the bucket
    static uint64_t bucket_high(unsigned bucket); // largest value of the bucket

private:
    std::array<uint64_t, kBuckets> counts_{};
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

// Both histograms of every kind.
struct LatencyRecord {
    std::array<LatencyHistogram, kRequestKinds> device, host;

    LatencyRecord& operator+=(const LatencyRecord& o);
    bool empty() const;
    // The ledger's lines: "<prefix>device_read=...", one per histogram that holds anything.
    std::string ledger_lines(const std::string& prefix) const;
    // Takes the value of a ledger line whose key belongs to this record; false for other keys.
    bool take_ledger_line(
        const std::string& prefix, const std::string& key, const std::string& value);
};

// The latencies of one boot, recorded from many threads.
class LatencyStats {
public:
    void record(RequestKind kind, uint64_t device_ns, uint64_t host_ns);
    LatencyRecord snapshot() const;

private:
    mutable std::mutex lock_;
    LatencyRecord record_;
};

// "p50 12.3, p90 15.0, p99 40.1, max 52.7" in microseconds, or "no requests".
std::string describe_latency(const LatencyHistogram& h);

} // namespace cxboard

namespace cxboard {

// The latency lines of `info`: device and host latency of every kind, for `title` ("since
// made", ...).
std::string describe_latencies(const std::string& title, const LatencyRecord& record);

} // namespace cxboard
