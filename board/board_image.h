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

#include "board_settings.h"
#include "emmc_system.h"
#include "nand_system.h"

namespace cxboard {

// Creates a fresh image for the settings and formats it as the boot loader does, with its
// settings file and a fresh ledger. An existing image is replaced only with `replace`, and only
// when no other process holds it. The new files are made whole beside the old ones and then put
// in their place together; a make that fails leaves the old image with its files as they were.
// Returns an empty string, or the reason nothing was made.
std::string make_image(const std::string& image, const ImageSettings& settings, bool replace);

// The blank NAND flash beside an eMMC board's card image.
std::string blank_nand_path(const std::string& image);

// Opens the NAND flash of the board (its image, or for an eMMC board its blank chip) for its
// settings. `read_only`: opened read-only and mapped privately (nothing reaches the files).
cx::hw::NandSystem::OpenResult open_image(
    const std::string& image, const ImageSettings& settings, bool read_only = false);

// Opens the eMMC card of an eMMC board.
cx::hw::EmmcSystem::OpenResult open_card(const std::string& image, bool read_only = false);

// Empty when the settings read and everything the board's boot needs opens; else what is wrong
// (naming the file). Looks only: the files keep every byte.
std::string check_image(const std::string& image);

} // namespace cxboard
