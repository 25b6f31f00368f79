// The spoiling of a sector by its contents (sector_spoil.h), through the factory programmer's
// raw page access: programming ANDs, so a page of 0xFF bytes with one 0x00 clears that byte alone.
#include "sector_spoil.h"

#include <algorithm>
#include <vector>

#include "nand_host_access.h"

namespace cxtest {

unsigned SpoilSector(cx::hw::NandSystem& system, std::span<const uint8_t> marker)
{
    const cx::hw::ChipProfile& p = system.profile();
    std::vector<uint8_t> page(p.page_register_size()), mask(p.page_register_size());
    unsigned spoiled = 0;
    for (unsigned cs = 0; cs < system.chip_selects(); ++cs) {
        for (uint32_t block = 0; block < p.blocks; ++block) {
            for (uint32_t pg = 0; pg < p.pages_per_block; ++pg) {
                cx::hw::NandPageAddress at{cs, block, pg};
                if (!cx::hw::nand_host_read_raw(system, at, page).ok)
                    continue;
                auto found = std::search(page.begin(), page.end(), marker.begin(), marker.end());
                if (found == page.end())
                    continue;
                // The first non-zero byte of the marker, so that clearing it changes the page.
                auto byte = std::find_if(
                    found, found + long(marker.size()), [](uint8_t b) { return b != 0; });
                std::fill(mask.begin(), mask.end(), 0xFF);
                mask[size_t(byte - page.begin())] = 0;
                if (cx::hw::nand_host_program_raw(system, at, mask).ok)
                    ++spoiled;
            }
        }
    }
    return spoiled;
}

} // namespace cxtest
