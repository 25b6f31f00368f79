// The FTL's throughput and write amplification over the real NAND layer over the NAND model, on
// a filled device of an SLC and an MLC chip.
//
// One boot fills the logical space with sequential 128 KiB writes, then runs, each phase ending
// with a flush of the held-back page: a sequential 128 KiB rewrite of the whole space, the same
// rewrite with the cache-program confirm allowed (the flash-info record decides it), random
// 4 KiB writes, random 512-byte writes, a sequential read of the whole space (checked against
// what was written) and random 4 KiB reads; it closes the FTL. A second boot measures the clean
// start-up and ends without a close after one write, a third measures the full scan that follows.
//
// Per phase: host_MiB/s (wall time of the FTL calls), dev_ms/MiB (the board's virtual clock),
// of_limit (device time over the chip's own limit: for writes one tPROG per FTL page, or per
// physical page where the FTL page spans several and the planes do not program together, with
// MLC's mean of the lower and upper tPROG and cache programming hiding the transfer; for reads
// tR per physical page the request covers plus the stream of its sectors and their spare bytes
// over the chip's bus; with_erases adds tBERS per block erase
// the phase caused to that limit), pages programmed and blocks erased per
// host page written (physical pages, from the model's counters), and page reads per host page.
// Targets: sequential writes with write amplification at most 1.05 and of_limit at most 1.10; a
// clean start-up reads only the info pages, the snapshot and the map pages it needs.
//
// Usage: ftl_bench [profile...] (default: the SLC and MLC profiles below).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "device_clock.h"
#include "ftl/ftl.h"
#include "ftl/ftl_scan.h"
#include "ftl_board.h"
#include "kernel_control.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"

namespace {

using ftltest::Boot;
using ftltest::BootContext;
using ftltest::BootResult;
using ftltest::FtlImage;
using ftltest::Profile;
using HostClock = std::chrono::steady_clock;

constexpr uint32_t kSeqSectors = 256; // 128 KiB
constexpr uint32_t kRandomReads = 3000;
// Random writes on a chip with 512-sector blocks; larger blocks get proportionally fewer, since
// nearly every random write of a filled device costs a block merge.
constexpr uint32_t kRandomWrites = 3000;

uint32_t RandomWrites() { return std::max(200u, kRandomWrites * 512 / gFtlInfo.secPerBlk); }

// What one phase of the workload cost.
struct Meter {
    BootContext& ctx;
    const char* name;
    uint64_t dev0, prog0, erase0, read0;
    HostClock::duration host{};
    uint64_t sectors = 0;
    uint64_t touched = 0;

    Meter(BootContext& c, const char* n)
        : ctx(c), name(n), dev0(c.system().clock().now_ns), prog0(c.Programs()), erase0(c.Erases()),
          read0(c.PageReads())
    { }
    // Runs one FTL call, timing it on the host.
    template <class F>
    void Call(uint32_t n, F&& f)
    {
        const auto t0 = HostClock::now();
        if (f() != 0)
            ctx.Fail(std::string(name) + ": FTL call failed");
        host += HostClock::now() - t0;
        sectors += n;
        // Physical pages the request covers (requests start on a physical page).
        touched += (n + gFlashInfo.secPerPhyPage - 1) / gFlashInfo.secPerPhyPage;
    }
    void Flush()
    {
        const auto t0 = HostClock::now();
        FtlDelayWriteCacheEn(0);
        FtlDelayWriteCacheEn(1);
        host += HostClock::now() - t0;
    }
    void Report()
    {
        const std::string p = name;
        ctx.Put(p + ".host_us", uint64_t(std::chrono::duration<double, std::micro>(host).count()));
        ctx.Put(p + ".dev_ns", ctx.system().clock().now_ns - dev0);
        ctx.Put(p + ".sectors", sectors);
        ctx.Put(p + ".touched", touched);
        ctx.Put(p + ".programs", ctx.Programs() - prog0);
        ctx.Put(p + ".erases", ctx.Erases() - erase0);
        ctx.Put(p + ".reads", ctx.PageReads() - read0);
    }
};

// Sector contents naming the LBA and its generation (the first 8 bytes carry both, so checking
// a sector needs no pattern of its own).
void Stamp(uint8_t* sector, uint32_t lba, uint32_t gen)
{
    const uint32_t tag[2] = {lba, gen};
    std::memcpy(sector, tag, sizeof tag);
    std::memset(sector + sizeof tag, uint8_t(lba * 7 + gen), 512 - sizeof tag);
}

struct Workload {
    BootContext& ctx;
    uint32_t capacity;
    std::vector<uint32_t> gen; // per sector: the generation last written
    std::vector<uint8_t> buf;
    std::mt19937 rng{12345};

    explicit Workload(BootContext& c) : ctx(c), capacity(FtlGetCapacity(255)), gen(capacity, 0)
    {
        buf.resize(kSeqSectors * 512);
    }

    void Write(Meter& m, uint32_t lba, uint32_t n, uint32_t g)
    {
        for (uint32_t s = 0; s < n; s++) {
            Stamp(&buf[s * 512], lba + s, g);
            gen[lba + s] = g;
        }
        m.Call(n, [&] { return FtlWrite(0, lba, n, buf.data()); });
    }
    void Check(uint32_t lba, uint32_t n)
    {
        for (uint32_t s = 0; s < n; s++) {
            uint32_t tag[2];
            std::memcpy(tag, &buf[s * 512], sizeof tag);
            if (tag[0] != lba + s || tag[1] != gen[lba + s]) {
                ctx.Fail("LBA " + std::to_string(lba + s) + " reads LBA " + std::to_string(tag[0])
                    + " generation " + std::to_string(tag[1]) + ", expected generation "
                    + std::to_string(gen[lba + s]));
                return;
            }
        }
    }
    void Read(Meter& m, uint32_t lba, uint32_t n)
    {
        m.Call(n, [&] { return FtlRead(0, lba, n, buf.data()); });
        Check(lba, n);
    }

    void Sequential(const char* name, uint32_t g)
    {
        Meter m(ctx, name);
        for (uint32_t lba = 0; lba < capacity; lba += kSeqSectors)
            Write(m, lba, std::min(kSeqSectors, capacity - lba), g);
        m.Flush();
        m.Report();
    }
    void Random(const char* name, uint32_t count, uint32_t n, uint32_t g)
    {
        Meter m(ctx, name);
        for (uint32_t i = 0; i < count; i++)
            Write(m, uint32_t(rng() % (capacity / n)) * n, n, g);
        m.Flush();
        m.Report();
    }
    void ReadSequential()
    {
        Meter m(ctx, "read_seq_128k");
        for (uint32_t lba = 0; lba < capacity; lba += kSeqSectors)
            Read(m, lba, std::min(kSeqSectors, capacity - lba));
        m.Report();
    }
    void ReadRandom()
    {
        Meter m(ctx, "read_rand_4k");
        for (uint32_t i = 0; i < kRandomReads; i++)
            Read(m, uint32_t(rng() % (capacity / 8)) * 8, 8);
        m.Report();
    }
};

// The FTL block a physical block of the model belongs to.
uint32_t FtlBlockOf(const cx::hw::ChipProfile& p, unsigned cs, uint32_t phys)
{
    uint64_t sec = 0;
    for (unsigned c = 0; c < cs; c++)
        sec += gFlashInfo.chipSec[c];
    sec += uint64_t(phys) * p.pages_per_block * gFlashInfo.secPerPhyPage;
    return uint32_t(sec / gFtlInfo.secPerBlk);
}

// Page reads of the start-up, per FTL block and its role.
void PutStartupReads(BootContext& ctx)
{
    const FtlInfo& f = gFtlInfo;
    const cx::hw::ChipProfile& p = ctx.system().profile();
    std::map<std::string, uint64_t> byRole;
    for (unsigned cs = 0; cs < 4; cs++) {
        const auto& blocks = ctx.system().counters().blocks[cs];
        for (uint32_t phys = 0; phys < blocks.size(); phys++) {
            if (!blocks[phys].reads)
                continue;
            const uint32_t b = FtlBlockOf(p, cs, phys);
            std::string role = "data";
            if (b < f.firstFtlBlk)
                role = "loader";
            else if (b == f.infoBlk)
                role = "info";
            else if (b == f.bbtBlkA || b == f.bbtBlkB)
                role = "bbt";
            else if (b == f.remapBlk)
                role = "map";
            else if (b == f.ecTblBlk)
                role = "ec";
            else if (b == f.exchJournalBlk)
                role = "exch_journal";
            else if (b == f.pageRemapBlk)
                role = "page_remap";
            else
                for (u16 c : f.cacheBlk)
                    if (c && c == b)
                        role = "cache";
            byRole[role] += blocks[phys].reads;
        }
    }
    for (const auto& [role, reads] : byRole)
        ctx.Put("startup." + role, reads);
}

double MeanProgramNs(const cx::hw::ChipProfile& p)
{
    const cx::hw::ChipTimings& t = p.timings;
    if (!t.program_upper_ns)
        return t.program_ns;
    const double levels = p.cell_type == 1 ? 2 : 3;
    return (t.program_ns + (levels - 1) * t.program_upper_ns) / levels;
}

void PutGeometry(BootContext& ctx)
{
    const cx::hw::ChipProfile& p = ctx.system().profile();
    const uint32_t physPerPage = gFtlInfo.secPerPage / gFlashInfo.secPerPhyPage;
    const uint32_t serial = gFlashInfo.planeNum == 2 ? 1 : physPerPage;
    const double stream
        = double(p.page_register_size()) / (p.bus16 ? 2 : 1) * p.timings.bus_cycle_ns;
    ctx.Put("sec_per_page", gFtlInfo.secPerPage);
    ctx.Put("sec_per_phys_page", gFlashInfo.secPerPhyPage);
    ctx.Put("sec_per_blk", gFtlInfo.secPerBlk);
    ctx.Put("capacity", FtlGetCapacity(255));
    ctx.Put("phys_blocks", gFtlInfo.totalPhyBlk);
    ctx.Put("planes", gFlashInfo.planeNum);
    ctx.Put("cache_prog", gFlashInfo.cacheProgEn);
    ctx.Put("prog_limit_ns", uint64_t(serial * MeanProgramNs(p)));
    // A read: tR per physical page it covers, then the stream of its sectors with their spare.
    ctx.Put("read_tr_ns", p.timings.read_ns);
    ctx.Put("read_stream_ps_per_sector", uint64_t(stream * 1000 / gFlashInfo.secPerPhyPage));
    ctx.Put("erase_ns", p.timings.erase_ns);
    // Without cache programming every physical page streams in before its program starts.
    ctx.Put("prog_nocache_ns", uint64_t(serial * MeanProgramNs(p) + physPerPage * stream));
}

double Get(const BootResult& r, const std::string& k) { return double(r.Value(k)); }

void PrintPhase(const BootResult& r, const char* phase, bool write)
{
    const std::string p = phase;
    const double sectors = Get(r, p + ".sectors");
    const double mib = sectors / 2048;
    const double hostS = Get(r, p + ".host_us") * 1e-6;
    const double devMs = Get(r, p + ".dev_ns") * 1e-6;
    const double hostPhysPages = sectors / Get(r, "sec_per_phys_page");
    const double ftlPages = sectors / Get(r, "sec_per_page");
    const double limitMs = write ? ftlPages * Get(r, "prog_limit_ns") * 1e-6
                                 : (Get(r, p + ".touched") * Get(r, "read_tr_ns")
                                       + sectors * Get(r, "read_stream_ps_per_sector") * 1e-3)
            * 1e-6;
    std::printf("  %-16s %8.1f MiB %8.1f host_MiB/s %9.2f dev_ms/MiB %6.3f of_limit", phase, mib,
        hostS > 0 ? mib / hostS : 0, devMs / mib, devMs / limitMs);
    if (write) {
        // The limit with the phase's block erases added (the planes of a block erase together).
        const double eraseMs = Get(r, p + ".erases") / Get(r, "planes") * Get(r, "erase_ns") * 1e-6;
        std::printf(" %6.3f with_erases  WA %.3f pages/page  %.4f erases/page",
            devMs / (limitMs + eraseMs), Get(r, p + ".programs") / hostPhysPages,
            Get(r, p + ".erases") / hostPhysPages);
    }
    std::printf("  %.3f reads/page\n", Get(r, p + ".reads") / hostPhysPages);
}

void PrintStartup(const BootResult& r, const char* what)
{
    std::printf("  %-16s init=%d page_reads=%llu:", what, r.initResult,
        (unsigned long long)r.Value("init_page_reads"));
    for (const auto& [k, v] : r.values)
        if (k.rfind("startup.", 0) == 0)
            std::printf(" %s=%llu", k.c_str() + 8, (unsigned long long)v);
    std::printf("\n");
}

bool Run(const Profile& profile)
{
    FtlImage image(profile);
    if (!image.ok()) {
        std::printf("%s: %s\n", profile.chip, image.error().c_str());
        return false;
    }
    const auto t0 = HostClock::now();
    BootResult work = Boot(image, [](BootContext& ctx) {
        PutGeometry(ctx);
        Workload w(ctx);
        w.Sequential("fill_seq_128k", 1);
        w.Sequential("write_seq_128k", 2);
        // The loader's flash-info record decides whether the cache-program confirm may be used;
        // the same rewrite with it allowed shows what the FTL's batches reach then.
        const u8 cacheProg = gFlashInfo.cacheProgEn;
        gFlashInfo.cacheProgEn = 1;
        w.Sequential("write_seq_cache", 5);
        gFlashInfo.cacheProgEn = cacheProg;
        w.Random("write_rand_4k", RandomWrites(), 8, 3);
        w.Random("write_rand_512", RandomWrites(), 1, 4);
        w.ReadSequential();
        w.ReadRandom();
        FtlClose();
    });
    BootResult clean = Boot(image, [](BootContext& ctx) {
        PutStartupReads(ctx);
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        std::vector<uint8_t> one(512, 0x5A);
        FtlWrite(0, 0, 1, one.data());
        FlashWaitBusy(0, nullptr);
        // No close: the next start-up scans.
    });
    BootResult scan = Boot(image, [](BootContext& ctx) {
        PutStartupReads(ctx);
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        ctx.Put("blocks", gFtlInfo.totalPhyBlk);
    });
    const double wall = std::chrono::duration<double>(HostClock::now() - t0).count();

    std::printf(
        "%s: FTL page %llu sectors (physical %llu), block %llu sectors, %llu blocks, "
        "%.1f MiB logical, planes %llu, cache program %llu; limits %llu ns/page program, "
        "tR %llu ns + %.1f ns/sector read (program without cache %llu ns/page); %.1f s wall\n",
        profile.chip, (unsigned long long)work.Value("sec_per_page"),
        (unsigned long long)work.Value("sec_per_phys_page"),
        (unsigned long long)work.Value("sec_per_blk"),
        (unsigned long long)work.Value("phys_blocks"), Get(work, "capacity") / 2048,
        (unsigned long long)work.Value("planes"), (unsigned long long)work.Value("cache_prog"),
        (unsigned long long)work.Value("prog_limit_ns"),
        (unsigned long long)work.Value("read_tr_ns"), Get(work, "read_stream_ps_per_sector") * 1e-3,
        (unsigned long long)work.Value("prog_nocache_ns"), wall);
    for (const char* p :
        {"fill_seq_128k", "write_seq_128k", "write_seq_cache", "write_rand_4k", "write_rand_512"})
        PrintPhase(work, p, true);
    for (const char* p : {"read_seq_128k", "read_rand_4k"})
        PrintPhase(work, p, false);
    PrintStartup(clean, clean.Value("scanned") ? "start-up (scan!)" : "clean start-up");
    PrintStartup(scan, scan.Value("scanned") ? "full scan" : "start-up (no scan!)");
    bool ok = true;
    for (const BootResult* r : {&work, &clean, &scan})
        if (!r->ok() || r->initResult != 0) {
            std::printf("  FAILED: init %d, %s\n", r->initResult, r->failure.c_str());
            ok = false;
        }
    std::fflush(stdout);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<Profile> profiles;
    for (int i = 1; i < argc; i++)
        profiles.push_back({argv[i], 4});
    if (profiles.empty())
        profiles = {{"samsung-k9f2g08-da-small", 4}, {"samsung-k9gbg08-d7-small", 4}};
    bool ok = true;
    for (const Profile& p : profiles)
        ok = Run(p) && ok;
    return ok ? 0 : 1;
}
