// eMMC backend throughput over the SD/MMC host controller and eMMC card models.
//
// Sequential and random reads and writes through the device manager (SDM_Read / SDM_Write on
// card slot 2, the calls the storage API makes on the eMMC path), in requests of 4 KiB and
// 64 KiB, on a 64 MiB eMMC identified at 48 MHz on the 8-bit bus. Each benchmark reports:
//   - host throughput (bytes_per_second: how fast the simulation runs on this machine);
//   - cmds_per_MiB: commands on the card bus per MiB moved (a request of several sectors is one
//     CMD18 / CMD25 and its CMD12, so large requests need few commands);
//   - dev_MiB_per_s: MiB per second of the models' device time (bus time of commands and data,
//     register accesses, the card's access and programming times).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "emmc/emmc.h"
#include "emmc_board.h"

namespace {

constexpr u32 kCardSectors = 0x20000; // 64 MiB
constexpr u32 kSpanSectors = 0x8000;  // the part of the card a stream runs over (16 MiB)

void EmmcStream(benchmark::State& state, bool write, bool random)
{
    const u32 sectors = static_cast<u32>(state.range(0));
    emmctest::EmmcBoard board(cx::hw::emmc_identity(kCardSectors));
    board.Start();
    emmctest::ArenaBuffer buf(size_t{sectors} * 512, 0x5A);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<u32> pick(0, kSpanSectors / sectors - 1);
    const uint64_t commands0 = board.host().counters().commands;
    const uint64_t device0 = board.sys().clock().now_ns;
    u32 next = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        u32 sector = random ? pick(rng) * sectors : next;
        next = (next + sectors) % kSpanSectors;
        u32 ret = write ? SDM_Write(2, sector, sectors, buf.data())
                        : SDM_Read(2, sector, sectors, buf.data());
        if (ret != SDM_OK) {
            state.SkipWithError("transfer failed");
            break;
        }
        bytes += uint64_t{sectors} * 512;
    }
    const double mib = double(bytes) / (1024.0 * 1024.0);
    const double deviceSeconds = double(board.sys().clock().now_ns - device0) * 1e-9;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["cmds_per_MiB"]
        = mib > 0 ? double(board.host().counters().commands - commands0) / mib : 0;
    state.counters["dev_MiB_per_s"] = deviceSeconds > 0 ? mib / deviceSeconds : 0;
}

void BM_EmmcSequentialRead(benchmark::State& state) { EmmcStream(state, false, false); }
void BM_EmmcRandomRead(benchmark::State& state) { EmmcStream(state, false, true); }
void BM_EmmcSequentialWrite(benchmark::State& state) { EmmcStream(state, true, false); }
void BM_EmmcRandomWrite(benchmark::State& state) { EmmcStream(state, true, true); }

BENCHMARK(BM_EmmcSequentialRead)->Arg(8)->Arg(128);
BENCHMARK(BM_EmmcRandomRead)->Arg(8)->Arg(128);
BENCHMARK(BM_EmmcSequentialWrite)->Arg(8)->Arg(128);
BENCHMARK(BM_EmmcRandomWrite)->Arg(8)->Arg(128);

} // namespace

BENCHMARK_MAIN();
