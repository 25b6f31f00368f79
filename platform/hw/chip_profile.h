// The NAND chips the board can be fitted with, as one table of named profiles.
//
// A profile is everything that tells one chip from another: the five ID bytes it answers to
// 0x90, its array geometry (page and spare size, pages per block, blocks, planes, dies), cell type,
// bus width, the vendor read-retry register family, and its timings. The timings are typical
// figures from public datasheets of the chip's class (tR page read, tPROG page program, tBERS
// block erase, the data-bus cycle; on MLC and TLC a lower and an upper page tPROG); the chip
// model turns them into busy periods on the device clock. Geometry here is the real, physical one: where a chip's ID bytes under-describe it (as
// Hynix parts do), the boot loader records the real geometry on the flash.
//
// Profiles whose name ends in "-small" are test variants: the same chip and ID bytes with fewer
// blocks, so that tests can create many images cheaply. Their ID bytes promise the full chip; a
// reader that trusts the ID table alone sees a larger capacity than the array has. The "-large"
// variant is the other way round: more blocks than the chip, for geometry limits that no real
// profile reaches.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace cx::hw {

// Vendor read-retry register families.
enum class RetryFamily : uint8_t {
    none,
    hynix,   // 0x37 read / 0x36..0x16 write, registers 0xAC..0xAF
    samsung, // 0xA2 read / 0xA1 write, nine registers addressed by two bytes
};

// How the planes of a die are formed from its blocks.
enum class PlaneLayout : uint8_t {
    even_odd_blocks, // plane = block number mod 2
    die_halves,      // plane = lower or upper half of the die's blocks
};

struct ChipTimings {
    uint32_t read_ns;       // tR: array to page register
    uint32_t program_ns;    // tPROG: page register to array (of a lower page on MLC and TLC)
    uint32_t erase_ns;      // tBERS: block erase
    uint32_t bus_cycle_ns;  // one data cycle on the chip's bus (tRC/tWC)
    uint32_t cache_busy_ns; // tCBSY: busy after a cache-program confirm before the register is free
    // tPROG of an upper (and a TLC middle) page, which moves cells the lower page had set
    // (0: as program_ns, the single figure of SLC).
    uint32_t program_upper_ns = 0;
};

struct ChipProfile {
    std::string_view name;
    uint8_t id[5];
    uint32_t page_size;       // data bytes per page
    uint32_t spare_size;      // spare bytes per page
    uint32_t pages_per_block; // may be a non-power of two (192)
    uint32_t blocks;          // blocks of one chip select, over all dies
    uint8_t planes;           // 1 or 2
    uint8_t dies;             // dies behind one chip select
    PlaneLayout plane_layout;
    uint8_t cell_type;  // 0 SLC, 1 MLC (four levels), 2 TLC
    bool bus16;         // 16-bit data bus
    uint8_t row_cycles; // address cycles of a row: 2 or 3
    bool die_gap;       // rows of die d start at 2 * d * pagesPerDie (gap between dies)
    RetryFamily retry;
    uint8_t chip_selects; // chips fitted on the board for this profile (1 to 4)
    ChipTimings timings;
    // Two-plane programs and erases: the first address only selects plane 0 (its block and page
    // bits are ignored and taken from the second address), as on Samsung's 2 KiB two-plane parts.
    bool first_plane_address_plane_only = false;

    // Derived geometry.
    uint32_t page_register_size() const { return page_size + spare_size; }
    // Row distance between blocks: the next power of two of pages_per_block (256 for 192).
    uint32_t block_row_stride() const
    {
        return ((pages_per_block - 1) | (pages_per_block / 2)) + 1;
    }
    uint32_t blocks_per_die() const { return blocks / dies; }
    uint32_t total_pages() const { return blocks * pages_per_block; }
    bool small_page() const { return page_size == 512; }
    // A test variant ("-small" or "-large"): the chip's ID bytes over another number of blocks.
    bool test_variant() const { return name.ends_with("-small") || name.ends_with("-large"); }
    // Program/erase cycles a block is rated for, by cell type (SLC 100000, MLC 3000, TLC 1000).
    uint32_t endurance() const { return cell_type == 0 ? 100000 : cell_type == 1 ? 3000 : 1000; }
    // Programs a page takes between two erases (partial programs): SLC 4, MLC and TLC 1.
    uint32_t partial_programs() const { return cell_type == 0 ? 4 : 1; }
};

// Every profile, in a fixed order.
std::span<const ChipProfile> chip_profiles();
// The profile called `name`, or null.
const ChipProfile* find_chip_profile(std::string_view name);

} // namespace cx::hw
