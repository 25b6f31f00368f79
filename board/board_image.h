// The board's flash image on the PC: the flash file made for a chip profile, the board settings
// that go with it (kept beside the image, since the flash file records only the chip), and the
// boot loader's formatting of a fresh image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
};

// The file beside `image` that holds its board settings.
std::string settings_path(const std::string& image);

// Reads the settings kept beside `image` (IMAGE.board); the defaults when there are none.
ImageSettings load_image_settings(const std::string& image);

// Creates a fresh image for the settings and formats it as the boot loader does. An existing
// file is replaced only with `replace`. Returns an empty string, or the reason nothing usable
// was made.
std::string make_image(const std::string& image, const ImageSettings& settings, bool replace);

// Opens an existing image with its own chip and the board settings kept beside it.
cx::hw::NandSystem::OpenResult open_image(const std::string& image);

} // namespace cxboard
