// Loader settings: every value the boot loader chooses for itself, in one place.
//
// The loader is another program than the module. What the two must agree on is either a stored
// format (loader_formats.h) or one of the shared settings below: the ID-block key and the tag
// that begins sector 0 of the ID block as stored. The module's NAND layer keeps its own constants
// of the same values; nothing here is included by the module, so that a change on one side
// without the other shows up as a failed start-up in the tests.
//
// The other settings are the loader's own policy: how big its system area is, how much of the
// flash the FTL presents as logical capacity, which BCH level it formats with, and where inside
// the ID block it stores the flash-info record.
#pragma once

#include <array>
#include <cstdint>

namespace cxloader {

// ---- Shared with the module (same values on both sides) ----

// RC4 key of the enciphered ID-block sectors 0, 2 and 3.
inline constexpr std::array<uint8_t, 16> kIdBlockKey
    = {'C', 'X', '4', '1', '-', 'I', 'D', 'B', 'L', 'O', 'C', 'K', '-', 'K', 'E', 'Y'};

// Tag that the first four bytes of sector 0 hold as stored (after encipherment), as a 32-bit
// little-endian value: the stored bytes are 'C' 'X' 'I' 'D'.
inline constexpr uint32_t kIdBlockTag = 0x44495843u;

// ---- The loader's own policy ----

// The system area (boot loader, ID block, parameters) reaches at least this many bytes, rounded
// up to whole FTL blocks.
inline constexpr uint32_t kReservedAreaBytes = 2u * 1024 * 1024;

// ... and at least this many FTL blocks: the module protects everything while its reserved block
// count is 2 or less, so the FTL could never write. On a small (test) flash the area is cut to
// 1/16 of the FTL blocks, but never below this.
inline constexpr uint32_t kMinReservedBlocks = 4;
inline constexpr uint32_t kReservedMaxShare = 16;

// The ID block is written into the first good physical block of chip select 0 below this limit
// (the module searches the first 200 blocks).
inline constexpr uint32_t kIdBlockSearchLimit = 200;

// Capacity rule: of the good blocks of the pool (the blocks after the info block), the FTL keeps
// max(kMinSpareBlocks, pool * kSparePercent / 100) unmapped for exchange blocks (32), cache
// blocks (16), its own metadata blocks and blocks that go bad in service; the rest is the
// logical capacity, at most kMaxLogicalBlocks (64 map pages of 512 entries).
inline constexpr uint32_t kMinSpareBlocks = 64;
inline constexpr uint32_t kSparePercent = 5;
inline constexpr uint32_t kMaxLogicalBlocks = 64 * 512;

// Bad-block table format word written by a current loader (the module wants high byte 4).
inline constexpr uint16_t kBbtFormatWord = 0x0428;

// Flash-info record position inside the ID block. On large-page chips the position is stored in
// lower-page units (four per lower page, plus the sector), so the record goes to the sector
// kFlashInfoSector of lower page kFlashInfoLowerPage; on 512-byte-page chips it is the plain
// sector offset kFlashInfoSmallPageSector, just after the four ID sectors.
inline constexpr uint16_t kFlashInfoLowerPage = 2;
inline constexpr uint16_t kFlashInfoSector = 0;
inline constexpr uint16_t kFlashInfoSmallPageSector = 4;

// BCH level the loader formats with. The module finds the ID block only at levels 24 or 16
// (generation 3 and up) or 14 or 8 (generation 2), and then runs the whole flash at the level the
// ID block states, so the loader picks from those: the stronger one for MLC, the other for SLC.
// 512-byte pages on generation 3 move by programmed I/O with no BCH at all; there every level
// reads without error, so the module takes the first one it tries, and the ID block states
// level 0 (no ECC), which the module accepts at any level.
constexpr uint8_t LoaderBchLevel(uint32_t nandcGeneration, uint8_t cellType, bool smallPage = false)
{
    if (nandcGeneration == 3 && smallPage)
        return 0;
    if (nandcGeneration <= 2)
        return cellType == 0 ? 8 : 14;
    return cellType == 0 ? 16 : 24;
}

// Serial number written into the serial-number sector unless the caller gives one.
inline constexpr const char* kDefaultSerialNumber = "CX41-SN-0000000001";

} // namespace cxloader
