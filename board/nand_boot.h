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

} // namespace cxboard
