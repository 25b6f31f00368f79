// The pacer's rules, each as a lower bound on host time (never an upper one: a loaded host may
// be late, it may not be early): a request completes no earlier than SCALE x its device latency,
// waits behind earlier device work included; an idle device banks no time; a model that runs
// ahead of the paced time by more than the lead is held back.
#include <gtest/gtest.h>

#include <thread>

#include "device_pacer.h"

namespace cx::hw {
namespace {

using namespace std::chrono_literals;
using HostClock = DevicePacer::HostClock;

double ms_since(HostClock::time_point t)
{
    return std::chrono::duration<double, std::milli>(HostClock::now() - t).count();
}

TEST(DevicePacer, ARequestCompletesNoEarlierThanScaleTimesItsDeviceLatency)
{
    DevicePacer pacer(0.5);
    uint64_t clock = 1'000'000;
    const auto start = pacer.request_start([&] { return clock; });
    clock += 8'000'000; // 8 ms of flash work
    const DevicePacer::End end = pacer.request_end(start, [&] { return clock; });
    EXPECT_EQ(end.device_ns, 8'000'000u);
    EXPECT_GE(end.done - start.host, 4ms);
    DevicePacer::wait_until(end.done);
    EXPECT_GE(ms_since(start.host), 4.0);
}

TEST(DevicePacer, ARequestQueuedBehindAnotherWaitsForItsWork)
{
    DevicePacer pacer(1.0);
    uint64_t clock = 0;
    auto read = [&] { return clock; };
    const auto first = pacer.request_start(read);
    const auto second = pacer.request_start(read); // queued behind the first
    clock += 3'000'000;
    const DevicePacer::End first_end = pacer.request_end(first, read);
    clock += 2'000'000;
    const DevicePacer::End second_end = pacer.request_end(second, read);
    EXPECT_GE(first_end.done - first.host, 3ms);
    EXPECT_GE(second_end.device_ns, 5'000'000u);
    EXPECT_GE(second_end.done - second.host, 5ms);
}

TEST(DevicePacer, AnIdleDeviceBanksNoTime)
{
    DevicePacer pacer(1.0, 1'000'000);
    uint64_t clock = 0;
    auto read = [&] { return clock; };
    pacer.request_end(pacer.request_start(read), read);
    std::this_thread::sleep_for(20ms); // idle: 20 ms of paced time pass with no work
    const auto start = pacer.request_start(read);
    pacer.keep_pace(6'000'000); // 6 ms of work right after the idle time: held back all the same
    EXPECT_GE(ms_since(start.host), 5.0) << "the idle time was counted as work done";
}

TEST(DevicePacer, AModelRunningAheadByMoreThanTheLeadIsHeldBack)
{
    DevicePacer pacer(1.0, 1'000'000); // a lead of 1 ms
    uint64_t clock = 0;
    const auto start = pacer.request_start([&] { return clock; });
    pacer.keep_pace(500'000); // within the lead: no wait needed
    pacer.keep_pace(6'000'000);
    EXPECT_GE(ms_since(start.host), 5.0);
}

} // namespace
} // namespace cx::hw
