// The module's view of the chip, as the loader predicts it, and the module's address forms.
//
// Everything the loader stores is addressed the way the module will address it: an FTL block is
// `secPerBlock` sectors, a physical sector number (PSN) runs over the chip selects in order, and
// a PSN reaches the chip as a row that depends on the system area, the planes and the die gap.
// The loader works out that view in one of two ways:
//  - from the chip itself (LoaderGeometryFromChip), which is what the flash-info record then
//    tells the module, so that the module takes this very geometry over;
//  - from the ID bytes and the clear ID sector alone (LoaderGeometryFromIdBytes), which is what
//    the module derives when the loader writes no record.
// The reserved block count and the address forms below are then the same for both.
#pragma once

#include <cstdint>
#include <string>

#include "loader_chip.h"
#include "loader_formats.h"

namespace cxloader {

struct LoaderGeometry {
    // The module's geometry block, field for field (see FlashGeometryBlock).
    uint8_t planeNum = 1;
    uint8_t pageAddrShift = 0;
    uint8_t cacheProgEn = 0;
    uint8_t twoPlaneRead = 0;
    uint8_t largePage = 1;
    uint8_t rowCycle3 = 1;
    uint8_t planeFullAddr = 0;
    uint8_t dieHalfPlane = 0;
    uint8_t blkInterleave = 1;
    uint8_t cellType = 0;
    uint8_t eccBits = 0;
    uint8_t accessTime = 50;
    uint8_t manufIndex = 0;
    uint8_t secPerPage = 8;
    uint8_t secPerPhyPage = 4;
    uint8_t statusCmd = 0x70;
    uint32_t secPerBlock = 0;
    uint32_t secPerPhyBlock = 0;
    uint32_t pagePerBlock = 0;
    uint32_t pagePerDie = 0;
    uint32_t totalSec = 0;
    uint32_t chipSec[4] = {};
    uint16_t cmd[kCmdCount] = {};
    uint8_t bus16 = 0;

    // Not stored in the geometry block.
    uint32_t nandcGeneration = 4;
    uint32_t dieShift = 0;   // dies per chip select as a shift (ID-byte derivation)
    uint16_t rsvdBlkNum = 0; // FTL blocks of the system area, set by LoaderSetReserved

    uint32_t SecPerFtlBlock() const { return secPerBlock * blkInterleave; }
    uint32_t TotalFtlBlocks() const { return SecPerFtlBlock() ? totalSec / SecPerFtlBlock() : 0; }
    // Physical blocks of chip select 0 that one FTL block of the system area spans.
    uint32_t PhyBlocksPerFtlBlock() const { return SecPerFtlBlock() / secPerPhyBlock; }
    // Block row stride: the row distance between blocks (256 for 192-page blocks).
    uint32_t RowStride() const { return ((pagePerBlock - 1) | (pagePerBlock / 2)) + 1; }
};

// Geometry from the chip's real shape, at the given BCH level. False with a message when the
// chip is one the module cannot run (unknown maker, page or block sizes out of range).
bool LoaderGeometryFromChip(
    const LoaderChipDesc& chip, uint8_t eccBits, LoaderGeometry& out, std::string& error);

// Geometry the module derives from the ID bytes, the BCH level, and the page sizes and access
// time the loader states in the clear ID sector (which the module applies on large-page chips).
bool LoaderGeometryFromIdBytes(
    const LoaderChipDesc& chip, uint8_t eccBits, LoaderGeometry& out, std::string& error);

// Sectors per physical block as the ID bytes alone describe it (the unit in which the module
// counts blocks while it searches for the ID block). A device code the module does not know
// leaves it decoding the ID bytes as a large-page chip, and so does this.
uint32_t LoaderIdBytesBlockSectors(const LoaderChipDesc& chip);

// The module's search for the ID block reads page 0 of its blocks k = 0 to
// kIdBlockSearchLimit - 1 of chip select 0 in the geometry of the ID bytes (row k times the
// ID-byte row stride), while k blocks of that size lie within chip select 0's capacity by the
// device table. Returns the k whose probe reads chip select 0's row `row`, or -1 when no probe
// does (the module would never find an ID block written there).
int32_t LoaderIdBlockProbeOf(const LoaderChipDesc& chip, uint32_t row);

// Sets rsvdBlkNum and returns the reserved block count to store in the clear ID sector so that
// the module arrives at rsvdBlkNum (it halves the stored count for two planes on even and odd
// blocks, where one FTL block spans two physical blocks).
uint16_t LoaderSetReserved(LoaderGeometry& g, uint16_t rsvdBlkNum);

// The module's reading of a stored reserved block count.
uint16_t LoaderReservedFromStored(const LoaderGeometry& g, uint16_t stored);

// Where a sector lives on the chip: chip select, row as sent (after the die gap), and the sector
// inside the physical page.
struct FlashAddr {
    uint32_t cs = 0;
    uint32_t row = 0;
    uint32_t sectorInPage = 0;
};

// Address of a PSN as the module's reads reach it. False when the PSN lies beyond the last chip.
bool LoaderPsnToAddr(const LoaderGeometry& g, uint32_t psn, FlashAddr& out);

// Row of physical page `page` of physical block `block` of chip select 0 in the system area
// (single-plane rows), after the die gap.
uint32_t LoaderSystemRow(const LoaderGeometry& g, uint32_t block, uint32_t page);

} // namespace cxloader
