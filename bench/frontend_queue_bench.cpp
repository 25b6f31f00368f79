// Request-queue benchmark: queued writes and reads through the operations record, over the real
// FTL, NAND layer and hardware model, with the write pool lent (buffered) and without it
// (unbuffered), side by side.
//
// Each mode runs in a child process of its own (one boot per process, as on the board) on a fresh
// loader-formatted flash. Reported per mode:
//   - acknowledged writes per second of 4 KiB and 64 KiB writes from 1 and 4 threads (the time
//     until the calls return; in buffered mode the thread writes behind them);
//   - bytes copied into the pool per byte written (the one copy of a buffered write), measured from
//     the pool's free space while the thread is kept from executing;
//   - the merge ratio of a sequential stream of 4 KiB writes: writes per queued request;
//   - read latency of random 4 KiB reads (mean, 99th percentile, worst), alone and while a writer
//     streams 64 KiB writes.
// Times are host wall time: the flash model costs no real time, so they measure the front end and
// the layers below it as simulated code.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block_device.h"
#include "cxnand_report_keys.h"
#include "frontend/cxnand_buffer.h"
#include "kernel_control.h"
#include "loader_image.h"
#include "nand_system.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSpan = 16384; // sectors the benchmark works on (8 MiB)

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Boot {
    std::unique_ptr<cx::hw::NandSystem> system;
    std::unique_ptr<cx::basedrv::BlockDevice> dev;
    cxnand_queue_write_t write = nullptr;
    cxnand_queue_read_t read = nullptr;
};

bool StartBoot(Boot& b, const std::string& image, uint32_t pool)
{
    auto created = cx::hw::NandSystem::create(image, "samsung-k9f2g08-da-small");
    if (!created || !cxloader::LoaderFormatNand(*created.system).ok)
        return false;
    b.system = std::move(created.system);
    b.system->attach();
    cx::basedrv::Settings s;
    s.pool_bytes = pool;
    b.dev = std::make_unique<cx::basedrv::BlockDevice>(s);
    if (b.dev->bind() != 0)
        return false;
    b.write = b.dev->slot<cxnand_queue_write_t>(CXNAND_QUEUE_WRITE);
    b.read = b.dev->slot<cxnand_queue_read_t>(CXNAND_QUEUE_READ);
    return true;
}

// Acknowledged writes per second: `threads` writers, each `per_thread` writes of `sectors`.
double WritesPerSecond(Boot& b, uint32_t sectors, unsigned threads, unsigned per_thread)
{
    std::vector<std::thread> pool;
    auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::vector<uint8_t> data(size_t{sectors} * 512, uint8_t(t));
            std::mt19937 rng(t);
            for (unsigned i = 0; i < per_thread; ++i) {
                uint32_t sector = (rng() % (kSpan / sectors)) * sectors;
                b.write(sector, sectors, data.data(), 0);
            }
        });
    for (auto& th : pool)
        th.join();
    double s = Seconds(Clock::now() - start);
    b.dev->sync();
    return threads * per_thread / s;
}

long ReportValue(Boot& b, const char* key)
{
    return long(cxnand_report_number(b.dev->buffer_report().c_str(), key, 16));
}

// Pool bytes per byte written and writes per queued request of a sequential 4 KiB stream, with
// the token held so that nothing is executed meanwhile.
void CopiesAndMerges(Boot& b, double* copied, double* merge)
{
    const unsigned writes = 64;
    std::vector<uint8_t> data(8 * 512, 0x5A);
    wait_for_completion(&cxnand_ops_done);
    long free0 = ReportValue(b, CXNAND_KEY_FREE_SIZE);
    for (unsigned i = 0; i < writes; ++i)
        b.write(20000 + i * 8, 8, data.data(), 0);
    long free1 = ReportValue(b, CXNAND_KEY_FREE_SIZE);
    long queued = ReportValue(b, CXNAND_KEY_WRITE_COUNT);
    complete(&cxnand_ops_done);
    b.dev->sync();
    *copied = double(free0 - free1) / (writes * 8 * 512.0);
    *merge = queued > 0 ? double(writes) / double(queued) : 0;
}

// Mean and 99th percentile of random 4 KiB reads, with a 64 KiB writer beside them or not.
void ReadLatency(Boot& b, bool with_writer, double* mean_us, double* p99_us, double* max_us)
{
    std::atomic<bool> stop{false};
    std::thread writer;
    if (with_writer)
        writer = std::thread([&] {
            std::vector<uint8_t> data(128 * 512, 0x33);
            std::mt19937 rng(9);
            while (!stop.load())
                b.write((rng() % (kSpan / 128)) * 128, 128, data.data(), 0);
        });
    std::vector<double> lat;
    std::vector<uint8_t> buf(8 * 512);
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
        uint32_t sector = (rng() % (kSpan / 8)) * 8;
        auto t0 = Clock::now();
        b.read(sector, 8, buf.data());
        lat.push_back(Seconds(Clock::now() - t0) * 1e6);
    }
    stop.store(true);
    if (writer.joinable())
        writer.join();
    b.dev->sync();
    std::sort(lat.begin(), lat.end());
    double sum = 0;
    for (double v : lat)
        sum += v;
    *mean_us = sum / lat.size();
    *p99_us = lat[lat.size() * 99 / 100];
    *max_us = lat.back();
}

int RunMode(const char* name, uint32_t pool)
{
    std::string image = (std::filesystem::temp_directory_path()
        / ("cx_frontend_bench_" + std::to_string(getpid()) + ".img"))
                            .string();
    Boot b;
    if (!StartBoot(b, image, pool)) {
        std::fprintf(stderr, "%s: no boot\n", name);
        return 1;
    }
    std::printf("== %s (pool %u bytes)\n", name, pool);
    for (uint32_t sectors : {8u, 128u})
        for (unsigned threads : {1u, 4u})
            std::printf("  %3u KiB writes, %u thread(s): %10.0f acknowledged writes/s\n",
                sectors / 2, threads, WritesPerSecond(b, sectors, threads, 400 / threads));
    if (pool != 0) {
        double copied = 0, merge = 0;
        CopiesAndMerges(b, &copied, &merge);
        std::printf("  bytes copied per byte written: %.2f\n", copied);
        std::printf("  merge ratio of a sequential 4 KiB stream: %.1f writes per request\n", merge);
    }
    for (bool with_writer : {false, true}) {
        double mean = 0, p99 = 0, max = 0;
        ReadLatency(b, with_writer, &mean, &p99, &max);
        std::printf("  4 KiB read latency %-22s mean %8.1f us, p99 %8.1f us, max %8.1f us\n",
            with_writer ? "beside a 64 KiB writer:" : "alone:", mean, p99, max);
    }
    b.dev->reboot();
    std::filesystem::remove(image);
    return 0;
}

} // namespace

int main()
{
    int failed = 0;
    for (uint32_t pool : {1u << 20, 0u}) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int rc = RunMode(pool != 0 ? "buffered" : "unbuffered", pool);
            std::fflush(stdout);
            _exit(rc);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        failed |= !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failed;
}
