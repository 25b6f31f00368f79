// Host time of a whole-disk pass through the NAND layer over the NAND model: erase every data
// block, program every page, read every page back (up to 256 MiB of data, or the whole chip when
// it is smaller), as formatting and filling a disk does. The target on the two-plane 2 KiB SLC
// chip (samsung-k9f2g08-da, 256 MiB) is the whole pass within 5 s of host time.
//
// Reported per chip: host_s (wall time of the pass: erase + program + read), erase_s,
// program_s, read_s (its parts), host_MiB_per_s (data programmed and read back per host second),
// device_s (the board's virtual clock over the pass) and polls_per_page (register accesses per
// logical page, the polls a jump of the clock stood in for included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "nand_bench_board.h"

namespace {

using cx::bench::Board;
using Clock = std::chrono::steady_clock;

const char* const kProfiles[] = {"samsung-k9f2g08-da", "samsung-k9f1g08-f1",
    "toshiba-tc58nvg1s3e-da", "micron-mt29f4g08-dc", "samsung-k9f2g16-ca", "samsung-k9f1208-512",
    "samsung-k9gbg08-d7", "hynix-h27ubg8t2b-de", "samsung-tlc-d7-192"};
constexpr int kProfileCount = int(sizeof kProfiles / sizeof kProfiles[0]);
constexpr uint64_t kPassBytes = uint64_t(256) << 20;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

void BM_EraseProgramRead(benchmark::State& state)
{
    Board b(kProfiles[state.range(0)]);
    if (!b.ok) {
        state.SkipWithError("board did not start");
        return;
    }
    state.SetLabel(kProfiles[state.range(0)]);
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint64_t blockBytes = uint64_t(b.block_sec()) * 512;
    const uint32_t blocks = uint32_t(std::min<uint64_t>(b.data_blocks(), kPassBytes / blockBytes));
    std::vector<uint8_t> data(spp * 512), back(spp * 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + 3);
    double erase = 0, program = 0, read = 0;
    uint64_t device = 0, regs = 0, pages = 0;
    for (auto _ : state) {
        const uint64_t t0 = b.now(), r0 = b.system->counters().ops.register_accesses;
        const auto h0 = Clock::now();
        for (uint32_t k = 0; k < blocks; k++)
            FlashBlockErase(b.data_block(k), nullptr);
        FlashWaitBusy(0, nullptr);
        const auto h1 = Clock::now();
        for (uint32_t k = 0; k < blocks; k++)
            for (uint32_t psn = b.data_block(k); psn < b.data_block(k) + b.block_sec(); psn += spp)
                FlashProgEnhanced(psn, data.data(), nullptr, 1);
        FlashWaitBusy(0, nullptr);
        const auto h2 = Clock::now();
        for (uint32_t k = 0; k < blocks; k++)
            for (uint32_t psn = b.data_block(k); psn < b.data_block(k) + b.block_sec(); psn += spp)
                benchmark::DoNotOptimize(
                    FlashReadEnhanced(psn, back.data(), nullptr, static_cast<u8>(spp), 0));
        const auto h3 = Clock::now();
        erase += Seconds(h0, h1);
        program += Seconds(h1, h2);
        read += Seconds(h2, h3);
        device += b.now() - t0;
        regs += b.system->counters().ops.register_accesses - r0;
        pages += uint64_t(blocks) * (b.block_sec() / spp);
        if (back != data)
            state.SkipWithError("data read back differ");
    }
    const double n = double(state.iterations());
    const double bytes = double(blocks) * double(blockBytes);
    state.counters["host_s"] = (erase + program + read) / n;
    state.counters["erase_s"] = erase / n;
    state.counters["program_s"] = program / n;
    state.counters["read_s"] = read / n;
    state.counters["host_MiB_per_s"] = bytes / (1 << 20) / ((program + read) / n);
    state.counters["data_MiB"] = bytes / (1 << 20);
    state.counters["device_s"] = double(device) * 1e-9 / n;
    state.counters["polls_per_page"] = pages ? double(regs) / double(pages) : 0;
}

BENCHMARK(BM_EraseProgramRead)
    ->DenseRange(0, kProfileCount - 1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
