// Latency histograms (see latency_stats.h).
#include "latency_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace cxboard {

namespace {

// Sorts request times in nanoseconds into fixed log-linear buckets, so that recording takes a few
// integer steps and histograms add up bucket by bucket. The numbering and its inverse must agree,
// because quantiles are rebuilt from bucket bounds and the stored text holds raw bucket numbers. A
// record keeps device and host histograms per request kind and converts to and from ledger lines,
// while LatencyStats guards one record with a mutex and hands out copies for reporting.
constexpr unsigned kExact = 64;
// Changing this or kExact gives another meaning to bucket numbers already stored by encode. The
// literal 6 used below is log2 of kExact.
constexpr unsigned kSubBits = 5; // 32 buckets per power of two

// Indexed by the value of RequestKind. The names are also part of the ledger keys, so a renamed
// entry no longer matches stored lines.
const char* const kKindNames[kRequestKinds] = {"read", "write", "flush"};

} // namespace

const char* request_kind_name(RequestKind kind) { return kKindNames[unsigned(kind)]; }

unsigned LatencyHistogram::bucket_of(uint64_t ns)
{
    if (ns < kExact)
        return unsigned(ns);
    const unsigned e = unsigned(std::bit_width(ns)) - 1; // 6..63
    // The five bits below the leading one pick the sub-bucket: for 1000, e is 9, 1000 >> 4 is 62
    // and 62 & 31 is 30, giving bucket 64 + 3 * 32 + 30 = 190.
    const unsigned sub = unsigned(ns >> (e - kSubBits)) & ((1u << kSubBits) - 1);
    return kExact + (e - 6) * (1u << kSubBits) + sub;
}

uint64_t LatencyHistogram::bucket_low(unsigned bucket)
{
    if (bucket < kExact)
        return bucket;
    const unsigned e = (bucket - kExact) / (1u << kSubBits) + 6;
    const uint64_t sub = (bucket - kExact) % (1u << kSubBits);
    return (uint64_t(1) << e) | (sub << (e - kSubBits));
}

uint64_t LatencyHistogram::bucket_high(unsigned bucket)
{
    if (bucket < kExact)
        return bucket;
    const unsigned e = (bucket - kExact) / (1u << kSubBits) + 6;
    // A bucket holds 2^(e - 5) values: bucket 190 starts at 992 and is 16 wide, so it ends at
    // 1007.
    return bucket_low(bucket) + (uint64_t(1) << (e - kSubBits)) - 1;
}

void LatencyHistogram::add(uint64_t ns)
{
    ++counts_[bucket_of(ns)];
    ++count_;
    max_ = std::max(max_, ns);
}

LatencyHistogram& LatencyHistogram::operator+=(const LatencyHistogram& o)
{
    for (unsigned b = 0; b < kBuckets; ++b)
        counts_[b] += o.counts_[b];
    count_ += o.count_;
    max_ = std::max(max_, o.max_);
    return *this;
}

uint64_t LatencyHistogram::quantile(double q) const
{
    if (count_ == 0)
        return 0;
    // Rounding up gives the nearest rank: q = 0.5 of 5 values is rank 3. The minimum of 1 keeps
    // bucket 0 from matching before a value has been counted.
    const uint64_t rank = std::max<uint64_t>(1, uint64_t(std::ceil(q * double(count_))));
    uint64_t seen = 0;
    for (unsigned b = 0; b < kBuckets; ++b) {
        seen += counts_[b];
        // The midpoint can exceed every recorded value: a lone 992 falls in 992..1007, whose
        // midpoint 999 is cut to 992.
        if (seen >= rank)
            return std::min(max_, (bucket_low(b) + bucket_high(b)) / 2);
    }
    return max_;
}

// A single value of 1000 becomes "190:1;1000", and an empty histogram becomes ";0", which decode
// reads back as empty.
std::string LatencyHistogram::encode() const
{
    std::string text;
    for (unsigned b = 0; b < kBuckets; ++b) {
        if (counts_[b] == 0)
            continue;
        if (!text.empty())
            text += ',';
        text += std::to_string(b) + ':' + std::to_string(counts_[b]);
    }
    return text + ';' + std::to_string(max_);
}

LatencyHistogram LatencyHistogram::decode(const std::string& text)
{
    LatencyHistogram h;
    const size_t semi = text.rfind(';');
    if (semi == std::string::npos)
        return {};
    std::istringstream pairs(text.substr(0, semi));
    std::string pair;
    while (std::getline(pairs, pair, ',')) {
        unsigned long long bucket = 0, count = 0;
        char tail = 0;
        // The %c converts only when something follows the count, so "190:1x" yields three
        // conversions and is refused. The bound keeps the index inside counts_.
        if (std::sscanf(pair.c_str(), "%llu:%llu%c", &bucket, &count, &tail) != 2
            || bucket >= kBuckets)
            return {};
        h.counts_[bucket] += count;
        h.count_ += count;
    }
    unsigned long long max = 0;
    char tail = 0;
    if (std::sscanf(text.c_str() + semi + 1, "%llu%c", &max, &tail) != 1)
        return {};
    h.max_ = max;
    return h;
}

LatencyRecord& LatencyRecord::operator+=(const LatencyRecord& o)
{
    for (unsigned k = 0; k < kRequestKinds; ++k) {
        device[k] += o.device[k];
        host[k] += o.host[k];
    }
    return *this;
}

bool LatencyRecord::empty() const
{
    for (unsigned k = 0; k < kRequestKinds; ++k)
        if (device[k].count() != 0 || host[k].count() != 0)
            return false;
    return true;
}

std::string LatencyRecord::ledger_lines(const std::string& prefix) const
{
    std::string lines;
    for (unsigned k = 0; k < kRequestKinds; ++k) {
        if (device[k].count() != 0)
            lines += prefix + "device_" + kKindNames[k] + '=' + device[k].encode() + '\n';
        if (host[k].count() != 0)
            lines += prefix + "host_" + kKindNames[k] + '=' + host[k].encode() + '\n';
    }
    return lines;
}

// Replaces the histogram instead of adding to it. A matching key returns true even when its value
// does not parse, which leaves that histogram empty.
bool LatencyRecord::take_ledger_line(
    const std::string& prefix, const std::string& key, const std::string& value)
{
    for (unsigned k = 0; k < kRequestKinds; ++k) {
        if (key == prefix + "device_" + kKindNames[k]) {
            device[k] = LatencyHistogram::decode(value);
            return true;
        }
        if (key == prefix + "host_" + kKindNames[k]) {
            host[k] = LatencyHistogram::decode(value);
            return true;
        }
    }
    return false;
}

void LatencyStats::record(RequestKind kind, uint64_t device_ns, uint64_t host_ns)
{
    // One lock covers both additions, so a snapshot never holds a request's device time without
    // its host time.
    std::lock_guard guard(lock_);
    record_.device[unsigned(kind)].add(device_ns);
    record_.host[unsigned(kind)].add(host_ns);
}

LatencyRecord LatencyStats::snapshot() const
{
    std::lock_guard guard(lock_);
    return record_;
}

std::string describe_latency(const LatencyHistogram& h)
{
    if (h.count() == 0)
        return "no requests";
    char text[160];
    std::snprintf(text, sizeof text, "p50 %.1f, p90 %.1f, p99 %.1f, max %.1f us (%llu)",
        double(h.quantile(0.5)) / 1e3, double(h.quantile(0.9)) / 1e3,
        double(h.quantile(0.99)) / 1e3, double(h.max()) / 1e3,
        static_cast<unsigned long long>(h.count()));
    return text;
}

} // namespace cxboard

namespace cxboard {

std::string describe_latencies(const std::string& title, const LatencyRecord& record)
{
    std::string text;
    for (const char* side : {"device", "host"}) {
        text += std::string(side) + " latency " + title + ":\n";
        for (unsigned k = 0; k < kRequestKinds; ++k) {
            const LatencyHistogram& h
                = std::string(side) == "device" ? record.device[k] : record.host[k];
            text += std::string("  ") + kKindNames[k] + " " + describe_latency(h) + "\n";
        }
    }
    return text;
}

} // namespace cxboard
