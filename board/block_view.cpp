// The per-block view (block_view.h).
#include "block_view.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

#include "board_image.h"
#include "ftl/ftl_self_check.h"
#include "ftl/ftl_state.h"
#include "image_lock.h"
#include "nand/nand_api.h"

namespace cxboard {

std::string block_role_name(uint8_t role) { return FtlBlockRoleName(role); }

bool role_holds_live_pages(uint8_t role)
{
    // Every other role answers false, the loader's included, so an unreadable page there is not
    // counted as lost data.
    return role == FTL_BLK_DATA || role == FTL_BLK_SYS_AREA;
}

namespace {

uint32_t unreadable_pages(uint32_t block, const BlockView& view, uint8_t* data, uint8_t* spare)
{
    uint32_t bad = 0;
    for (uint32_t p = 0; p < view.pages_per_block; ++p) {
        // Sector numbers run on across blocks: with 256 sectors a block and 4 a page, page 2 of
        // block 3 starts at 3 * 256 + 2 * 4 = 776.
        const uint32_t psn = block * view.sectors_per_block + p * view.sectors_per_page;
        if (FlashReadEnhanced(psn, data, spare, uint8_t(view.sectors_per_page), FLASH_NO_READ_AHEAD)
            < 0)
            ++bad;
    }
    return bad;
}

} // namespace

BlockView read_block_view(bool read_pages)
{
    const FtlInfo& f = gFtlInfo;
    BlockView view;
    view.sectors_per_page = f.secPerPage;
    view.sectors_per_block = f.secPerBlk;
    // A page size of zero gives zero pages instead of a division by zero, and pages_read then
    // stays false.
    view.pages_per_block = f.secPerPage == 0 ? 0 : f.secPerBlk / f.secPerPage;
    view.pages_read = read_pages && view.pages_per_block > 0;
    std::vector<uint8_t> roles(f.totalPhyBlk);
    const uint32_t n = FtlBlockRoles(roles.data(), f.totalPhyBlk);
    auto data = std::make_unique<uint8_t[]>(size_t(view.sectors_per_page) * 512 + 1);
    auto spare = std::make_unique<uint8_t[]>(size_t(view.sectors_per_page) * 16 + 1);
    view.blocks.resize(n);
    for (uint32_t b = 0; b < n; ++b) {
        BlockInfo& info = view.blocks[b];
        info.block = b;
        info.role = roles[b];
        info.erase_count = FtlEcOf(b);
        info.bad = roles[b] == FTL_BLK_BAD;
        // Skipped blocks keep a count of 0, which by itself does not mean that their pages were
        // read.
        if (view.pages_read && !info.bad && info.role != FTL_BLK_LOADER)
            info.unreadable_pages = unreadable_pages(b, view, data.get(), spare.get());
    }
    return view;
}

Board::StartResult start_look(
    const std::string& image, const std::string& emmc_refusal, std::string& refused)
{
    refused = lock_board(image);
    if (refused.empty()) {
        // Settings that cannot be read are no refusal here: Board::start reads them again and
        // returns the error in its result.
        SettingsRead settings = read_image_settings(image);
        if (settings && settings.settings.emmc_mib > 0)
            refused = image + ": " + emmc_refusal;
    }
    // The empty result has neither board nor error, so callers must test refused first.
    if (!refused.empty())
        return {};
    BoardOptions options;
    options.read_only = true;
    options.pool_bytes = 0;
    return Board::start(image, options);
}

void end_look(int code)
{
    // _exit runs no destructors or exit handlers and does not flush stdio, so buffered output
    // would be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

} // namespace cxboard
