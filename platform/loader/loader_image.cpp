// Formatting a NAND flash through the host access of the hardware model (see loader_image.h).
//
// All addressing goes through the module's own forms: a sector is named by its PSN, turned into
// chip select and row the way the module's reads will reach it (LoaderPsnToAddr), and the row
// into the chip's block and page by the model. Writing by PSN keeps one path for every kind of
// chip: 512-byte pages, logical pages of two physical pages, and pages split over two planes.
#include "loader_image.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "loader_factory_scan.h"
#include "loader_id_tables.h"
#include "nand_host_access.h"
#include "nand_system.h"

namespace cxloader {

namespace hw = cx::hw;

LoaderChipDesc LoaderChipFromHost(const hw::NandSystem& system)
{
    const hw::NandHostGeometry geo = hw::nand_host_geometry(system);
    LoaderChipDesc chip;
    chip.name = std::string(geo.profile->name);
    std::memcpy(chip.id, geo.profile->id, 5);
    chip.chipSelects = geo.chip_selects;
    chip.pageBytes = geo.page_size;
    chip.pagesPerBlock = geo.pages_per_block;
    chip.dies = std::max(1u, geo.dies);
    chip.blocksPerDie = geo.blocks / chip.dies;
    chip.planes = geo.planes;
    chip.planesAreDieHalves = geo.profile->plane_layout == hw::PlaneLayout::die_halves;
    chip.bus16 = geo.bus16;
    chip.cellType = geo.profile->cell_type;
    chip.rowCycles = geo.profile->row_cycles;
    // A chip with cache programming states how long the cache confirm keeps it busy.
    chip.cacheProgram = geo.profile->timings.cache_busy_ns != 0;
    chip.nandcGeneration = geo.controller_generation;
    return chip;
}

namespace {

// One sector to be stored: its PSN, 512 data bytes and its spare word.
struct SectorWrite {
    uint32_t psn;
    const uint8_t* data;
    uint16_t spare;
};

class Writer {
public:
    Writer(hw::NandSystem& system, const LoaderGeometry& g) : system_(system), g_(g) { }

    // Physical block behind a PSN; false with a message when the chip has no such page.
    bool BlockOf(uint32_t psn, LoaderPhyBlock& out, std::string& error) const
    {
        hw::NandPageAddress a;
        if (!PageOf(psn, a, nullptr, error))
            return false;
        out = {a.chip_select, a.block};
        return true;
    }

    bool PageOf(
        uint32_t psn, hw::NandPageAddress& out, uint32_t* sectorInPage, std::string& error) const
    {
        FlashAddr fa;
        if (!LoaderPsnToAddr(g_, psn, fa) || !hw::nand_page_of_row(system_, fa.cs, fa.row, &out)) {
            error = "loader: sector " + std::to_string(psn)
                + " lies beyond the chip's array (its ID bytes promise more than it has: write a "
                  "flash-info record)";
            return false;
        }
        if (sectorInPage)
            *sectorInPage = fa.sectorInPage;
        return true;
    }

    // Programs the sectors, each physical page once, at the geometry's BCH level. Sectors of a
    // page the list leaves out are stored as 0xFF with spare word 0xFFFF, as far as a whole chunk
    // needs them.
    bool Program(const std::vector<SectorWrite>& sectors, std::string& error)
    {
        struct PageKey {
            uint32_t cs, block, page;
            bool operator<(const PageKey& o) const
            {
                return std::tie(cs, block, page) < std::tie(o.cs, o.block, o.page);
            }
        };
        std::map<PageKey, std::map<uint32_t, const SectorWrite*>> pages;
        for (const SectorWrite& s : sectors) {
            hw::NandPageAddress a;
            uint32_t sip = 0;
            if (!PageOf(s.psn, a, &sip, error))
                return false;
            pages[{a.chip_select, a.block, a.page}][sip] = &s;
        }
        const uint32_t spp = g_.secPerPhyPage;
        for (const auto& [key, secs] : pages) {
            uint32_t lo = secs.begin()->first;
            uint32_t hi = secs.rbegin()->first + 1;
            if (g_.largePage) {
                lo &= ~1u;
                hi = std::min(spp, (hi + 1) & ~1u);
            }
            const uint32_t count = hi - lo;
            std::vector<uint8_t> data(size_t(count) * kSectorBytes, 0xFF);
            std::vector<uint16_t> spare(count, 0xFFFF);
            for (const auto& [sip, w] : secs) {
                std::memcpy(data.data() + size_t(sip - lo) * kSectorBytes, w->data, kSectorBytes);
                spare[sip - lo] = w->spare;
            }
            const hw::NandPageAddress a{key.cs, key.block, key.page};
            const hw::NandHostResult r = hw::nand_host_program_sectors(
                system_, a, lo, count, data, spare, g_.nandcGeneration, g_.eccBits);
            if (!r.ok) {
                error = "loader: program of chip " + std::to_string(key.cs) + " block "
                    + std::to_string(key.block) + " page " + std::to_string(key.page) + ": "
                    + r.error;
                return false;
            }
        }
        return true;
    }

    bool Erase(const LoaderPhyBlock& b, std::string& error)
    {
        const hw::NandHostResult r = hw::nand_host_erase_block(system_, b.chipSelect, b.block);
        if (!r.ok)
            error = "loader: erase of chip " + std::to_string(b.chipSelect) + " block "
                + std::to_string(b.block) + ": " + r.error;
        return r.ok;
    }

private:
    hw::NandSystem& system_;
    const LoaderGeometry& g_;
};

// Physical blocks that FTL block `ftlBlock` spans. A logical block is either consecutive
// physical blocks (pages shorter than 8 sectors, the system area) or one block per plane, so its
// pages 0 and 1 of every pagePerBlock pages reach them all.
bool PhysicalBlocksOf(const Writer& w, const LoaderGeometry& g, uint32_t ftlBlock,
    std::vector<LoaderPhyBlock>& out, std::string& error)
{
    out.clear();
    const uint32_t phyPages = g.SecPerFtlBlock() / g.secPerPhyPage;
    for (uint32_t base = 0; base < phyPages; base += g.pagePerBlock) {
        for (uint32_t j = base; j < base + 2 && j < phyPages; ++j) {
            LoaderPhyBlock b;
            if (!w.BlockOf(ftlBlock * g.SecPerFtlBlock() + j * g.secPerPhyPage, b, error))
                return false;
            if (std::find(out.begin(), out.end(), b) == out.end())
                out.push_back(b);
        }
    }
    return true;
}

} // namespace

LoaderResult LoaderFormatNand(hw::NandSystem& system, const LoaderOptions& options)
{
    LoaderResult result;
    LoaderImageReport& rep = result.report;
    std::string& error = result.error;
    rep.chip = LoaderChipFromHost(system);
    const LoaderChipDesc& chip = rep.chip;
    const uint8_t level
        = LoaderBchLevel(chip.nandcGeneration, chip.cellType, chip.pageBytes == 512);

    LoaderGeometry& g = rep.geometry;
    const bool geometryOk = options.writeFlashInfo
        ? LoaderGeometryFromChip(chip, level, g, error)
        : LoaderGeometryFromIdBytes(chip, level, g, error);
    if (!geometryOk) {
        error = "loader: " + chip.name + ": " + error;
        return result;
    }
    Sector serial{};
    if (!LoaderSerialSector(options.serialNumber, serial, error)) {
        error = "loader: " + error;
        return result;
    }
    const uint32_t tablePagesMax = g.SecPerFtlBlock() / g.secPerPage;
    if (options.copyAPages < 1 || options.copyAPages > tablePagesMax
        || options.copyBPages > tablePagesMax) {
        error = "loader: table copies take 1 to " + std::to_string(tablePagesMax)
            + " pages (copy B 0 to " + std::to_string(tablePagesMax) + ")";
        return result;
    }

    // Factory bad blocks, as marked by the chip maker (a reformat does not take written blocks for
    // marked ones).
    const hw::NandHostGeometry geo = hw::nand_host_geometry(system);
    std::set<std::pair<uint32_t, uint32_t>> badSet;
    for (uint32_t cs = 0; cs < geo.chip_selects; ++cs) {
        for (uint32_t b = 0; b < geo.blocks; ++b) {
            if (LoaderBlockIsFactoryBad(system, cs, b, chip.nandcGeneration)) {
                rep.factoryBad.push_back({cs, b});
                badSet.insert({cs, b});
            }
        }
    }
    auto isBad = [&](const LoaderPhyBlock& b) {
        return badSet.count({b.chipSelect, b.block}) != 0;
    };

    // System area: the reserved size, grown if needed to hold the first good block for the ID
    // block. Inside it PSNs run linearly over the physical blocks of chip select 0.
    Writer w(system, g);
    uint32_t rsvd = LoaderSystemAreaBlocks(g.TotalFtlBlocks(), g.SecPerFtlBlock());
    const uint32_t sysBlocksPerFtl = g.PhyBlocksPerFtlBlock();
    bool found = false;
    LoaderPhyBlock idPhy;
    // The module probes blocks in the geometry of the ID bytes, which may be other than the real
    // one (Hynix: blocks of 32 pages by its ID bytes, 256 in truth): only a block whose first row
    // one of those probes reads can hold the ID block.
    for (uint32_t k = 0; k < kIdBlockSearchLimit && !found; ++k) {
        hw::NandPageAddress a;
        const uint32_t row = LoaderSystemRow(g, k, 0);
        if (!hw::nand_page_of_row(system, 0, row, &a))
            break;
        if (isBad({a.chip_select, a.block}))
            continue;
        if (LoaderIdBlockProbeOf(chip, row) < 0)
            continue;
        rep.idBlock = k;
        idPhy = {a.chip_select, a.block};
        found = true;
    }
    if (!found) {
        error = "loader: " + chip.name + ": no good block for the ID block in the first "
            + std::to_string(kIdBlockSearchLimit) + " blocks that the module's search reaches";
        return result;
    }
    rsvd = std::max(rsvd, rep.idBlock / sysBlocksPerFtl + 1);
    if (rsvd >= g.TotalFtlBlocks()) {
        error = "loader: " + chip.name + ": the system area fills the whole flash";
        return result;
    }
    rep.storedReserved = LoaderSetReserved(g, uint16_t(rsvd));
    // The module finds the record with the block size of the clear sector, from the row its probe
    // read: the ID block's own first sector, wherever the block lies.

    // Bad FTL blocks: any physical block of theirs is bad. Also proves every FTL block exists.
    std::vector<bool> ftlBad(g.TotalFtlBlocks(), false);
    std::vector<LoaderPhyBlock> phys;
    for (uint32_t b = 0; b < ftlBad.size(); ++b) {
        if (!PhysicalBlocksOf(w, g, b, phys, error))
            return result;
        ftlBad[b] = std::any_of(phys.begin(), phys.end(), isBad);
    }
    const bool withTable = options.mode == LoaderFormatMode::kFormatted;
    if (withTable && !LoaderPlanFtlLayout(ftlBad, uint16_t(rsvd), rep.layout, error)) {
        error = "loader: " + chip.name + ": " + error;
        return result;
    }

    // Erase. Factory bad blocks are never erased: that would wipe their marks.
    if (options.eraseAll) {
        for (uint32_t cs = 0; cs < geo.chip_selects; ++cs) {
            for (uint32_t b = 0; b < geo.blocks; ++b) {
                if (!isBad({cs, b}) && !w.Erase({cs, b}, error))
                    return result;
            }
        }
    } else if (options.mode == LoaderFormatMode::kBlank) {
        for (uint32_t k = 0; k < kIdBlockSearchLimit; ++k) {
            hw::NandPageAddress a;
            if (!hw::nand_page_of_row(system, 0, LoaderSystemRow(g, k, 0), &a))
                break;
            if (!isBad({a.chip_select, a.block}) && !w.Erase({a.chip_select, a.block}, error)) {
                return result;
            }
        }
    } else {
        if (!w.Erase(idPhy, error))
            return result;
        if (withTable) {
            for (uint16_t b : {rep.layout.bbtBlkA, rep.layout.bbtBlkB, rep.layout.journalBlk,
                     rep.layout.infoBlk}) {
                if (!PhysicalBlocksOf(w, g, b, phys, error))
                    return result;
                for (const LoaderPhyBlock& p : phys) {
                    if (!w.Erase(p, error))
                        return result;
                }
            }
        }
    }
    if (options.mode == LoaderFormatMode::kBlank) {
        rep.layout = LoaderFtlLayout{};
        result.ok = true;
        return result;
    }

    // ID page and flash-info record.
    if (options.writeFlashInfo)
        rep.flashInfo = LoaderFlashInfoPlace(chip, g);
    IdPageParams params;
    params.storedReserved = rep.storedReserved;
    params.flashInfoPos = rep.flashInfo.stored;
    params.chipInfo = LoaderChipInfoSector(chip, g);
    params.serial = serial;
    const IdPage idPage = LoaderBuildIdPage(chip, g, params);
    const uint32_t idPsn = rep.idBlock * g.secPerPhyBlock;
    std::vector<SectorWrite> writes;
    for (uint32_t s = 0; s < kIdPageSectors; ++s) {
        writes.push_back({idPsn + s, idPage.data() + s * kSectorBytes, 0xFFFF});
    }
    FlashInfoRecord record{};
    if (options.writeFlashInfo) {
        record = LoaderBuildFlashInfo(g);
        const uint32_t psn = idPsn + rep.flashInfo.page * g.secPerPhyPage + rep.flashInfo.sector;
        writes.push_back({psn, reinterpret_cast<const uint8_t*>(&record), 0xFFFF});
    }
    if (!w.Program(writes, error))
        return result;

    // Both table copies from page 0, A first as the FTL does.
    if (withTable) {
        const BbtPage page = LoaderBuildBbtPage(rep.layout, options.bbtFormatWord, g.secPerPage);
        const std::pair<uint16_t, uint32_t> copies[]
            = {{rep.layout.bbtBlkA, options.copyAPages}, {rep.layout.bbtBlkB, options.copyBPages}};
        for (const auto& [blk, pages] : copies) {
            writes.clear();
            for (uint32_t k = 0; k < pages; ++k) {
                const uint32_t base = blk * g.SecPerFtlBlock() + k * g.secPerPage;
                for (uint32_t s = 0; s < g.secPerPage; ++s) {
                    writes.push_back(
                        {base + s, page.data.data() + size_t(s) * kSectorBytes, page.spare[s]});
                }
            }
            if (!w.Program(writes, error))
                return result;
        }
    }
    result.ok = true;
    return result;
}

} // namespace cxloader
