// The per-block view of a booted NAND board: for every FTL block, the role the FTL gives it, its
// erase count in the FTL's table, whether it is bad, and how many of its pages the NAND layer
// cannot read.
//
// `check` turns this into problems; `info` and a wear map can show it as it is. The view comes
// from the module's own tables and page reads (FtlBlockRoles, the erase-count table, the page
// operations with their read retry), so it is what the board itself would see; it changes no
// table, but page reads count as reads on the flash (read disturb), so a board that must stay
// untouched takes it on a read-only boot (board.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace cxboard {

struct BlockInfo {
    uint32_t block = 0;       // FTL block number (its first sector is block x sectors_per_block)
    uint8_t role = 0;         // FtlBlkRole
    uint32_t erase_count = 0; // from the FTL's erase-count table
    bool bad = false;         // in the FTL's bad-block table
    uint32_t unreadable_pages = 0; // FTL pages no read (with retry) could correct; 0 when the
                                   // pages were not read
};

struct BlockView {
    uint32_t sectors_per_page = 0; // FTL page
    uint32_t sectors_per_block = 0;
    uint32_t pages_per_block = 0; // FTL pages
    bool pages_read = false;      // unreadable_pages was measured
    std::vector<BlockInfo> blocks;
};

// The short name of a role ("data", "free", ...).
std::string block_role_name(uint8_t role);

// Takes the view of the FTL that the board's module started (a NAND board, booted by Board).
// With `read_pages`, reads every FTL page of every block that is neither bad nor the loader's
// (whose ID blocks use their own codes). Call with no request
// in flight: the page reads go to the NAND layer directly, beside the front end.
BlockView read_block_view(bool read_pages);

// True for roles whose every page holds data the FTL serves (a page it cannot read there is
// data lost, not an old or cut page the FTL has left behind).
bool role_holds_live_pages(uint8_t role);

// Starts IMAGE for a command that only looks at a NAND board's flash (check, map): the image
// locked, an eMMC board refused with `emmc_refusal`, then a read-only boot without a write pool,
// so that the file stays as it was. A refusal comes back in `refused` (no boot was tried); a
// failed boot in the result.
Board::StartResult start_look(
    const std::string& image, const std::string& emmc_refusal, std::string& refused);

// Ends a look with `code` once its output is out. The board is not shut down: a shutdown would
// only save tables into the private copy.
[[noreturn]] void end_look(int code);

} // namespace cxboard
