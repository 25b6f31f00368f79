// One boot of the board's NAND storage inside this process: the chip's register windows are
// mapped the way the storage start-up maps them, and the module's NAND layer is started on them.
#pragma once

#include <cstdint>
#include <string>

#include "nand_system.h"

namespace cxboard {

struct NandBootReport {
    int32_t flash_init = -1; // FlashInit's result: 0 flash and ID block found
    std::string summary;     // the geometry the module found, one fact a line
};

// Attaches `system` to the bus, maps the windows and runs FlashInit. Call once per process.
NandBootReport boot_nand_layer(cx::hw::NandSystem& system);

// The geometry the module's NAND layer found (after FlashInit, by this or by the module's own
// start-up), one fact a line.
std::string describe_nand_geometry();

} // namespace cxboard
