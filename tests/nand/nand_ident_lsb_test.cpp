// The NAND model's word lines and the layer's lower-page table agree: for every MLC and TLC
// profile, the k-th lower page the model pairs is entry k of FlashLsbPage for that maker, so the
// pages the layer takes for fast and safe are the ones the model treats so.
#include <gtest/gtest.h>

#include "chip_profile.h"
#include "nand/flash_id_tables.h"
#include "page_pairing.h"

namespace {

TEST(NandIdentLsbPages, TheModelsLowerPagesAreTheLayersTable)
{
    unsigned checked = 0;
    for (const cx::hw::ChipProfile& p : cx::hw::chip_profiles()) {
        if (p.cell_type == 0 || p.small_page())
            continue;
        SCOPED_TRACE(std::string(p.name));
        const cx::hw::PagePairing pairing(p);
        const u8 maker = FlashManufIndex(p.id[0]);
        const uint32_t n = std::min<uint32_t>(pairing.lower_pages(), FLASH_LSB_PAGES);
        for (uint32_t k = 0; k < n; ++k) {
            ASSERT_EQ(FlashLsbPageOf(k, 1, p.cell_type, maker, u8(p.page_size / 512)),
                u8(pairing.lower_page(k)))
                << "entry " << k;
        }
        ++checked;
    }
    EXPECT_GE(checked, 3u);
}

} // namespace
