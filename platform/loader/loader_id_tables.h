// The chip tables the loader shares with the module by content: device codes and their
// capacity, maker codes, the default command table per maker, and the lower pages of MLC blocks.
//
// The loader needs them to predict the module's geometry when it writes no flash-info record,
// to fill the command table of the record it does write, and to place that record on a lower
// page of the ID block.
#pragma once

#include <cstdint>

#include "loader_formats.h"

namespace cxloader {

inline constexpr uint8_t kManufUnknown = 0xFF;
inline constexpr uint8_t kManufSamsung = 0;
inline constexpr uint8_t kManufToshiba = 1;
inline constexpr uint8_t kManufHynix = 2;
inline constexpr uint8_t kManufMicron = 4; // Intel is recorded as Micron

// Maker index of the first ID byte, kManufUnknown when the maker is not known to the module.
uint8_t LoaderManufIndex(uint8_t makerCode);

// Device-code row of the second ID byte (the code itself or the code + 16 of its 16-bit
// variant), or -1 when no row matches.
struct DeviceRow {
    int row;              // table row, -1 = none
    bool bus16;           // the row's flag, or the +16 variant was matched
    uint32_t chipSectors; // capacity of one chip select in sectors
};
DeviceRow LoaderFindDevice(uint8_t makerCode, uint8_t deviceCode);

// Default command table for a maker index.
void LoaderCmdTable(uint8_t manufIndex, uint16_t (&cmd)[kCmdCount]);

// Physical page of the k-th lower page of a block (8 bits, as the module keeps it).
uint8_t LoaderLowerPage(
    uint32_t k, bool largePage, uint8_t cellType, uint8_t manufIndex, uint32_t secPerPhyPage);

} // namespace cxloader
