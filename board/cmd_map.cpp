// `map`: the wear map of a NAND board as an SVG picture (wear_map.h).
//
// The board boots read-only (board.h), as `check` does, so that drawing the map changes nothing
// in the image: the per-block view (block_view.h, with a read of every page, so that unreadable
// blocks show) gives every FTL block's role, and the NAND layer's own address forms place each
// FTL block on its physical blocks, whose erase counts come from the flash itself. A block that
// no FTL block covers is drawn with the role "none". The process ends once the picture is written (no shutdown: it would
// only save tables into the private copy).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "block_view.h"
#include "board.h"
#include "board_cli.h"
#include "board_image.h"
#include "board_ledger.h"
#include "flash_image.h"
#include "nand/flash_addr.h"
#include "nand/flash_info.h"
#include "nand_chip.h"
#include "wear_map.h"

namespace cxboard {

namespace {

struct MapArgs {
    std::string image;
    std::string out;
};

// The physical blocks (chip select, block) of FTL block `b`: where each of its physical pages
// lies, by the NAND layer's own address forms (single-plane in the system area, page pairs of
// two planes beyond it, interleaved blocks, die gaps).
std::vector<std::pair<unsigned, uint32_t>> physical_blocks(cx::hw::NandSystem& nand, uint32_t b)
{
    const FlashInfo& fi = gFlashInfo;
    std::vector<std::pair<unsigned, uint32_t>> found;
    const uint32_t sectors = fi.secPerBlock * fi.blkInterleave, first = b * sectors;
    for (uint32_t s = 0; s < sectors; s += fi.secPerPhyPage) {
        u32 cs = 0, sec = 0;
        if (FlashFindChip(first + s, &cs, &sec) != 0 || cs >= nand.chip_selects())
            continue;
        uint32_t block = 0, page = 0;
        if (!nand.chip(cs).decode_row(
                FlashSkipAddrGap(FlashPageRow(first + s, sec)), &block, &page))
            continue;
        const std::pair<unsigned, uint32_t> at{cs, block};
        if (std::find(found.begin(), found.end(), at) == found.end())
            found.push_back(at);
    }
    return found;
}

WearMap build_map(Board& board, const BlockView& view)
{
    cx::hw::NandSystem& nand = board.nand();
    const cx::hw::ChipProfile& profile = nand.profile();
    WearMap map;
    map.chip = std::string(profile.name);
    map.chips = nand.chip_selects();
    map.planes = profile.planes;
    // Every physical block once; those no FTL block covers keep no role.
    std::map<std::pair<unsigned, uint32_t>, MapCell> cells;
    {
        std::lock_guard guard(nand.lock());
        for (unsigned cs = 0; cs < nand.chip_selects(); ++cs)
            for (uint32_t b = 0; b < profile.blocks; ++b) {
                MapCell c;
                c.chip = cs;
                c.block = b;
                c.plane = nand.chip(cs).plane_of(b);
                c.erases = nand.image().erase_count(cs, b);
                c.role
                    = nand.image().block_state(cs, b) & cx::hw::kBlockFactoryBad ? "bad" : "none";
                cells[{cs, b}] = c;
            }
    }
    for (const BlockInfo& info : view.blocks)
        for (const auto& at : physical_blocks(nand, info.block)) {
            MapCell& c = cells[at];
            c.ftl_block = info.block;
            c.role = block_role_name(info.role);
            c.unreadable = info.unreadable_pages > 0;
        }
    for (auto& [at, c] : cells)
        map.cells.push_back(c);

    // The board's device time since it was made, as `info` reports it: the map's own read-only
    // boot, which reads every page to find the unreadable ones, is a look at the board, not part
    // of its life (the ledger leaves it out too).
    const BoardLedger life = BoardLedger::load(board.image());
    map.device_ms = double(life.total.device_ns) / 1e6;
    const uint64_t written = life.total.host_sectors_written;
    if (written > 0)
        map.write_amplification
            = double(life.total.pages_programmed) * (profile.page_size / 512) / double(written);
    return map;
}

int draw(const MapArgs& a)
{
    std::string refused;
    auto started = start_look(a.image, "an eMMC board; map draws a NAND board's flash", refused);
    if (!refused.empty())
        return usage_error(refused);
    if (!started)
        return fail(started.error);
    Board& board = *started.board;
    const WearMap map = build_map(board, read_block_view(true));
    std::ofstream out(a.out, std::ios::trunc);
    out << render_wear_map(map);
    out.close();
    if (!out)
        end_look(fail("cannot write " + a.out));
    std::printf("%s: %zu blocks drawn\n", a.out.c_str(), map.cells.size());
    end_look(0);
}

} // namespace

void add_map_command(CLI::App& app, int& status)
{
    auto a = std::make_shared<MapArgs>();
    CLI::App* cmd = app.add_subcommand("map",
        "Draw the wear map of a NAND board as SVG on a read-only boot: one cell per physical "
        "block by chip select and plane, coloured by role, shaded by erase count");
    cmd->add_option("IMAGE", a->image, "Flash image file")->required();
    cmd->add_option("--out", a->out, "SVG file to write")->required();
    cmd->callback([&status, a] { status = draw(*a); });
}

} // namespace cxboard
