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

// One format of a flash, step by step; each step returns false with `error` set when the flash
// cannot take the format.
class NandFormat {
public:
    NandFormat(hw::NandSystem& system, const LoaderOptions& options, LoaderResult& result)
        : system_(system), options_(options), rep_(result.report), error_(result.error),
          chip_(rep_.chip), g_(rep_.geometry), w_(system, g_)
    { }

    // The geometry (from the chip, or from its ID bytes alone), the serial sector and the table
    // copies' sizes.
    bool ChooseGeometry()
    {
        rep_.chip = LoaderChipFromHost(system_);
        const uint8_t level
            = LoaderBchLevel(chip_.nandcGeneration, chip_.cellType, chip_.pageBytes == 512);
        const bool geometryOk = options_.writeFlashInfo
            ? LoaderGeometryFromChip(chip_, level, g_, error_)
            : LoaderGeometryFromIdBytes(chip_, level, g_, error_);
        if (!geometryOk) {
            error_ = "loader: " + chip_.name + ": " + error_;
            return false;
        }
        if (!LoaderSerialSector(options_.serialNumber, serial_, error_)) {
            error_ = "loader: " + error_;
            return false;
        }
        const uint32_t tablePagesMax = g_.SecPerFtlBlock() / g_.secPerPage;
        if (options_.copyAPages < 1 || options_.copyAPages > tablePagesMax
            || options_.copyBPages > tablePagesMax) {
            error_ = "loader: table copies take 1 to " + std::to_string(tablePagesMax)
                + " pages (copy B 0 to " + std::to_string(tablePagesMax) + ")";
            return false;
        }
        geo_ = hw::nand_host_geometry(system_);
        return true;
    }

    // Factory bad blocks, as marked by the chip maker (a reformat does not take written blocks
    // for marked ones).
    void ScanFactoryBad()
    {
        for (uint32_t cs = 0; cs < geo_.chip_selects; ++cs) {
            for (uint32_t b = 0; b < geo_.blocks; ++b) {
                if (LoaderBlockIsFactoryBad(system_, cs, b, chip_.nandcGeneration)) {
                    rep_.factoryBad.push_back({cs, b});
                    bad_.insert({cs, b});
                }
            }
        }
    }

    // System area: the reserved size, grown if needed to hold the first good block for the ID
    // block. Inside it PSNs run linearly over the physical blocks of chip select 0.
    bool PlaceIdBlock()
    {
        rsvd_ = LoaderSystemAreaBlocks(g_.TotalFtlBlocks(), g_.SecPerFtlBlock());
        const uint32_t sysBlocksPerFtl = g_.PhyBlocksPerFtlBlock();
        bool found = false;
        // The module probes blocks in the geometry of the ID bytes, which may be other than the
        // real one (Hynix: blocks of 32 pages by its ID bytes, 256 in truth): only a block whose
        // first row one of those probes reads can hold the ID block.
        for (uint32_t k = 0; k < kIdBlockSearchLimit && !found; ++k) {
            hw::NandPageAddress a;
            const uint32_t row = LoaderSystemRow(g_, k, 0);
            if (!hw::nand_page_of_row(system_, 0, row, &a))
                break;
            if (IsBad({a.chip_select, a.block}))
                continue;
            if (LoaderIdBlockProbeOf(chip_, row) < 0)
                continue;
            rep_.idBlock = k;
            idPhy_ = {a.chip_select, a.block};
            found = true;
        }
        if (!found) {
            error_ = "loader: " + chip_.name + ": no good block for the ID block in the first "
                + std::to_string(kIdBlockSearchLimit) + " blocks that the module's search reaches";
            return false;
        }
        rsvd_ = std::max(rsvd_, rep_.idBlock / sysBlocksPerFtl + 1);
        if (rsvd_ >= g_.TotalFtlBlocks()) {
            error_ = "loader: " + chip_.name + ": the system area fills the whole flash";
            return false;
        }
        rep_.storedReserved = LoaderSetReserved(g_, uint16_t(rsvd_));
        // The module finds the record with the block size of the clear sector, from the row its
        // probe read: the ID block's own first sector, wherever the block lies.
        return true;
    }

    // Bad FTL blocks (any physical block of theirs is bad; this also proves every FTL block
    // exists) and, for a formatted flash, where the tables, the journal and the info block go.
    bool PlanLayout()
    {
        std::vector<bool> ftlBad(g_.TotalFtlBlocks(), false);
        for (uint32_t b = 0; b < ftlBad.size(); ++b) {
            if (!PhysicalBlocksOf(w_, g_, b, phys_, error_))
                return false;
            ftlBad[b] = std::any_of(
                phys_.begin(), phys_.end(), [&](const LoaderPhyBlock& p) { return IsBad(p); });
        }
        if (WithTable() && !LoaderPlanFtlLayout(ftlBad, uint16_t(rsvd_), rep_.layout, error_)) {
            error_ = "loader: " + chip_.name + ": " + error_;
            return false;
        }
        return true;
    }

    // Erases what the format writes (or, as asked, every block, or the ID block's candidates of
    // a blank flash). Factory bad blocks are never erased: that would wipe their marks.
    bool Erase()
    {
        if (options_.eraseAll) {
            for (uint32_t cs = 0; cs < geo_.chip_selects; ++cs) {
                for (uint32_t b = 0; b < geo_.blocks; ++b) {
                    if (!IsBad({cs, b}) && !w_.Erase({cs, b}, error_))
                        return false;
                }
            }
            return true;
        }
        if (options_.mode == LoaderFormatMode::kBlank) {
            for (uint32_t k = 0; k < kIdBlockSearchLimit; ++k) {
                hw::NandPageAddress a;
                if (!hw::nand_page_of_row(system_, 0, LoaderSystemRow(g_, k, 0), &a))
                    break;
                if (!IsBad({a.chip_select, a.block}) && !w_.Erase({a.chip_select, a.block}, error_))
                    return false;
            }
            return true;
        }
        if (!w_.Erase(idPhy_, error_))
            return false;
        if (WithTable()) {
            for (uint16_t b : {rep_.layout.bbtBlkA, rep_.layout.bbtBlkB, rep_.layout.journalBlk,
                     rep_.layout.infoBlk}) {
                if (!PhysicalBlocksOf(w_, g_, b, phys_, error_))
                    return false;
                for (const LoaderPhyBlock& p : phys_) {
                    if (!w_.Erase(p, error_))
                        return false;
                }
            }
        }
        return true;
    }

    // The ID page and, when asked, the flash-info record.
    bool WriteIdBlock()
    {
        if (options_.writeFlashInfo)
            rep_.flashInfo = LoaderFlashInfoPlace(chip_, g_);
        IdPageParams params;
        params.storedReserved = rep_.storedReserved;
        params.flashInfoPos = rep_.flashInfo.stored;
        params.chipInfo = LoaderChipInfoSector(chip_, g_);
        params.serial = serial_;
        const IdPage idPage = LoaderBuildIdPage(chip_, g_, params);
        const uint32_t idPsn = rep_.idBlock * g_.secPerPhyBlock;
        std::vector<SectorWrite> writes;
        for (uint32_t s = 0; s < kIdPageSectors; ++s) {
            writes.push_back({idPsn + s, idPage.data() + s * kSectorBytes, 0xFFFF});
        }
        FlashInfoRecord record{};
        if (options_.writeFlashInfo) {
            record = LoaderBuildFlashInfo(g_);
            const uint32_t psn
                = idPsn + rep_.flashInfo.page * g_.secPerPhyPage + rep_.flashInfo.sector;
            writes.push_back({psn, reinterpret_cast<const uint8_t*>(&record), 0xFFFF});
        }
        return w_.Program(writes, error_);
    }

    // Both bad-block table copies from page 0, A first as the FTL does.
    bool WriteTables()
    {
        const BbtPage page = LoaderBuildBbtPage(rep_.layout, options_.bbtFormatWord, g_.secPerPage);
        const std::pair<uint16_t, uint32_t> copies[] = {
            {rep_.layout.bbtBlkA, options_.copyAPages}, {rep_.layout.bbtBlkB, options_.copyBPages}};
        std::vector<SectorWrite> writes;
        for (const auto& [blk, pages] : copies) {
            writes.clear();
            for (uint32_t k = 0; k < pages; ++k) {
                const uint32_t base = blk * g_.SecPerFtlBlock() + k * g_.secPerPage;
                for (uint32_t s = 0; s < g_.secPerPage; ++s) {
                    writes.push_back(
                        {base + s, page.data.data() + size_t(s) * kSectorBytes, page.spare[s]});
                }
            }
            if (!w_.Program(writes, error_))
                return false;
        }
        return true;
    }

    bool WithTable() const { return options_.mode == LoaderFormatMode::kFormatted; }
    bool Blank() const { return options_.mode == LoaderFormatMode::kBlank; }
    // A blank flash keeps no layout.
    void DropLayout() { rep_.layout = LoaderFtlLayout{}; }

private:
    bool IsBad(const LoaderPhyBlock& b) const { return bad_.count({b.chipSelect, b.block}) != 0; }

    hw::NandSystem& system_;
    const LoaderOptions& options_;
    LoaderImageReport& rep_;
    std::string& error_;
    const LoaderChipDesc& chip_;
    LoaderGeometry& g_;
    Writer w_;
    hw::NandHostGeometry geo_{};
    Sector serial_{};
    std::set<std::pair<uint32_t, uint32_t>> bad_;
    uint32_t rsvd_ = 0;
    LoaderPhyBlock idPhy_;
    std::vector<LoaderPhyBlock> phys_;
};

} // namespace

LoaderResult LoaderFormatNand(hw::NandSystem& system, const LoaderOptions& options)
{
    LoaderResult result;
    NandFormat format(system, options, result);
    if (!format.ChooseGeometry())
        return result;
    format.ScanFactoryBad();
    if (!format.PlaceIdBlock() || !format.PlanLayout() || !format.Erase())
        return result;
    if (format.Blank()) {
        format.DropLayout();
        result.ok = true;
        return result;
    }
    if (!format.WriteIdBlock())
        return result;
    if (format.WithTable() && !format.WriteTables())
        return result;
    result.ok = true;
    return result;
}

} // namespace cxloader
