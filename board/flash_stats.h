// The flash counters the board reports: wear read from the image (erase counts and factory marks
// live in the flash file, as a real chip carries them), and one boot's work read from the
// hardware models' counters and device clock.
#pragma once

#include <cstdint>
#include <string>

#include "board_ledger.h"
#include "nand_system.h"

namespace cxboard {

struct FlashWear {
    uint32_t blocks = 0; // physical blocks over all chip selects
    uint32_t min_erases = 0, max_erases = 0;
    double avg_erases = 0;
    uint32_t factory_bad = 0;
};

FlashWear read_wear(cx::hw::NandSystem& system);

// This boot's device time and page counts (hold no model lock; takes it).
BootTally boot_tally(cx::hw::NandSystem& system);

// The counters as `info` prints them: wear (none for an eMMC board), then this boot and the
// image's life so far.
std::string describe_counters(const FlashWear* wear, const BootTally& boot, const BoardLedger& life,
    uint32_t sectors_per_page);

} // namespace cxboard
