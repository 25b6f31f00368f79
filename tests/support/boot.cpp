// The steps of a boot (boot.h).
#include "boot.h"

#include "common/register_windows.h"
#include "kernel_control.h"
#include "nand/flash_init.h"
#include "nand/nand_reset.h"

namespace cxtest {

cx::hw::NandSystem::OpenResult PowerOnNand(const std::string& path, unsigned generation)
{
    cx::hw::NandBoardConfig board;
    board.controller_generation = generation;
    auto opened = cx::hw::NandSystem::open(path, board);
    // A failed open has no models to attach; its result goes back with the reason for the caller
    // to report.
    if (opened)
        PowerOn(*opened.system);
    return opened;
}

void PowerOn(cx::hw::NandSystem& system)
{
    if (!system.attached())
        system.attach();
}

void LoadModule()
{
    Cx41MapRegWindows();
    FlashResetModuleState();
    // Cleared last, so that anything the mapping or the reset logs is dropped too.
    cx::kernel::clear_log();
}

} // namespace cxtest
