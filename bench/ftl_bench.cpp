// FTL benchmark over the NAND model: a device filled by sequential 128 KiB writes, then random
// 4 KiB and random 512-byte writes, sequential and random reads, and the page reads of a clean
// start-up and of a full scan. Each phase runs in the boots of tests/ftl's board (one child
// process per boot). Reported per profile and phase: host MiB/s (wall time), device time per MiB
// (the model's clock), its ratio to the chip's own limit (tPROG, or tR, plus the transfer per
// physical page, with two planes in parallel where the chip has them), and the write
// amplification (physical pages programmed and blocks erased per host page written).
//
// Usage: ftl_bench [profile ...] (default: an SLC and an MLC test profile).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "chip_profile.h"
#include "device_clock.h"
#include "ftl/ftl.h"
#include "ftl_board.h"
#include "kernel_control.h"
#include "nand_system.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Phase {
    const char* name;
    bool write;
    uint32_t sectors; // per request
    bool random;
};

const Phase kPhases[] = {
    {"fill_seq_128k", true, 256, false},
    {"write_seq_128k", true, 256, false},
    {"write_rand_4k", true, 8, true},
    {"write_rand_512", true, 1, true},
    {"read_seq_128k", false, 256, false},
    {"read_rand_4k", false, 8, true},
};

void RunProfile(const char* chip)
{
    ftltest::FtlImage image({chip, 4});
    if (!image.ok()) {
        std::printf("%s: %s\n", chip, image.error().c_str());
        return;
    }
    ftltest::BootResult r = ftltest::Boot(image, [&](ftltest::BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        const cx::hw::ChipProfile& p = ctx.system().profile();
        const uint32_t S = f.secPerPage;
        const uint32_t cap = FtlGetCapacity(255);
        const double physPerFtlPage = double(S) * 512 / p.page_size;
        const double prog = p.timings.program_upper_ns
            ? (p.timings.program_ns + p.timings.program_upper_ns) / 2.0
            : p.timings.program_ns;
        const double xfer = double(p.page_size + p.spare_size) * p.timings.bus_cycle_ns;
        const double perMiB = 1048576.0 / p.page_size / p.planes;
        const double progLimit = (prog + xfer * p.planes) * perMiB; // ns per MiB
        const double readLimit = (p.timings.read_ns + xfer * p.planes) * perMiB;
        std::mt19937 rng(1);
        std::vector<uint8_t> buf(256 * 512);
        for (size_t i = 0; i < buf.size(); i++)
            buf[i] = uint8_t(i * 13 + 7);
        FtlDelayWriteCacheEn(0);
        for (const Phase& ph : kPhases) {
            const uint64_t bytes = ph.random ? uint64_t(cap) * 512 / 32 : uint64_t(cap) * 512;
            const uint64_t requests = bytes / (ph.sectors * 512);
            const uint64_t t0 = ctx.system().clock().now_ns, p0 = ctx.Programs(), e0 = ctx.Erases();
            const auto h0 = Clock::now();
            for (uint64_t i = 0; i < requests; i++) {
                const uint32_t slots = cap / ph.sectors;
                const uint32_t lba = (ph.random ? rng() % slots : uint32_t(i % slots)) * ph.sectors;
                if (ph.write)
                    FtlWrite(0, lba, ph.sectors, buf.data());
                else
                    FtlRead(0, lba, ph.sectors, buf.data());
            }
            const double host = std::chrono::duration<double>(Clock::now() - h0).count();
            const double dev = double(ctx.system().clock().now_ns - t0);
            const double mib = double(requests) * ph.sectors * 512 / 1048576.0;
            const double hostPages = double(requests) * ph.sectors / S;
            std::printf("%-28s %-15s host %8.2f MiB/s  device %9.3f ms/MiB  x%5.2f of the chip"
                        "  programs/page %5.2f  erases/page %6.4f\n",
                chip, ph.name, mib / host, dev / mib / 1e6,
                dev / mib / (ph.write ? progLimit : readLimit),
                ph.write ? (ctx.Programs() - p0) / physPerFtlPage / hostPages : 0.0,
                ph.write ? (ctx.Erases() - e0) / hostPages : 0.0);
            std::fflush(stdout); // the boot ends with _exit
        }
        FtlClose();
    });
    if (!r.ok())
        std::printf("%s: %s\n", chip, r.failure.c_str());
    ftltest::BootResult clean = ftltest::Boot(image, [](ftltest::BootContext& ctx) {
        std::vector<uint8_t> one(4096);
        FtlWrite(0, 0, 8, one.data()); // then a power loss: the next start-up scans
    });
    ftltest::BootResult scan = ftltest::Boot(
        image, [](ftltest::BootContext& ctx) { ctx.Put("blocks", gFtlInfo.totalPhyBlk); });
    std::printf("%-28s start-up page reads: clean %llu, full scan %llu (%u blocks)\n", chip,
        (unsigned long long)clean.Value("init_page_reads"),
        (unsigned long long)scan.Value("init_page_reads"), (unsigned)scan.Value("blocks"));
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<const char*> chips;
    for (int i = 1; i < argc; i++)
        chips.push_back(argv[i]);
    if (chips.empty())
        chips = {"samsung-k9f2g08-da-small", "samsung-k9gbg08-d7-small"};
    for (const char* c : chips)
        RunProfile(c);
    return 0;
}
