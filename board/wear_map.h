// The wear map: one cell per physical block of a NAND board, laid out by chip select and plane,
// coloured by the block's role and shaded by its erase count, as an SVG picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cxboard {

struct MapCell {
    unsigned chip = 0, plane = 0;
    uint32_t block = 0;      // physical block on its chip select
    int64_t ftl_block = -1;  // the FTL block it belongs to (-1: none)
    std::string role;        // the check's name of the FTL block's role ("data", "free", ...)
    bool unreadable = false; // a page of it no read could correct
    uint32_t erases = 0;     // erase count of the physical block (the flash's own)
};

struct WearMap {
    std::string chip; // profile name
    double device_ms = 0;
    double write_amplification = -1; // < 0: no host writes yet
    unsigned chips = 1, planes = 1;
    std::vector<MapCell> cells; // every physical block once
};

// The colour group of a cell: "free", "data", "exchange", "cache ring", "FTL metadata",
// "system area", "loader", "bad", "unreadable", "unknown" (claimed by nothing) or "unused" (no
// FTL block lies on it).
std::string map_category(const MapCell& cell);

// The whole picture: title, one panel per chip select with a block grid per plane, legend.
std::string render_wear_map(const WearMap& map);

} // namespace cxboard
