// The eMMC test board: models, windows and a fresh module state per test.
#include "emmc_board.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/register_windows.h"
#include "dma_bus.h"
#include "emmc/emmc.h"
#include "emmc/sdc.h"
#include "emmc/sdc_regs.h"
#include "emmc/sdoam.h"
#include "iomem_bus.h"
#include "kernel_control.h"
#include "nand/flash_init.h"
#include "nand/nand_api.h"
#include "torture/sector_stamp.h"

namespace emmctest {

// The eMMC tests' seed in their sector stamps.
constexpr uint64_t kEmmcTestWriter = 0x454D4D43; // "EMMC"

// Boots the eMMC module against simulated hardware and gives tests the buffers, patterns and log
// counts they check with. A board creates its card image and models, attaches them, maps the
// register windows and then resets the module's statics; its destructor resets them again before
// the models go. Those statics belong to the whole process, so boards must follow one another, not
// overlap.
void ResetEmmcModuleState()
{
    EmmcResetModuleState();
    FlashWaitBusyScheduleEn = 0;
    free_irq(EMMC_IRQ, nullptr);
    cx::kernel::dma_reset_all();
    cx::kernel::set_clock_missing("emmc", false);
    // The NAND start-up, which always runs before the eMMC one, takes the ID buffer.
    if (gIdDataBuf == nullptr)
        gIdDataBuf = static_cast<u8*>(kmalloc(FLASH_ID_DATA_BUF_BYTES, GFP_KERNEL));
    // The fill shows whether anything wrote ID data: a test on an SD card expects these bytes
    // unchanged after start-up.
    memset(gIdDataBuf, 0xA5, FLASH_ID_DATA_BUF_BYTES);
}

ArenaBuffer::ArenaBuffer(size_t bytes, uint8_t fill)
    : data_(static_cast<uint8_t*>(kmalloc(bytes, GFP_KERNEL))), size_(bytes)
{
    if (data_ == nullptr) {
        fprintf(stderr, "emmc board: the kernel arena has no %zu bytes\n", bytes);
        abort();
    }
    memset(data_, fill, bytes);
}

ArenaBuffer::~ArenaBuffer() { kfree(data_); }

size_t LogLines(std::string_view line)
{
    size_t n = 0;
    for (const std::string& l : cx::kernel::log_lines())
        n += l == line ? 1 : 0;
    return n;
}

std::vector<uint8_t> SectorPattern(uint32_t sector, uint32_t count, uint8_t seed)
{
    return cxboard::torture::make_stamps(kEmmcTestWriter, seed, sector, count);
}

EmmcBoard::EmmcBoard(const cx::hw::CardIdentity& identity, const cx::hw::EmmcBoardConfig& config)
{
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path()
        / ("cx-emmc-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    cx::kernel::set_time_scale(0.001);
    auto opened = cx::hw::EmmcSystem::create((dir_ / "card.img").string(), identity, config);
    if (!opened) {
        fprintf(stderr, "emmc board: %s\n", opened.error.c_str());
        abort();
    }
    system_ = std::move(opened.system);
    system_->attach(true);
    // No NAND controller answers on this board: its window stays unmapped (the start-up's
    // ioremap logs that, and the log starts after it).
    Cx41MapRegWindows();
    cx::kernel::clear_log();
    ResetEmmcModuleState();
}

EmmcBoard::~EmmcBoard()
{
    // Module state is released while the models are still attached, and the models are destroyed
    // before the folder with their card image is removed.
    ResetEmmcModuleState();
    system_->detach();
    system_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

s32 EmmcBoard::Init() { return EMMC_Init(); }

void EmmcBoard::Start()
{
    s32 ret = Init();
    if (ret != 0) {
        fprintf(stderr, "emmc board: EMMC_Init returned %d\n", ret);
        abort();
    }
}

void EmmcBoard::Fault(cx::hw::CardFaultKind kind, int command, unsigned times, unsigned block)
{
    cx::hw::CardFaultRule rule;
    rule.kind = kind;
    rule.command = command;
    rule.times = times;
    rule.block = block;
    system_->faults().add(rule);
}

u32 EmmcBoard::HostReg(u32 offset) const
{
    // The cast to u8 makes the offset count bytes, so 4 names the second 32-bit register.
    return readl(static_cast<u8 __iomem*>(eMMInfo.regs) + offset);
}

} // namespace emmctest
