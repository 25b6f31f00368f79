// Layout, capacity rule and the bad-block table page (see loader_bbt.h).
#include "loader_bbt.h"

#include <algorithm>

#include "loader_settings.h"

namespace cxloader {

uint32_t LoaderSystemAreaBlocks(uint32_t totalFtlBlocks, uint32_t secPerFtlBlock)
{
    const uint32_t blockBytes = secPerFtlBlock * kSectorBytes;
    const uint32_t wanted = (kReservedAreaBytes + blockBytes - 1) / blockBytes;
    // The minimum is applied last, so on a small flash it wins over the share limit.
    return std::max(kMinReservedBlocks, std::min(wanted, totalFtlBlocks / kReservedMaxShare));
}

uint16_t LoaderLogicalBlocks(uint32_t goodPoolBlocks, uint32_t totalPhyBlk)
{
    const uint32_t wanted = std::max(kMinSpareBlocks, goodPoolBlocks * kSparePercent / 100);
    // The module wants at least half of the physical blocks as capacity; a small flash gets a
    // smaller working set rather than a table the module refuses.
    const uint32_t minLogical = (totalPhyBlk + 1) / 2;
    // Past this check the subtraction below cannot wrap, and at least one block can be spared.
    if (goodPoolBlocks <= minLogical)
        return 0;
    // With 1000 physical blocks and a pool of 510, at most 10 become spares, however many are
    // wanted.
    const uint32_t spare = std::min(wanted, goodPoolBlocks - minLogical);
    const uint32_t logical = std::min(goodPoolBlocks - spare, kMaxLogicalBlocks);
    // The cap on logical blocks can push a large flash below half its size; that too is reported
    // as 0.
    if (logical < minLogical || logical >= totalPhyBlk)
        return 0;
    return uint16_t(logical);
}

bool LoaderPlanFtlLayout(
    const std::vector<bool>& bad, uint16_t firstFtlBlk, LoaderFtlLayout& out, std::string& error)
{
    out = LoaderFtlLayout{};
    const uint32_t total = uint32_t(bad.size());
    if (total == 0 || total > 0xFFFF || firstFtlBlk == 0 || firstFtlBlk >= total) {
        error = "no FTL area: " + std::to_string(total) + " blocks, system area of "
            + std::to_string(firstFtlBlk);
        return false;
    }
    out.firstFtlBlk = firstFtlBlk;
    out.totalPhyBlk = uint16_t(total);
    for (uint32_t b = 0; b < total; ++b) {
        if (bad[b])
            out.badBlocks.push_back(uint16_t(b));
    }
    if (out.badBlocks.size() > kBbtEntries || out.badBlocks.size() > total / 16) {
        error = "bad blocks in " + std::to_string(out.badBlocks.size()) + " of the "
            + std::to_string(total)
            + " FTL blocks: more than the bad-block table accepts (1/16 of the FTL blocks, at"
              " most 2048)";
        return false;
    }
    uint16_t picked[4];
    uint32_t n = 0;
    for (uint32_t b = firstFtlBlk; b < total && n < 4; ++b) {
        if (!bad[b])
            picked[n++] = uint16_t(b);
    }
    if (n < 4 || picked[1] >= firstFtlBlk + kBbtSearchBlocks) {
        error = "too few good blocks after the system area for the table copies, journal and info";
        return false;
    }
    out.bbtBlkA = picked[0];
    out.bbtBlkB = picked[1];
    out.journalBlk = picked[2];
    out.infoBlk = picked[3];
    uint32_t goodPool = 0;
    for (uint32_t b = out.infoBlk + 1u; b < total; ++b)
        goodPool += bad[b] ? 0 : 1;
    out.totalLogicBlk = LoaderLogicalBlocks(goodPool, total);
    if (out.totalLogicBlk == 0) {
        error = "pool of " + std::to_string(goodPool) + " good blocks of " + std::to_string(total)
            + " cannot present half of the flash";
        return false;
    }
    return true;
}

BbtPage LoaderBuildBbtPage(const LoaderFtlLayout& layout, uint16_t formatWord, uint32_t secPerPage)
{
    BbtPage page;
    // Unused entries stay 0xFFFF, which no block can have as its number since the plan allows at
    // most 0xFFFF blocks.
    page.data.assign(size_t(secPerPage) * kSectorBytes, 0xFF);
    for (size_t i = 0; i < layout.badBlocks.size() && i < kBbtEntries; ++i) {
        // Low byte first: block 0x0123 is stored as 23 01.
        page.data[2 * i] = uint8_t(layout.badBlocks[i]);
        page.data[2 * i + 1] = uint8_t(layout.badBlocks[i] >> 8);
    }
    page.spare.assign(secPerPage, 0);
    const uint16_t w[8] = {kBbtPageKind, formatWord, layout.totalLogicBlk, 0, layout.bbtBlkA,
        layout.bbtBlkB, layout.journalBlk, layout.infoBlk};
    // The spare area has one word per sector, so a page of four sectors carries just the first
    // four words, and words past the eighth stay 0.
    for (uint32_t i = 0; i < 8 && i < secPerPage; ++i)
        page.spare[i] = w[i];
    return page;
}

} // namespace cxloader
