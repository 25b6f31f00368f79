// The FTL's start: where the bad-block table copies, the journal and the info block go, how
// many logical blocks the FTL presents, and the table page itself.
//
// Layout. The FTL's blocks begin after the loader's system area (firstFtlBlk = rsvdBlkNum). The
// loader takes the first four good FTL blocks from there, in order, as table copy A, copy B,
// the journal block and the info block; the pool of the FTL is every block after the info
// block. The module looks for the copies only in the 50 blocks from firstFtlBlk, so too many bad
// blocks there make the flash unusable and the loader says so.
//
// Capacity. Of the good pool blocks the FTL keeps a working set unmapped (loader_settings.h);
// the rest is the logical capacity. The module refuses a table whose capacity is not below the
// physical block count, is below half of it, or which lists more than 1/16 of the blocks as bad;
// the loader refuses to write such a table in the first place.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "loader_formats.h"

namespace cxloader {

struct LoaderFtlLayout {
    uint16_t firstFtlBlk = 0;
    uint16_t totalPhyBlk = 0;
    uint16_t bbtBlkA = 0;
    uint16_t bbtBlkB = 0;
    uint16_t journalBlk = 0;
    uint16_t infoBlk = 0;
    uint16_t totalLogicBlk = 0;
    std::vector<uint16_t> badBlocks; // FTL blocks holding a factory bad block, ascending
};

// FTL blocks of the loader's system area on a flash of `totalFtlBlocks` blocks of
// `secPerFtlBlock` sectors (before any growth to fit the ID block).
uint32_t LoaderSystemAreaBlocks(uint32_t totalFtlBlocks, uint32_t secPerFtlBlock);

// Plans the layout over `bad` (one flag per FTL block; its size is the physical block count).
// False with a message when the flash cannot carry a table the module accepts.
bool LoaderPlanFtlLayout(
    const std::vector<bool>& bad, uint16_t firstFtlBlk, LoaderFtlLayout& out, std::string& error);

// The logical capacity rule for a pool of `goodPoolBlocks` on a flash of `totalPhyBlk` blocks;
// 0 when no capacity satisfies the module's limits.
uint16_t LoaderLogicalBlocks(uint32_t goodPoolBlocks, uint32_t totalPhyBlk);

// One table page of `secPerPage` sectors: data (the list, little-endian, 0xFFFF after the last
// bad block, 0xFF filler after the list) and one spare word per sector (w0..w7 on the first
// eight, 0 on the others).
struct BbtPage {
    std::vector<uint8_t> data;
    std::vector<uint16_t> spare;
};
BbtPage LoaderBuildBbtPage(const LoaderFtlLayout& layout, uint16_t formatWord, uint32_t secPerPage);

} // namespace cxloader
