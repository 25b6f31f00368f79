// eMMC storage throughput through the whole module, as the board runs it.
//
// One boot for the process (a module binds once): a board whose NAND flash is blank, so the
// storage start-up falls back to a 64 MiB eMMC prepared by the boot loader, and the base driver
// stand-in with a 1 MiB write pool. Each iteration moves 1 MiB through the block device in
// requests of 4 KiB or 64 KiB, sequentially or at random aligned places in the first 16 MiB;
// writes end each iteration with a sync, so the time includes the write-back thread's work.
// Reports:
//   - host throughput (bytes_per_second over real time, since the write-back thread does part of
//     the work: how fast the simulation runs on this machine);
//   - cmds_per_MiB: commands on the card bus per MiB moved (the front end merges queued writes
//     and the eMMC path sends one multi-block command per request, so large requests need few);
//   - dev_MiB_per_s: MiB per second of the models' device time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "block_device.h"
#include "emmc_system.h"
#include "kernel_control.h"
#include "loader_emmc.h"
#include "nand_system.h"

namespace {

constexpr uint32_t kEmmcMiB = 64;
constexpr uint32_t kSpanSectors = 16 * 2048;
constexpr uint32_t kIterationSectors = 2048; // 1 MiB

[[noreturn]] void Fail(const std::string& what)
{
    fprintf(stderr, "emmc module bench: %s\n", what.c_str());
    exit(1);
}

// The one boot of the process; its files are removed at exit.
struct EmmcBoot {
    std::filesystem::path dir;
    std::unique_ptr<cx::hw::NandSystem> flash;
    std::unique_ptr<cx::hw::EmmcSystem> emmc;
    std::unique_ptr<cx::basedrv::BlockDevice> dev;

    EmmcBoot()
    {
        dir = std::filesystem::temp_directory_path()
            / ("cx-emmc-module-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        cx::kernel::set_time_scale(0.01);
        auto nand
            = cx::hw::NandSystem::create((dir / "flash.img").string(), "samsung-k9f1g08-f1-small");
        if (!nand)
            Fail(nand.error);
        flash = std::move(nand.system);
        std::string error = cxloader::LoaderMakeEmmcImage((dir / "emmc.img").string(), kEmmcMiB);
        if (!error.empty())
            Fail(error);
        auto card = cx::hw::EmmcSystem::open((dir / "emmc.img").string());
        if (!card)
            Fail(card.error);
        emmc = std::move(card.system);
        flash->attach();
        emmc->attach(); // the flash's models hold the chip's register files
        dev = std::make_unique<cx::basedrv::BlockDevice>(cx::basedrv::Settings{});
        if (dev->bind() != 0)
            Fail("the module did not bind");
        if (dev->capacity() != kEmmcMiB * 2048)
            Fail("the eMMC path does not serve");
    }
    ~EmmcBoot()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        // The module keeps running until the process ends: the models stay.
        (void)flash.release();
        (void)emmc.release();
        (void)dev.release();
    }
    uint64_t Commands()
    {
        std::lock_guard guard(emmc->lock());
        return emmc->host().counters().commands;
    }
    uint64_t DeviceNs()
    {
        std::lock_guard guard(emmc->lock());
        return emmc->clock().now_ns;
    }
};

EmmcBoot& TheBoot()
{
    static EmmcBoot* boot = new EmmcBoot;
    return *boot;
}

void ModuleStream(benchmark::State& state, bool write, bool random)
{
    EmmcBoot& boot = TheBoot();
    const uint32_t sectors = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> buf(size_t{sectors} * 512, 0x3C);
    std::mt19937 rng(4321);
    std::uniform_int_distribution<uint32_t> pick(0, kSpanSectors / sectors - 1);
    const uint64_t commands0 = boot.Commands();
    const uint64_t device0 = boot.DeviceNs();
    uint32_t next = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (uint32_t done = 0; done < kIterationSectors; done += sectors) {
            uint32_t sector = random ? pick(rng) * sectors : next;
            next = (next + sectors) % kSpanSectors;
            int ret = write ? boot.dev->write(sector, sectors, buf.data())
                            : boot.dev->read(sector, sectors, buf.data());
            if (ret != 0) {
                state.SkipWithError("transfer failed");
                return;
            }
        }
        if (write && boot.dev->sync() != 0) {
            state.SkipWithError("sync failed");
            return;
        }
        bytes += uint64_t{kIterationSectors} * 512;
    }
    const double mib = double(bytes) / (1024.0 * 1024.0);
    const double deviceSeconds = double(boot.DeviceNs() - device0) * 1e-9;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["cmds_per_MiB"] = mib > 0 ? double(boot.Commands() - commands0) / mib : 0;
    state.counters["dev_MiB_per_s"] = deviceSeconds > 0 ? mib / deviceSeconds : 0;
}

void BM_EmmcModuleSequentialRead(benchmark::State& state) { ModuleStream(state, false, false); }
void BM_EmmcModuleRandomRead(benchmark::State& state) { ModuleStream(state, false, true); }
void BM_EmmcModuleSequentialWrite(benchmark::State& state) { ModuleStream(state, true, false); }
void BM_EmmcModuleRandomWrite(benchmark::State& state) { ModuleStream(state, true, true); }

BENCHMARK(BM_EmmcModuleSequentialWrite)->Arg(8)->Arg(128)->UseRealTime();
BENCHMARK(BM_EmmcModuleSequentialRead)->Arg(8)->Arg(128)->UseRealTime();
BENCHMARK(BM_EmmcModuleRandomWrite)->Arg(8)->Arg(128)->UseRealTime();
BENCHMARK(BM_EmmcModuleRandomRead)->Arg(8)->Arg(128)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
