// The boot loader's preparation of a NAND flash: one call turns an open flash into what the
// module expects to find at its first start.
//
// LoaderFormatNand does, in order:
//  1. reads the chip's shape and predicts the module's geometry (loader_geometry.h), at the BCH
//     level of loader_settings.h for the board's controller generation;
//  2. scans every physical block for factory bad marks;
//  3. sizes the system area and puts the ID block into its first good block of chip select 0;
//  4. maps the factory bad blocks onto FTL blocks and plans the table copies, journal, info
//     block and logical capacity (loader_bbt.h);
//  5. erases, then writes the ID page, the flash-info record and both table copies.
// It writes through the hardware model's host access, as a factory programmer would, so nothing
// of it costs device time. Nothing is written unless the whole plan succeeded.
//
// Options exist for the module's refusal paths: a blank flash (no ID block: the module finds no
// NAND), an ID block without the FTL's table (the FTL refuses), a table with another format
// word, and no flash-info record (the module derives its geometry from the ID bytes); and for
// the FTL's repair of its table: copies with other page counts, or copy B missing.
//
// Bad input (a chip the module cannot run, too many bad blocks for a table the module accepts,
// a serial number that does not fit, option values out of range) is refused with a message
// before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader_bbt.h"
#include "loader_chip.h"
#include "loader_geometry.h"
#include "loader_id_block.h"
#include "loader_settings.h"

namespace cx::hw {
class NandSystem;
}

namespace cxloader {

enum class LoaderFormatMode {
    kFormatted,   // ID block, flash-info record and both table copies
    kIdBlockOnly, // ID block (and record) but no bad-block table: the FTL refuses the flash
    kBlank,       // erased only: no ID block, the module finds no usable NAND
};

struct LoaderOptions {
    LoaderFormatMode mode = LoaderFormatMode::kFormatted;
    uint16_t bbtFormatWord = kBbtFormatWord; // another word to exercise the refusal of old tables
    // Table pages written into copy A and copy B, from page 0 (each the same table). A fresh
    // format writes one each; other counts leave the copies as an update cut short would, so
    // that the FTL's repair of the copies can be exercised (copyBPages 0: copy B missing).
    uint32_t copyAPages = 1;
    uint32_t copyBPages = 1;
    bool writeFlashInfo = true; // false: no record; the module works from the ID bytes
    bool eraseAll = true;       // erase every good block first (a fresh image is erased already;
                                // false erases only the blocks the loader writes)
    std::string serialNumber = kDefaultSerialNumber;
};

// A physical block of one chip select.
struct LoaderPhyBlock {
    uint32_t chipSelect = 0;
    uint32_t block = 0;
    bool operator==(const LoaderPhyBlock&) const = default;
};

// What the loader wrote, for the board's messages and for tests.
struct LoaderImageReport {
    LoaderChipDesc chip;
    LoaderGeometry geometry;     // the module's view, rsvdBlkNum included
    uint32_t idBlock = 0;        // physical block of chip select 0 holding the ID page
    uint16_t storedReserved = 0; // reserved block count as stored in the clear ID sector
    FlashInfoPlace flashInfo;    // stored 0 when no record was written
    LoaderFtlLayout layout;      // empty when no table was written
    std::vector<LoaderPhyBlock> factoryBad;
    std::vector<std::string> warnings; // what the module will not take over as written
};

struct LoaderResult {
    bool ok = false;
    std::string error; // why nothing was written
    LoaderImageReport report;
};

// Formats the flash of `system` as described above.
LoaderResult LoaderFormatNand(cx::hw::NandSystem& system, const LoaderOptions& options = {});

// The loader's description of the chip of `system`.
LoaderChipDesc LoaderChipFromHost(const cx::hw::NandSystem& system);

} // namespace cxloader
