// What the loader knows about the fitted chip before it formats it.
//
// The loader reads the real shape of the chip (page size, pages per block, dies, planes, chip
// selects) from the hardware, the way a boot loader carries its own chip tables; it then works
// out how the module will see that chip (loader_geometry.h). The record is filled by the
// host-access adapter (loader_host_target.h) or by tests.
#pragma once

#include <cstdint>
#include <string>

namespace cxloader {

struct LoaderChipDesc {
    std::string name;                // profile name, for the chip-information sector and messages
    uint8_t id[5] = {};              // the five ID bytes every fitted chip select answers
    uint32_t chipSelects = 1;        // chip selects fitted, 1 to 4
    uint32_t pageBytes = 2048;       // data bytes of one physical page: 512 or a multiple of 1024
    uint32_t pagesPerBlock = 64;     // physical pages per physical block (may be 192)
    uint32_t blocksPerDie = 0;       // physical blocks of one die
    uint32_t dies = 1;               // dies behind one chip select
    uint32_t planes = 1;             // planes of a die (the module uses at most 2)
    bool planesAreDieHalves = false; // two planes are the lower and upper half of a die
                                     // instead of even and odd blocks
    bool bus16 = false;              // 16-bit data bus
    uint8_t cellType = 0;            // 0 SLC, 1 four-level MLC, 2 and up more levels
    uint8_t rowCycles = 3;           // row address cycles the chip takes (2 or 3)
    bool cacheProgram = false;       // the chip takes the cache-program confirm (0x15) and
                                     // frees its page register before the array is done
    uint32_t nandcGeneration = 4;    // NAND controller generation of the board: 2, 3 or 4+
};

} // namespace cxloader
