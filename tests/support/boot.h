// One boot, by level: what every test board does to bring a board up, in one place.
//
// A boot of the stack goes through the same steps at every level; the test boards take the steps
// their level needs and add what is theirs:
//   1. power on: open the flash image as a board of one controller generation and attach its
//      models to the I/O bus (PowerOnNand);
//   2. load the module: the register windows mapped as the start-up maps them, the NAND layer's
//      statics as a fresh load leaves them, the kernel log empty (LoadModule);
//   3. start the level's layer:
//        nand    FlashInit                         cxtest::Board (board.h), bench/nand_bench_board.h
//        ftl     FtlInit (runs FlashInit first)     tests/ftl/ftl_board (in a child per boot)
//        module  the base driver binds the module   tests/frontend/frontend_board (NandInit maps
//                (module entry, NandInit)           the windows itself: step 2 is the entry's)
//        emmc    EMMC_Init on a card                tests/emmc/emmc_board (no flash: step 1 is
//                                                   the card's, step 2 maps the windows alone)
// A board started in the test's own process runs the NAND layer alone, which steps 1 and 2 reset
// for the next boot; a boot of the FTL or the whole module runs in a child process of its own
// (child_run.h), as each boot of the board is one process.
#pragma once

#include <string>

#include "nand_system.h"

namespace cxtest {

// Step 1: opens the flash image at `path` for a board of controller `generation` and attaches
// its models. The result names the image and the reason when it cannot be opened.
cx::hw::NandSystem::OpenResult PowerOnNand(const std::string& path, unsigned generation = 4);

// Step 1 for models already open: attaches them unless they are.
void PowerOn(cx::hw::NandSystem& system);

// Step 2: maps the register windows (Cx41MapRegWindows), resets the NAND layer's statics
// (FlashResetModuleState) and clears the kernel log.
void LoadModule();

} // namespace cxtest
