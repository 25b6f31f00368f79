// The board's storage image on the PC, the board settings that go with it (kept beside the
// image, since the image file records only the chip or card), and the boot loader's formatting
// of a fresh image.
//
// A NAND board's image is its flash file. An eMMC board's image is the eMMC card's file (boot
// partitions with the loader's ID data, user area); the board still has its NAND controller with
// a chip the boot loader never formatted (IMAGE.nand, blank), so the module's start-up finds no
// usable NAND flash and serves the eMMC, as on a board that boots from eMMC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "emmc_system.h"
#include "nand_system.h"

namespace cxboard {

struct ImageSettings {
    std::string chip = "k9f1g08-small"; // chip profile of a new image
    unsigned generation = 4;            // NAND controller generation of the board
    std::string format = "formatted";   // formatted, id-only, blank, no-flash-info
    unsigned bad_blocks = 0;            // factory bad blocks on each chip select of a new image
    uint64_t seed = 1;                  // places the bad blocks; seeds the board's fault decisions
    uint32_t system_area = 0;           // sectors from 0 that the base driver states as the
                                        // write-protected system area (image writes)
    uint32_t emmc_mib = 0;              // an eMMC board with this user area; 0: a NAND board
};

// The file beside `image` that holds its board settings.
std::string settings_path(const std::string& image);

// Reads the settings kept beside `image` (IMAGE.board); the defaults when there are none.
ImageSettings load_image_settings(const std::string& image);

// Creates a fresh image for the settings and formats it as the boot loader does. An existing
// file is replaced only with `replace`. Returns an empty string, or the reason nothing usable
// was made.
std::string make_image(const std::string& image, const ImageSettings& settings, bool replace);

// The blank NAND flash beside an eMMC board's card image.
std::string blank_nand_path(const std::string& image);

// Opens the NAND flash of the board (its image, or for an eMMC board its blank chip) with the
// board settings kept beside the image.
cx::hw::NandSystem::OpenResult open_image(const std::string& image);

// Opens the eMMC card of an eMMC board.
cx::hw::EmmcSystem::OpenResult open_card(const std::string& image);

// Empty when everything the board's boot needs opens; else what is wrong.
std::string check_image(const std::string& image);

} // namespace cxboard
