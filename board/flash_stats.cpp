// Flash counters for `info` and the ledger. Write amplification is the flash's programmed data
// over the data the host wrote: pages programmed times the page's sectors, over host sectors.
#include "flash_stats.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>

#include "device_clock.h"
#include "flash_image.h"

namespace cxboard {

// Visits each block of each chip select. Factory-marked blocks count towards the total but not
// towards the erase figures: erase counts 2, 4 and 6 plus one marked block give 4 blocks, min 2,
// avg 4, max 6.
FlashWear read_wear(cx::hw::NandSystem& system)
{
    std::lock_guard guard(system.lock());
    cx::hw::FlashImage& image = system.image();
    FlashWear w;
    uint64_t sum = 0;
    // Starts at the largest value so that the first usable block replaces it; with no usable block
    // it is set back to 0 below.
    w.min_erases = std::numeric_limits<uint32_t>::max();
    for (unsigned cs = 0; cs < image.chip_selects(); ++cs) {
        for (uint32_t b = 0; b < image.profile().blocks; ++b) {
            // One state word holds both the erase count and the factory mark.
            uint32_t state = image.block_state(cs, b);
            uint32_t erases = state & cx::hw::kBlockEraseCountMask;
            if (state & cx::hw::kBlockFactoryBad) {
                ++w.factory_bad;
                continue;
            }
            ++w.blocks;
            sum += erases;
            w.min_erases = std::min(w.min_erases, erases);
            w.max_erases = std::max(w.max_erases, erases);
        }
    }
    // Here `blocks` still counts usable blocks alone, which makes it the right divisor. The marked
    // ones are added only after the average is taken.
    if (w.blocks == 0)
        w.min_erases = 0;
    else
        w.avg_erases = double(sum) / w.blocks;
    w.blocks += w.factory_bad;
    return w;
}

// Fills in the device's side only. The host sector counts keep their initial values, and without
// them `describe_tally` prints no write amplification.
BootTally boot_tally(cx::hw::NandSystem& system)
{
    std::lock_guard guard(system.lock());
    const cx::hw::NandOperationCounts& ops = system.counters().ops;
    BootTally t;
    t.device_ns = system.clock().now_ns;
    t.pages_programmed = ops.programs;
    t.pages_read = ops.page_reads;
    t.blocks_erased = ops.erases;
    return t;
}

namespace {

// Rounds to the microsecond: 1234567 ns becomes "1.235 ms".
std::string milliseconds(uint64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", double(ns) / 1e6);
    return text;
}

// A NAND board's tally names the flash work; an eMMC board's NAND chip does none worth naming.
void describe_tally(std::ostringstream& out, const char* title, const BootTally& t, bool nand,
    uint32_t sectors_per_page)
{
    out << title << ": device time " << milliseconds(t.device_ns);
    if (nand)
        out << ", pages programmed " << t.pages_programmed << ", pages read " << t.pages_read
            << ", blocks erased " << t.blocks_erased;
    out << ", host sectors written " << t.host_sectors_written << ", read " << t.host_sectors_read;
    // A boot that wrote nothing has no ratio, and the test keeps the division from having a zero
    // divisor. For example, 300 pages of 8 sectors for 1600 host sectors give 1.50.
    if (nand && t.host_sectors_written > 0) {
        char wa[32];
        std::snprintf(wa, sizeof wa, "%.2f",
            double(t.pages_programmed) * sectors_per_page / double(t.host_sectors_written));
        out << ", write amplification " << wa;
    }
    out << "\n";
}

} // namespace

// A null `wear` leaves out the wear lines and also the flash work in both tallies.
// `sectors_per_page` matters only for the write amplification.
std::string describe_counters(const FlashWear* wear, const BootTally& boot, const BoardLedger& life,
    uint32_t sectors_per_page)
{
    std::ostringstream out;
    if (wear != nullptr) {
        char avg[32];
        std::snprintf(avg, sizeof avg, "%.2f", wear->avg_erases);
        out << "erases per block: min " << wear->min_erases << ", avg " << avg << ", max "
            << wear->max_erases << " (" << wear->blocks << " blocks)\n";
        out << "bad blocks: " << wear->factory_bad << " marked bad\n";
    }
    describe_tally(out, "this boot", boot, wear != nullptr, sectors_per_page);
    out << "since made: " << life.boots << " boots, " << life.clean_shutdowns
        << " clean shutdowns\n";
    // The amplification here is the ratio of the summed counts, not a mean of the boots' ratios,
    // so boots that wrote more weigh more.
    describe_tally(out, "clean boots together", life.total, wear != nullptr, sectors_per_page);
    return out.str();
}

} // namespace cxboard
