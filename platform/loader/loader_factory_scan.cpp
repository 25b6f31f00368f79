// Factory bad-block scan that tells marks from written data (see loader_factory_scan.h).
#include "loader_factory_scan.h"

#include <algorithm>
#include <vector>

#include "loader_settings.h"
#include "nand_host_access.h"
#include "nand_system.h"

namespace cxloader {

namespace hw = cx::hw;

namespace {

// Whether the page decodes as controller-written data at `level`.
bool DecodesAt(hw::NandSystem& system, const hw::NandPageAddress& a, uint32_t sectors,
    uint32_t generation, uint32_t level)
{
    std::vector<uint8_t> data(size_t(sectors) * 512);
    std::vector<uint16_t> spare(sectors);
    const hw::NandHostReadResult r
        = hw::nand_host_read_sectors(system, a, 0, sectors, data, spare, generation, level);
    return r.ok && !r.uncorrectable && !r.erased;
}

// Whether the page holds written data rather than an otherwise empty page with a mark.
bool PageHoldsData(hw::NandSystem& system, const hw::NandPageAddress& a, uint32_t generation,
    const std::vector<uint8_t>& raw, uint32_t markBytes)
{
    const hw::ChipProfile& p = system.profile();
    const uint32_t sectors = p.page_size / 512;
    const bool unchecked = p.small_page() && generation == 3;
    if (!unchecked) {
        for (uint8_t cell : {uint8_t(0), uint8_t(1)}) {
            if (DecodesAt(system, a, sectors, generation, LoaderBchLevel(generation, cell)))
                return true;
        }
        return false;
    }
    // Programmed I/O stores no check value: data is any programmed byte besides the mark.
    for (uint32_t i = 0; i < raw.size(); ++i) {
        if (i >= p.page_size && i < p.page_size + markBytes)
            continue;
        if (raw[i] != 0xFF)
            return true;
    }
    return false;
}

} // namespace

bool LoaderBlockIsFactoryBad(
    hw::NandSystem& system, uint32_t cs, uint32_t block, uint32_t generation)
{
    if (!hw::nand_host_block_is_factory_bad(system, cs, block))
        return false;
    const hw::ChipProfile& p = system.profile();
    std::vector<uint8_t> raw(p.page_register_size());
    const uint32_t markBytes = p.bus16 ? 2 : 1;
    // Pages are written from page 0 on, and a bad block is never written: the first of the marked
    // pages that holds data shows a block in use, the first that holds a mark a bad one.
    for (uint32_t page : {0u, 1u, p.pages_per_block - 1}) {
        const hw::NandPageAddress a{cs, block, page};
        if (!hw::nand_host_read_raw(system, a, raw).ok)
            return true;
        if (PageHoldsData(system, a, generation, raw, markBytes))
            return false;
        for (uint32_t i = 0; i < markBytes; ++i) {
            if (raw[p.page_size + i] != 0xFF)
                return true;
        }
    }
    return false;
}

} // namespace cxloader
