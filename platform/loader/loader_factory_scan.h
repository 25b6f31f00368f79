// The factory bad-block scan, safe on a flash that already holds data.
//
// Chip makers mark a bad block in the first spare byte of some of its pages (here the first,
// second and last page). On a fresh flash that byte is 0xFF everywhere else. But once the
// controller has written a page, the same byte lies inside a chunk's data or parity, so a
// reformat would take every written block for a bad one. Pages of a block are written from
// page 0 on and a bad block is never written, so the scan looks at the marked pages in that
// order and stops at the first that holds data the controller wrote (the block is in use) or
// that carries a mark (the block is bad). Written data is a page that decodes at either level the
// loader formats with, or, without a check value (programmed I/O), any programmed byte besides
// the mark. A written page that no longer decodes (a cut program) may be taken for bad, which
// errs on the safe side.
#pragma once

#include <cstdint>

namespace cx::hw {
class NandSystem;
}

namespace cxloader {

// True when physical block `block` of chip select `cs` carries a factory bad mark.
// `generation` is the board's controller generation.
bool LoaderBlockIsFactoryBad(
    cx::hw::NandSystem& system, uint32_t cs, uint32_t block, uint32_t generation);

} // namespace cxloader
