// The board's running tally of what an image has been through, kept beside it in IMAGE.stats.
//
// The hardware models count per boot (device time, pages programmed and read, blocks erased);
// a board that is switched off and on again starts those counters at zero. The ledger adds each
// boot's counts when the board shuts down cleanly, together with what the host asked of the
// storage, so that `info` can name device time and write amplification over the whole life of
// an image (a serve run, a benchmark). A boot that ends in a power cut adds nothing: its
// counts die with the process, as the board's RAM would; it is still counted as a boot.
#pragma once

#include <cstdint>
#include <string>

#include "latency_stats.h"

namespace cxboard {

struct BootTally {
    uint64_t device_ns = 0;
    uint64_t pages_programmed = 0;
    uint64_t pages_read = 0;
    uint64_t blocks_erased = 0;
    uint64_t host_sectors_written = 0;
    uint64_t host_sectors_read = 0;

    BootTally& operator+=(const BootTally& o);
};

struct BoardLedger {
    uint64_t boots = 0;           // boots started
    uint64_t clean_shutdowns = 0; // boots that ended through the reboot notifier chain
    BootTally total;              // sums over the clean boots
    LatencyRecord latency;        // request latencies over the clean boots
    LatencyRecord last_latency;   // those of the last clean boot that made requests

    // The ledger of `image` (zero when there is none or it is unreadable).
    static BoardLedger load(const std::string& image);
    // Resets the ledger of a freshly made image; empty, or why it could not be written.
    static std::string start_new(const std::string& image);
    // Counts a boot as started, before anything can cut it short.
    static void note_boot(const std::string& image);
    // Adds a clean boot's tally.
    static void note_clean_shutdown(
        const std::string& image, const BootTally& boot, const LatencyRecord& latency = {});

    // Empty, or why the ledger could not be written.
    std::string save(const std::string& image) const;
};

std::string ledger_path(const std::string& image);

} // namespace cxboard
