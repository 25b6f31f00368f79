// Makes a sector of a flash image unreadable, as a worn or damaged page leaves it.
//
// The sector is found by its contents: every physical page whose stored bytes hold `marker` (a
// run of bytes a test wrote into the sector, long and distinct enough to appear nowhere else)
// gets one of those bytes cleared. The stored bytes then no longer match their parity, so the
// page's chunk reads as uncorrectable through the controller, whatever ECC level it was written
// at; every other chunk of the page stays as it was. Every copy the FTL keeps of the sector
// (a cache page beside the data block) is spoiled alike. Call it while nothing drives the flash:
// with the board shut down, or while the test holds the module's access token.
#pragma once

#include <cstdint>
#include <span>

#include "nand_system.h"

namespace cxtest {

// Returns the number of pages spoiled (0: the marker is nowhere on the flash).
unsigned SpoilSector(cx::hw::NandSystem& system, std::span<const uint8_t> marker);

} // namespace cxtest
