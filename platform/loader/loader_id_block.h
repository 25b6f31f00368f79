// Contents of the ID block: the four ID sectors of its first page and the flash-info record.
//
// The ID page is what the module reads first from the flash: sector 0 carries the loader's
// header, enciphered, with the tag as its first four stored bytes; sector 1, in clear, the
// reserved block count, the "CX" mark, the record position, the access time, the real page and
// block sizes and the BCH level; sectors 2 and 3, enciphered, the chip information and the
// serial number that the module hands to the base driver. The flash-info record then repeats
// the module's whole geometry block so that the module takes the loader's view of the chip over.
// These functions only build bytes; loader_image.cpp decides where they go.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "loader_chip.h"
#include "loader_formats.h"
#include "loader_geometry.h"

namespace cxloader {

inline constexpr uint32_t kIdPageSectors = 4;
using IdPage = std::array<uint8_t, kIdPageSectors * kSectorBytes>;
using Sector = std::array<uint8_t, kSectorBytes>;

// Position of the flash-info record inside the ID block, in the loader's stored units, and the
// physical page and sector of the block where it lies.
struct FlashInfoPlace {
    uint16_t stored = 0; // value of the clear sector's position field
    uint32_t page = 0;   // physical page inside the block
    uint32_t sector = 0; // sector inside that page
};

// Where the record goes for this chip. `chip` supplies the cell type the module has from the ID
// bytes at the time it converts the position (the record itself is read only afterwards).
FlashInfoPlace LoaderFlashInfoPlace(const LoaderChipDesc& chip, const LoaderGeometry& g);

// Plain (not yet enciphered) chip-information sector for the chip.
Sector LoaderChipInfoSector(const LoaderChipDesc& chip, const LoaderGeometry& g);

// Plain serial-number sector. False when the serial number is empty or longer than
// kSerialMaxBytes.
bool LoaderSerialSector(const std::string& serial, Sector& out, std::string& error);

struct IdPageParams {
    uint16_t storedReserved = 0; // reserved block count as stored (LoaderSetReserved)
    uint16_t flashInfoPos = 0;   // 0 = no record
    Sector chipInfo{};           // plain
    Sector serial{};             // plain
};

// The four ID sectors as stored: sectors 0, 2 and 3 enciphered, sector 0 starting with the tag.
IdPage LoaderBuildIdPage(
    const LoaderChipDesc& chip, const LoaderGeometry& g, const IdPageParams& params);

// The flash-info record describing geometry g.
FlashInfoRecord LoaderBuildFlashInfo(const LoaderGeometry& g);

} // namespace cxloader
