// Stand-in for the FTL's side of block replacement, for tests of the NAND layer without the FTL.
//
// The NAND layer replaces a failed block through the hooks of nand/nand_hooks.h. This stand-in
// answers them as the FTL would, over a plain list of free blocks that the test fills: it hands
// out the next free block, records what the layer asked it to move and to mark bad, and programs
// pages the FTL's way (erasing a block at its first page, following an erase that moved the
// block). Tests reset it with FtlStandinReset.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace cxtest {

struct FtlStandinMove {
    uint32_t psn;      // the PSN of the failed operation's block
    uint16_t newBlock; // the block that takes over
};

struct FtlStandin {
    bool ready = false;                // FtlHookReplaceReady answers 1
    std::deque<uint16_t> freeBlocks;   // handed out front first; empty: no replacement
    std::vector<FtlStandinMove> moves; // FtlHookMoveBlock calls in order
    std::vector<uint16_t> badBlocks;   // FtlHookMarkBad calls in order
    std::vector<uint32_t> notReplaced; // FtlHookNotReplaced calls in order (their PSNs)
    uint32_t programs = 0;             // FtlHookProg calls
};

// The one stand-in state of the process.
FtlStandin& FtlStandinState();
// Back to: not ready, no free blocks, nothing recorded.
void FtlStandinReset();

} // namespace cxtest
