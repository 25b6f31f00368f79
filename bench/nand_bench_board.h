// One formatted, started board for a benchmark run: a fresh image of a chip profile, formatted
// by the loader, then booted at the NAND level (tests/support/boot.h) over it.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "boot.h"
#include "common/register_windows.h"
#include "device_clock.h"
#include "loader_image.h"
#include "nand/flash_info.h"
#include "nand/flash_init.h"
#include "nand_system.h"

namespace cx::bench {

struct Board {
    std::string path;
    std::unique_ptr<cx::hw::NandSystem> system;
    bool ok = false;

    explicit Board(const char* profile)
    {
        path = (std::filesystem::temp_directory_path()
            / ("cx_nand_bench_" + std::to_string(getpid()) + ".img"))
                   .string();
        auto opened = cx::hw::NandSystem::create(path, profile);
        if (!opened)
            return;
        system = std::move(opened.system);
        if (!cxloader::LoaderFormatNand(*system).ok)
            return;
        cxtest::PowerOn(*system);
        cxtest::LoadModule();
        ok = FlashInit(CX41_NANDC_REG_BASE) == 0;
    }
    ~Board()
    {
        std::memset(&gFlashInfo, 0, sizeof gFlashInfo);
        system.reset();
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    uint64_t now() { return system->clock().now_ns; }
    uint32_t block_sec() const { return gFlashInfo.secPerBlock * gFlashInfo.blkInterleave; }
    uint32_t data_block(uint32_t i) const
    {
        return (gFlashInfo.sysInfo.rsvdBlkNum + i) * block_sec();
    }
    // FTL blocks beyond the system area.
    uint32_t data_blocks() const
    {
        return gFlashInfo.totalSec / block_sec() - gFlashInfo.sysInfo.rsvdBlkNum;
    }
    uint32_t phys_per_page() const { return gFlashInfo.secPerPage / gFlashInfo.secPerPhyPage; }
};

} // namespace cx::bench
