// The board settings of an image, kept beside it in IMAGE.board.
//
// The flash file records only its chip; the controller generation, the fault seed, the
// write-protected system area and whether the board boots from eMMC are properties of the board,
// written by `make` as one "key=value" line each. Every boot reads them strictly: a missing file,
// a line that is not one of the keys, a value that is not a plain number in its range, or a key
// left out refuses the image with a message naming the file. (Taking defaults instead would boot
// a board without its system-area protection.)
#pragma once

#include <cstdint>
#include <string>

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

inline constexpr uint32_t kMaxEmmcMib = 65536;

// The file beside `image` that holds its board settings.
std::string settings_path(const std::string& image);

struct SettingsRead {
    ImageSettings settings;
    std::string error; // names the settings file and what is wrong; empty when read
    explicit operator bool() const { return error.empty(); }
};

// Reads the settings kept beside `image`.
SettingsRead read_image_settings(const std::string& image);

// Empty when every value of `s` is one a board can have; else which is not, in words.
std::string check_settings(const ImageSettings& s);

// The settings file's text for `s`.
std::string settings_text(const ImageSettings& s);

} // namespace cxboard
