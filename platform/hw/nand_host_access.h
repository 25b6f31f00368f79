// Direct access to an open flash for the boot loader stand-in, without going through registers.
//
// The boot loader is another program that formats the flash before the module's first start. It
// writes pages here exactly as the NAND controller model would have stored them through its BCH
// engine, so that the module later reads them back through the controller without a difference.
// Nothing here costs device time or counts as a chip operation, and no fault (bit flips, program
// failures, power loss) applies: it is the factory programmer, not the chip's command bus.
//
// Addressing. Pages are named by chip select, physical block (0 .. blocks - 1 over all dies of
// that chip select) and page inside the block. `nand_row_of` gives the row that the chip decodes
// for such a page (block row stride, die gap), and `nand_page_of_row` the reverse, so a loader
// that computes rows the way the module does can convert them.
//
// How the controller stores sectors (what `nand_host_program_sectors` writes):
//  * Large pages, BCH on: the page is a run of 2-sector chunks from column 0 (chunk k at column
//    k * chunk size); the sector pair (2k, 2k + 1) is chunk k.
//    - Generations 3 and up: chunk = 1024 data bytes, then 4 spare bytes (the even sector's
//      16-bit spare word, then the odd sector's, each little-endian), then parity. Chunk sizes:
//      level 16: 1056, 24: 1070, 40: 1098, 60: 1133 bytes.
//    - Generation 2: the chunk is two codewords of one sector each: 512 data bytes, 2 spare bytes
//      (the sector's spare word, little-endian), parity. Level 8: 528 bytes per codeword (chunk
//      1056), level 14: 538 (chunk 1076).
//  * Large pages, BCH off (level 0): 1028 bytes per chunk. Generation 3 and up: 1024 data bytes
//    then the two spare words; generation 2 (programmed I/O): 512 data, 2 spare, 512 data, 2 spare.
//  * 512-byte pages: one sector per page. Generations 2 and 4+: a 528-byte codeword (512 data,
//    2 spare bytes, parity over 14 bytes), correcting up to min(level, 8) bits; level 0 and
//    generation 3 (programmed I/O): 512 data bytes then the 2 spare bytes, no parity.
// Per sector the controller stores exactly two spare bytes: bytes 0 and 1 of the module's 16-byte
// spare slot (its 16-bit spare word). On reading back, generations 3 and up return both words of
// a chunk in the first 32-bit word of the chunk's spare area (even sector in bits 15:0); generation
// 2 returns the word in bytes 0-1 of the sector's 16-byte spare slot and 0xFF in bytes 2-15.
// Parity is a check value over (level, data, spare); a chunk read at another level, programmed
// twice or cut short fails the check and reads as uncorrectable. An erased chunk (all 0xFF)
// reads as 0xFF data and spare words 0xFFFF with no error.
//
// Levels accepted per generation (what the BCH mode register can select): generation 2: 0, 8, 14;
// generations 3 and up: 0, 16, 24, 40, 60.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "chip_profile.h"

namespace cx::hw {

class NandSystem;

struct NandHostGeometry {
    const ChipProfile* profile;
    unsigned chip_selects; // chips fitted (chip selects 0 .. chip_selects - 1)
    uint32_t page_size;    // data bytes per page
    uint32_t spare_size;   // spare bytes per page
    uint32_t pages_per_block;
    uint32_t blocks; // blocks per chip select
    unsigned planes;
    unsigned dies;
    bool bus16;
    unsigned controller_generation; // 2, 3 or 4 and up: the board's controller
};

struct NandPageAddress {
    unsigned chip_select;
    uint32_t block;
    uint32_t page; // inside the block
};

// Result of a host operation: ok, or a message saying what was wrong with the request.
struct NandHostResult {
    bool ok = true;
    std::string error;
};

// Result of reading sectors back as the controller would decode them.
struct NandHostReadResult {
    bool ok = true; // request valid
    std::string error;
    bool uncorrectable = false; // some chunk failed its check (data delivered as stored)
    bool erased = false;        // every chunk read was erased
    unsigned max_corrected = 0; // largest corrected-bit count of a chunk (always 0: no flips here)
};

NandHostGeometry nand_host_geometry(const NandSystem& system);

// The row the chip decodes for `address` (block row stride and die gap applied).
uint32_t nand_row_of(const NandSystem& system, const NandPageAddress& address);
// The page at `row` of chip select `chip_select`; false when the row names no page of the chip.
bool nand_page_of_row(
    const NandSystem& system, unsigned chip_select, uint32_t row, NandPageAddress* address);

// Erases one physical block (every byte to 0xFF, the page program counts cleared).
NandHostResult nand_host_erase_block(NandSystem& system, unsigned chip_select, uint32_t block);

// Reads the factory bad-block marks of a block as a scanning loader does: the first spare byte
// (the byte at column page_size; on a 16-bit bus the word at word column page_size / 2) of the
// block's first, second and last page. Returns true when any of them is not 0xFF (0xFFFF).
// A factory bad block of this model carries 0x00 there in all three pages. A block that does not
// exist reads as good (false).
bool nand_host_block_is_factory_bad(NandSystem& system, unsigned chip_select, uint32_t block);

// Programs `count` sectors into one page from sector `first_sector` of that page, stored as the
// controller of `generation` stores them at BCH `level` (see the layout above). On large pages
// `first_sector` and `count` must be even (whole chunks). `data` holds count * 512 bytes;
// `spare_words` holds `count` 16-bit spare words (or is empty: 0xFFFF each). Sectors whose bytes
// are already programmed since the block's erase are refused with an error (on the chip such a
// second program would corrupt them). Sectors of one page may be written in separate calls.
NandHostResult nand_host_program_sectors(NandSystem& system, const NandPageAddress& address,
    unsigned first_sector, unsigned count, std::span<const uint8_t> data,
    std::span<const uint16_t> spare_words, unsigned generation, unsigned level);

// Reads `count` sectors of one page as the controller would decode them at `level`; fills `data`
// (count * 512 bytes) and `spare_words` (count words) when they are not empty.
NandHostReadResult nand_host_read_sectors(NandSystem& system, const NandPageAddress& address,
    unsigned first_sector, unsigned count, std::span<uint8_t> data, std::span<uint16_t> spare_words,
    unsigned generation, unsigned level);

// Raw access to the page register image of one page (page_size + spare_size bytes), for loaders
// that write their own layout. Programming ANDs.
NandHostResult nand_host_program_raw(
    NandSystem& system, const NandPageAddress& address, std::span<const uint8_t> page_bytes);
NandHostResult nand_host_read_raw(
    NandSystem& system, const NandPageAddress& address, std::span<uint8_t> page_bytes);

} // namespace cx::hw
