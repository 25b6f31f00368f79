// Page-operation throughput over the NAND hardware model.
//
// Sequential and random page reads (FlashReadEnhanced) and programs (FlashProgEnhanced) on a few
// chip classes. Each benchmark reports:
//   - host throughput (bytes_per_second: how fast the simulation runs on this machine);
//   - dev_ns_per_page: device time per logical page from the model's virtual clock;
//   - of_limit: the chip's own limit divided by that device time. The limit of a read is, per
//     physical page, tR plus the time the page register takes to stream out over the chip's bus
//     (page and spare bytes at its cycle time): these chips have no cache register for reads, so
//     the next page can only load once the current one has streamed out. Read-ahead therefore
//     hides tR behind the host's own work between two reads (the FTL's), not behind the stream;
//     a bare stream of reads shows little of it. The limit of a program is one tPROG per physical
//     page (on MLC and TLC the mean of the lower and upper figures), or per page pair when both
//     planes program together. Read-ahead (the next page loads while the current one is copied)
//     and cache programming (the next page is taken while the last one programs) are what bring
//     the sequential streams close to 1.
// Random reads pass no read-ahead hint; random programs go to the next page of a random block.
// copy_share is the part of the device time that copying the data through the controller's buffer
// memory takes at the least: every sector crosses it 4 bytes per access. The difference between
// the sequential and the random read per page is the tR that read-ahead hides.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "nand_bench_board.h"

namespace {

using cx::bench::Board;

// Every chip class of the profile table, in its small test variant.
const char* const kProfiles[]
    = {"samsung-k9f1g08-f1-small", "samsung-k9f2g08-da-small", "samsung-k9gbg08-d7-small",
        "hynix-h27ubg8t2b-de-small", "samsung-k9f1208-512-small", "samsung-tlc-d7-192-small",
        "toshiba-tc58nvg1s3e-da-small", "micron-mt29f4g08-dc-small", "samsung-k9f2g16-ca-small"};
constexpr int kProfileCount = int(sizeof kProfiles / sizeof kProfiles[0]);

constexpr uint32_t kBlocks = 4; // blocks a stream runs over

// Register accesses of the CPU so far (each costs the board's bus access time on the device clock).
uint64_t RegisterAccesses(Board& b) { return b.system->counters().ops.register_accesses; }

// The read limit per logical page: per physical page tR, then the page register's stream over
// the chip's bus.
double ReadLimitNs(Board& b)
{
    const cx::hw::ChipProfile& p = b.system->profile();
    const double stream
        = double(p.page_register_size()) / (p.bus16 ? 2 : 1) * p.timings.bus_cycle_ns;
    return double(b.phys_per_page()) * (double(p.timings.read_ns) + stream);
}

void Report(benchmark::State& state, Board& b, uint64_t pages, uint64_t deviceNs, uint64_t accesses,
    double limitNsPerPage)
{
    const double perPage = pages ? double(deviceNs) / double(pages) : 0;
    state.counters["dev_ns_per_page"] = perPage;
    state.counters["of_limit"] = perPage > 0 ? limitNsPerPage / perPage : 0;
    // Share of the device time that copying the data through the controller's buffer memory takes
    // at the least (128 word accesses per sector).
    const double copyNs = double(gFlashInfo.secPerPage) * 128 * b.system->board().buffer_access_ns;
    state.counters["copy_share"] = perPage > 0 ? copyNs / perPage : 0;
    state.counters["regs_per_page"] = pages ? double(accesses) / double(pages) : 0;
    state.SetBytesProcessed(int64_t(pages) * gFlashInfo.secPerPage * 512);
}

// tPROG over the pages of a block: on MLC and TLC lower pages take the short figure, the others
// (one or two per lower page) the long one.
double MeanProgramNs(Board& b)
{
    const cx::hw::ChipTimings& t = b.system->profile().timings;
    if (!t.program_upper_ns)
        return t.program_ns;
    const double levels = b.system->profile().cell_type == 1 ? 2 : 3;
    return (t.program_ns + (levels - 1) * t.program_upper_ns) / levels;
}

// Names the run after its chip, or marks it failed when the board did not start.
bool Started(benchmark::State& state, const Board& b)
{
    if (!b.ok) {
        state.SkipWithError("board did not start");
        return false;
    }
    state.SetLabel(kProfiles[state.range(0)]);
    return true;
}

// Fills kBlocks blocks so the reads have data to return.
void FillBlocks(Board& b, std::vector<uint8_t>& buf)
{
    const uint32_t spp = gFlashInfo.secPerPage;
    for (uint32_t k = 0; k < kBlocks; k++) {
        const uint32_t block = b.data_block(k);
        FlashBlockErase(block, nullptr);
        for (uint32_t psn = block; psn < block + b.block_sec(); psn += spp)
            FlashProgEnhanced(psn, buf.data(), nullptr, 0);
    }
    FlashWaitBusy(0, nullptr);
}

void BM_ReadSequential(benchmark::State& state)
{
    Board b(kProfiles[state.range(0)]);
    if (!Started(state, b))
        return;
    const uint32_t spp = gFlashInfo.secPerPage;
    std::vector<uint8_t> buf(spp * 512, 0x5A);
    FillBlocks(b, buf);
    const uint32_t pagesPerStream = kBlocks * b.block_sec() / spp;
    uint64_t pages = 0, deviceNs = 0, accesses = 0;
    for (auto _ : state) {
        const uint64_t start = b.now(), regs = RegisterAccesses(b);
        for (uint32_t i = 0; i < pagesPerStream; i++)
            benchmark::DoNotOptimize(FlashReadEnhanced(
                b.data_block(0) + i * spp, buf.data(), nullptr, static_cast<u8>(spp), 0));
        deviceNs += b.now() - start;
        accesses += RegisterAccesses(b) - regs;
        pages += pagesPerStream;
    }
    Report(state, b, pages, deviceNs, accesses, ReadLimitNs(b));
}

void BM_ReadRandom(benchmark::State& state)
{
    Board b(kProfiles[state.range(0)]);
    if (!Started(state, b))
        return;
    const uint32_t spp = gFlashInfo.secPerPage;
    std::vector<uint8_t> buf(spp * 512, 0x5A);
    FillBlocks(b, buf);
    const uint32_t pagesTotal = kBlocks * b.block_sec() / spp;
    std::mt19937 rng(7);
    uint64_t pages = 0, deviceNs = 0, accesses = 0;
    for (auto _ : state) {
        const uint32_t i = rng() % pagesTotal;
        const uint64_t start = b.now(), regs = RegisterAccesses(b);
        benchmark::DoNotOptimize(FlashReadEnhanced(b.data_block(0) + i * spp, buf.data(), nullptr,
            static_cast<u8>(spp), FLASH_NO_READ_AHEAD));
        deviceNs += b.now() - start;
        accesses += RegisterAccesses(b) - regs;
        pages++;
    }
    Report(state, b, pages, deviceNs, accesses, ReadLimitNs(b));
}

// Programs: range(1) = 1 switches cache programming on (as a flash-info record may).
void BM_ProgramSequential(benchmark::State& state)
{
    Board b(kProfiles[state.range(0)]);
    if (!Started(state, b))
        return;
    const bool cache = state.range(1) != 0;
    gFlashInfo.cacheProgEn = cache ? 1 : 0;
    state.SetLabel(std::string(kProfiles[state.range(0)]) + (cache ? " cache" : ""));
    const uint32_t spp = gFlashInfo.secPerPage;
    std::vector<uint8_t> buf(spp * 512, 0xA5);
    uint64_t pages = 0, deviceNs = 0, accesses = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t k = 0; k < kBlocks; k++)
            FlashBlockErase(b.data_block(k), nullptr);
        state.ResumeTiming();
        const uint64_t start = b.now(), regs = RegisterAccesses(b);
        for (uint32_t k = 0; k < kBlocks; k++)
            for (uint32_t psn = b.data_block(k); psn < b.data_block(k) + b.block_sec(); psn += spp)
                FlashProgEnhanced(psn, buf.data(), nullptr, 1);
        FlashWaitBusy(0, nullptr);
        deviceNs += b.now() - start;
        accesses += RegisterAccesses(b) - regs;
        pages += kBlocks * b.block_sec() / spp;
    }
    const uint32_t serial = gFlashInfo.planeNum == 2 ? 1 : b.phys_per_page();
    Report(state, b, pages, deviceNs, accesses, double(serial) * MeanProgramNs(b));
}

void BM_ProgramRandom(benchmark::State& state)
{
    Board b(kProfiles[state.range(0)]);
    if (!Started(state, b))
        return;
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t pagesPerBlock = b.block_sec() / spp;
    std::vector<uint8_t> buf(spp * 512, 0xA5);
    std::vector<uint32_t> next(kBlocks, pagesPerBlock);
    std::mt19937 rng(11);
    uint64_t pages = 0, deviceNs = 0, accesses = 0;
    for (auto _ : state) {
        const uint32_t k = rng() % kBlocks;
        if (next[k] == pagesPerBlock) {
            state.PauseTiming();
            FlashBlockErase(b.data_block(k), nullptr);
            next[k] = 0;
            state.ResumeTiming();
        }
        const uint64_t start = b.now(), regs = RegisterAccesses(b);
        FlashProgEnhanced(b.data_block(k) + next[k]++ * spp, buf.data(), nullptr, 0);
        FlashWaitBusy(0, nullptr);
        deviceNs += b.now() - start;
        accesses += RegisterAccesses(b) - regs;
        pages++;
    }
    const uint32_t serial = gFlashInfo.planeNum == 2 ? 1 : b.phys_per_page();
    Report(state, b, pages, deviceNs, accesses, double(serial) * MeanProgramNs(b));
}

BENCHMARK(BM_ReadSequential)->DenseRange(0, kProfileCount - 1);
BENCHMARK(BM_ReadRandom)->DenseRange(0, kProfileCount - 1);
BENCHMARK(BM_ProgramSequential)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kProfileCount - 1, 1), {0, 1}});
BENCHMARK(BM_ProgramRandom)->DenseRange(0, kProfileCount - 1);

} // namespace

BENCHMARK_MAIN();
