// The boot loader's preparation of an eMMC: the ID data in boot partition 1.
//
// On a board that boots from eMMC the loader keeps the same four ID sectors it writes into the
// NAND ID page (enciphered header with the tag, clear parameter sector, enciphered chip and
// serial sectors) at the start of boot partition 1, where the module's eMMC start-up reads them.
// The chip-information sector describes the eMMC user area (its sector count, 512-byte pages, no
// NAND ID bytes). The loader writes through the card image, as a factory programmer would.
#pragma once

#include <cstdint>
#include <string>

#include "loader_id_block.h"
#include "loader_settings.h"

namespace cx::hw {
class CardImage;
}

namespace cxloader {

struct LoaderEmmcOptions {
    std::string serialNumber = kDefaultSerialNumber;
};

// The four ID sectors for an eMMC of `userSectors` sectors. False (error set) for a bad serial.
bool LoaderBuildEmmcIdData(
    uint32_t userSectors, const LoaderEmmcOptions& options, IdPage& out, std::string& error);

// Writes the ID data into boot partition 1 of `image`. Returns an empty string, or why nothing
// was written (no boot partition, a bad serial number).
std::string LoaderFormatEmmc(cx::hw::CardImage& image, const LoaderEmmcOptions& options = {});

// Creates a fresh eMMC image of `mebibytes` MiB of user area (sector addressed, 128 KiB boot
// partitions) at `path` and writes the ID data into it: what the board needs for an eMMC board.
// Returns an empty string, or why no image was made.
std::string LoaderMakeEmmcImage(
    const std::string& path, uint32_t mebibytes, const LoaderEmmcOptions& options = {});

} // namespace cxloader
