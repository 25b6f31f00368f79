// Latency histograms: percentiles within the bucket precision at every scale, the stored form
// read back as written (a damaged one as empty), and the ledger adding the clean boots'
// latencies up while keeping the last boot that made requests.
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "board_ledger.h"
#include "latency_stats.h"

namespace {

using cxboard::BoardLedger;
using cxboard::LatencyHistogram;
using cxboard::LatencyRecord;
using cxboard::RequestKind;

// Each quantile is compared with the exact value picked from the same samples kept in ascending
// order.
TEST(LatencyHistogram, QuantilesLieWithinTheBucketPrecision)
{
    struct Case {
        uint64_t first, step, count; // values first, first + step, ...
    };
    // The sample sets run from 1..50 up to values above 2^40, so a precision that holds only at
    // small scales fails here.
    const Case cases[] = {{1, 1, 50}, {1000, 7, 1000}, {25'000, 1'000, 400},
        {3'000'000, 123'457, 5000}, {uint64_t(1) << 40, uint64_t(1) << 30, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        LatencyHistogram h;
        std::vector<uint64_t> values;
        for (uint64_t i = 0; i < c.count; ++i)
            values.push_back(c.first + i * c.step);
        // Added from the largest down, so a maximum that merely follows the latest sample would be
        // caught.
        for (auto it = values.rbegin(); it != values.rend(); ++it)
            h.add(*it);
        EXPECT_EQ(h.count(), c.count);
        EXPECT_EQ(h.max(), values.back());
        for (double q : {0.5, 0.9, 0.99, 1.0}) {
            // Nearest rank, counted from 1: for q 0.5 of 50 samples the rank is 25, index 24,
            // value 25.
            const uint64_t exact = values[size_t(std::ceil(q * double(c.count))) - 1];
            const double got = double(h.quantile(q));
            // The margin is 1/32 of the exact value, plus 1 for small values where that share is
            // below one unit: 25 allows about 1.8.
            EXPECT_NEAR(got, double(exact), double(exact) / 32 + 1) << "q " << q;
        }
    }
    EXPECT_EQ(LatencyHistogram().quantile(0.5), 0u);
}

TEST(LatencyHistogram, BucketsCoverEveryValueOnce)
{
    for (uint64_t v : {uint64_t(0), uint64_t(63), uint64_t(64), uint64_t(65), uint64_t(1000),
             uint64_t(123456789), ~uint64_t(0)}) {
        const unsigned b = LatencyHistogram::bucket_of(v);
        ASSERT_LT(b, LatencyHistogram::kBuckets) << v;
        EXPECT_LE(LatencyHistogram::bucket_low(b), v);
        EXPECT_GE(LatencyHistogram::bucket_high(b), v);
        // The last bucket has no successor. For the others, the next must start right after this
        // one ends, leaving neither gap nor overlap.
        if (b + 1 < LatencyHistogram::kBuckets) {
            EXPECT_EQ(LatencyHistogram::bucket_low(b + 1), LatencyHistogram::bucket_high(b) + 1);
        }
    }
}

TEST(LatencyHistogram, StoredFormReadsBackAndDamageReadsEmpty)
{
    LatencyHistogram h;
    // The repeated 77777 takes a bucket holding more than one sample through the stored form.
    for (uint64_t v : {5u, 5000u, 77777u, 77777u, 9000000u})
        h.add(v);
    const LatencyHistogram back = LatencyHistogram::decode(h.encode());
    EXPECT_EQ(back.count(), h.count());
    EXPECT_EQ(back.max(), h.max());
    // Equal texts also cover the spread over the buckets, which count and max alone do not show.
    EXPECT_EQ(back.encode(), h.encode());
    // Damage anywhere voids the whole text: for "3:4;7z" the readable start must not survive as
    // samples.
    for (const char* bad : {"", "3:4", "x:1;5", "99999:1;5", "3:4;", "3:4;7z"})
        EXPECT_EQ(LatencyHistogram::decode(bad).count(), 0u) << bad;
}

TEST(LatencyLedger, CleanBootsAddUpAndTheLastBootWithRequestsIsKept)
{
    // The process ID keeps test processes running at the same time off each other's ledger.
    const std::string image = (std::filesystem::temp_directory_path()
        / ("cx-latency-" + std::to_string(getpid()) + ".nand"))
                                  .string();
    BoardLedger::start_new(image);
    cxboard::LatencyStats first, second;
    // The device latency comes first, then the host's, as the maxima checked below show.
    first.record(RequestKind::read, 100'000, 20'000);
    first.record(RequestKind::flush, 3'000'000, 3'100'000);
    second.record(RequestKind::read, 200'000, 30'000);
    second.record(RequestKind::write, 50'000, 60'000);
    cxboard::BootTally tally;
    tally.device_ns = 7;
    BoardLedger::note_clean_shutdown(image, tally, first.snapshot());
    BoardLedger::note_clean_shutdown(image, tally, second.snapshot());
    BoardLedger::note_clean_shutdown(image, tally, {}); // a boot without requests (info)

    const BoardLedger l = BoardLedger::load(image);
    // The same tally is noted three times, 3 x 7 = 21, so the boot without requests still adds its
    // device time.
    EXPECT_EQ(l.total.device_ns, 21u);
    EXPECT_EQ(l.latency.device[unsigned(RequestKind::read)].count(), 2u);
    EXPECT_EQ(l.latency.device[unsigned(RequestKind::read)].max(), 200'000u);
    EXPECT_EQ(l.latency.host[unsigned(RequestKind::flush)].max(), 3'100'000u);
    // One read, not two: the second boot's latencies stand alone, and the empty third boot did not
    // replace them.
    EXPECT_EQ(l.last_latency.device[unsigned(RequestKind::read)].count(), 1u);
    // Only the first boot flushed, so a count here would mean that its latencies were merged in.
    EXPECT_EQ(l.last_latency.device[unsigned(RequestKind::flush)].count(), 0u);
    EXPECT_EQ(l.last_latency.host[unsigned(RequestKind::write)].max(), 60'000u);
    std::filesystem::remove(cxboard::ledger_path(image));
}

} // namespace
