// The wear distribution of a NAND board: how many blocks have been erased how often.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nand_system.h"

namespace cxboard {

struct WearBin {
    uint32_t low, high; // erase counts, inclusive
    uint32_t blocks;
};

// Erase counts of the good blocks (factory-bad ones left out) in at most `bins` bins of equal
// width, from 0 to the highest count.
std::vector<WearBin> wear_histogram(cx::hw::NandSystem& system, unsigned bins = 10);

// The histogram as `info` prints it, one bin a line with a bar.
std::string describe_wear_histogram(const std::vector<WearBin>& bins);

} // namespace cxboard
