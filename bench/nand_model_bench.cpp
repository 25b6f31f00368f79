// Throughput of the NAND hardware models for a sequential page stream, driven by raw register
// sequences through the controller (as the NAND layer drives it: read-ahead of the next page
// while the last chunk is copied out; programs confirmed and waited for).
//
// Reported per benchmark: host throughput (bytes_per_second: how fast the models run on this
// machine) and device time (device_us_per_page and device_MiB_per_s: the virtual clock of the
// board, bus accesses plus the chips' busy times).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "../tests/hw/nandc_driver.h"
#include "device_clock.h"
#include "nand_chip.h"

namespace {

using namespace cx::hw;
using namespace cx::hw::test;

struct StreamCase {
    const char* profile;
    unsigned generation;
    unsigned level;
};

const StreamCase kCases[] = {
    {"samsung-k9f1g08-f1-small", 3, 16},
    {"samsung-k9gbg08-d7-small", 4, 24},
    {"hynix-h27ubg8t2b-de-small", 4, 40},
    {"samsung-k9f1208-512-small", 2, 8},
};

struct Bench {
    std::string path = temp_image_path("bench");
    std::unique_ptr<NandSystem> system;
    std::unique_ptr<NandcDriver> driver;
    explicit Bench(const StreamCase& c)
    {
        NandBoardConfig board;
        board.controller_generation = c.generation;
        system = NandSystem::create(path, c.profile, board).system;
        driver = std::make_unique<NandcDriver>(*system);
        driver->init();
        driver->bch(c.level);
    }
    ~Bench()
    {
        driver.reset();
        system.reset();
        std::filesystem::remove(path);
    }
};

void report(benchmark::State& state, NandSystem& system, uint64_t device_ns, uint64_t pages)
{
    const double bytes = double(pages) * system.profile().page_size;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["device_us_per_page"] = double(device_ns) / 1000.0 / double(pages);
    state.counters["device_MiB_per_s"] = bytes / (1024.0 * 1024.0) / (double(device_ns) * 1e-9);
}

void BM_SequentialProgram(benchmark::State& state)
{
    const StreamCase& c = kCases[state.range(0)];
    Bench b(c);
    NandcDriver& d = *b.driver;
    NandChip& chip = b.system->chip(0);
    const ChipProfile& p = b.system->profile();
    const unsigned sectors = p.page_size / 512;
    auto bytes = pattern(sectors * 512, 1);
    auto words = words_for(sectors, 0);
    uint32_t block = 0, page = 0;
    uint64_t pages = 0;
    const uint64_t t0 = b.system->clock().now_ns;
    for (auto _ : state) {
        if (page == 0) {
            d.erase_block(0, chip.row_of(block, 0));
            d.wait_ready();
        }
        d.program_page(0, chip.row_of(block, page), bytes, words);
        d.wait_ready();
        ++pages;
        if (++page == p.pages_per_block) {
            page = 0;
            block = (block + 1) % p.blocks;
        }
    }
    report(state, *b.system, b.system->clock().now_ns - t0, pages);
    state.SetLabel(c.profile);
}

void BM_SequentialRead(benchmark::State& state)
{
    const StreamCase& c = kCases[state.range(0)];
    Bench b(c);
    NandcDriver& d = *b.driver;
    NandChip& chip = b.system->chip(0);
    const ChipProfile& p = b.system->profile();
    const unsigned sectors = p.page_size / 512;
    for (uint32_t page = 0; page < p.pages_per_block; ++page) {
        d.program_page(
            0, chip.row_of(1, page), pattern(sectors * 512, page), words_for(sectors, 0));
        d.wait_ready();
    }
    const bool small = p.small_page();
    const unsigned unit = small ? 1 : 2;
    std::vector<uint8_t> sector(512);
    uint16_t word;
    uint32_t page = 0;
    uint64_t pages = 0;
    auto issue_read = [&](uint32_t pg) {
        d.cmd(0, 0x00);
        d.send_column(0, 0);
        d.send_row(0, chip.row_of(1, pg));
        if (!small)
            d.cmd(0, 0x30);
    };
    d.select(0);
    issue_read(0);
    const uint64_t t0 = b.system->clock().now_ns;
    for (auto _ : state) {
        d.wait_ready();
        const uint32_t next = (page + 1) % p.pages_per_block;
        for (unsigned s = 0; s < sectors; s += unit) {
            d.wait_transfer();
            d.transfer(0, false, s % 4, unit);
            d.wait_transfer();
            benchmark::DoNotOptimize(d.ecc_status());
            // Read-ahead while copying the last chunk; 512-byte pages stream on by themselves.
            if (!small && s + unit == sectors)
                issue_read(next);
            for (unsigned k = 0; k < unit; ++k)
                d.get_sector((s + k) % 4, sector.data(), &word);
        }
        page = next;
        ++pages;
    }
    d.deselect();
    report(state, *b.system, b.system->clock().now_ns - t0, pages);
    state.SetLabel(c.profile);
}

BENCHMARK(BM_SequentialProgram)->DenseRange(0, 3);
BENCHMARK(BM_SequentialRead)->DenseRange(0, 3);

} // namespace

BENCHMARK_MAIN();
