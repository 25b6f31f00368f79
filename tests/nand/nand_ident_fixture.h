// One boot of the NAND physical layer over the real hardware model and a loader-formatted flash.
//
// A test names a chip profile (and, when it matters, the controller generation and the loader's
// options); FlashBoot creates a fresh image for it in a private folder, lets the boot loader
// format it, attaches the models to the I/O bus, maps the three register windows the way the
// storage start-up does, and starts the layer with FlashInit from zeroed module state. Faults
// are set up on the model between `Format` and `Start`, or between starts.
//
// The module's state is global: Start clears what a fresh load of the module would find cleared
// (gFlashInfo, the retry defaults, the lower-page table, the ID sectors) before FlashInit runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <vector>

#include "common/register_windows.h"
#include "device_clock.h"
#include "kernel_control.h"
#include "loader_geometry.h"
#include "loader_image.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_init.h"
#include "nand/read_retry.h"
#include "nand_chip.h"
#include "nand_faults.h"
#include "nand_host_access.h"
#include "nand_system.h"

namespace nandtest {

// A profile name as a test name: dashes become underscores.
inline std::string TestNameOf(std::string name)
{
    for (char& ch : name)
        if (ch == '-')
            ch = '_';
    return name;
}

// Puts the module's NAND statics back to what a fresh load finds (zero), keeping the buffers that
// FlashInit takes once (their contents are scrambled so that stale data cannot pass a test).
inline void ResetNandModuleState()
{
    memset(&gFlashInfo, 0, sizeof(gFlashInfo));
    memset(defaultValue, 0, sizeof(defaultValue));
    memset(FlashLsbPage, 0, sizeof(FlashLsbPage));
    memset(gFlashIDInfo, 0, sizeof(gFlashIDInfo));
    if (gIdDataBuf != nullptr)
        memset(gIdDataBuf, 0xA5, FLASH_ID_DATA_BUF_BYTES);
}

struct BootSetup {
    BootSetup(std::string profileName, unsigned controllerGeneration = 4)
        : profile(std::move(profileName)), generation(controllerGeneration)
    { }
    std::string profile;
    unsigned generation = 4;
    cxloader::LoaderOptions loader;
};

class FlashBoot {
public:
    FlashBoot()
    {
        static int serial = 0;
        dir_ = std::filesystem::temp_directory_path()
            / ("cx-nand-ident-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        std::filesystem::create_directories(dir_);
    }
    ~FlashBoot()
    {
        system_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FlashBoot(const FlashBoot&) = delete;
    FlashBoot& operator=(const FlashBoot&) = delete;

    // Creates a fresh, fully erased image for the profile (faults such as factory bad blocks may
    // be set up on it before the loader runs). Fails the test (returns false) on refusal.
    bool Create(const BootSetup& setup)
    {
        setup_ = setup;
        cx::hw::NandBoardConfig board;
        board.controller_generation = setup.generation;
        auto opened
            = cx::hw::NandSystem::create((dir_ / "flash.img").string(), setup.profile, board);
        if (!opened) {
            ADD_FAILURE() << "image for " << setup.profile << ": " << opened.error;
            return false;
        }
        system_ = std::move(opened.system);
        return true;
    }

    // Lets the boot loader format the image. Fails the test (returns false) on refusal.
    bool Load()
    {
        cxloader::LoaderResult formatted = cxloader::LoaderFormatNand(*system_, setup_.loader);
        if (!formatted.ok) {
            ADD_FAILURE() << "loader on " << setup_.profile << ": " << formatted.error;
            return false;
        }
        report_ = formatted.report;
        return true;
    }

    bool Format(const BootSetup& setup) { return Create(setup) && Load(); }

    // Attaches the models, maps the windows, resets the module state and runs FlashInit.
    // Returns FlashInit's result; the log holds what it printed.
    s32 Start()
    {
        if (!system_->attached())
            system_->attach();
        CX41_NANDC_REG_BASE = ioremap(CX41_NANDC_PHYS, CX41_NANDC_SIZE);
        CX41_CRU_REG_BASE = ioremap(CX41_CRU_PHYS, CX41_CRU_SIZE);
        CX41_GRF_REG_BASE = ioremap(CX41_GRF_PHYS, CX41_GRF_SIZE);
        ResetNandModuleState();
        cx::kernel::clear_log();
        return FlashInit(CX41_NANDC_REG_BASE);
    }

    bool FormatAndStart(const BootSetup& setup, s32* result = nullptr)
    {
        if (!Format(setup))
            return false;
        s32 r = Start();
        if (result != nullptr)
            *result = r;
        else
            EXPECT_EQ(r, 0) << setup.profile << " did not start";
        return true;
    }

    // Sectors of one FTL block, as the layer runs the flash.
    u32 FtlBlockSectors() const { return gFlashInfo.secPerBlock * gFlashInfo.blkInterleave; }
    // First PSN of the index-th FTL block counted back from the end of chip select 0: blocks the
    // loader leaves to the FTL's pool.
    u32 PoolBlockPsn(u32 index) const
    {
        u32 blocks = gFlashInfo.chipSec[0] / FtlBlockSectors();
        return (blocks - 1 - index) * FtlBlockSectors();
    }

    // The physical page (chip select, block, page) that the layer reaches for psn.
    cx::hw::NandPageAddress PageOf(u32 psn) const
    {
        cxloader::FlashAddr fa;
        cx::hw::NandPageAddress addr{};
        EXPECT_TRUE(cxloader::LoaderPsnToAddr(report_.geometry, psn, fa)) << "psn " << psn;
        EXPECT_TRUE(cx::hw::nand_page_of_row(*system_, fa.cs, fa.row, &addr)) << "psn " << psn;
        return addr;
    }

    // Erases the FTL block at psn and programs its first logical page with `data` (secPerPage
    // sectors) through the layer's own page operations; waits for the program to finish.
    void WriteFirstPage(u32 psn, const std::vector<u8>& data)
    {
        ASSERT_EQ(data.size(), size_t(gFlashInfo.secPerPage) * 512);
        ASSERT_EQ(FlashBlockErase(psn, nullptr), 0);
        std::vector<u8> spare(size_t(gFlashInfo.secPerPage) * 16, 0);
        for (u32 i = 0; i < gFlashInfo.secPerPage; i++)
            spare[i * 16] = (u8)(0x40 + i);
        ASSERT_EQ(FlashProgEnhanced(psn, data.data(), spare.data(), 0), 0);
        ASSERT_EQ(FlashWaitBusy(psn, nullptr), 0);
    }

    // The ID block as the flash holds it: the four ID sectors, and the 2-sector chunk (one
    // sector on 512-byte pages) holding the flash-info record, empty when there is none.
    struct IdBlockImage {
        std::vector<u8> idPage;      // 2048 bytes
        std::vector<u16> idSpare;    // 4 spare words
        std::vector<u8> recordChunk; // the record's chunk
        std::vector<u16> recordSpare;
        u32 recordOffset = 0; // byte offset of the record inside recordChunk
    };

    IdBlockImage ReadIdBlock()
    {
        IdBlockImage img;
        img.idPage.assign(2048, 0);
        img.idSpare.assign(4, 0);
        for (const Piece& piece : IdPieces()) {
            auto r = cx::hw::nand_host_read_sectors(*system_, piece.at, piece.first, piece.count,
                std::span<uint8_t>(img.idPage.data() + piece.index * 512, piece.count * 512),
                std::span<uint16_t>(img.idSpare.data() + piece.index, piece.count), Generation(),
                Level());
            EXPECT_TRUE(r.ok && !r.uncorrectable) << r.error;
        }
        if (report_.flashInfo.stored != 0) {
            Piece piece = RecordPiece();
            img.recordChunk.assign(piece.count * 512, 0);
            img.recordSpare.assign(piece.count, 0);
            img.recordOffset = (report_.flashInfo.sector - piece.first) * 512;
            auto r = cx::hw::nand_host_read_sectors(*system_, piece.at, piece.first, piece.count,
                img.recordChunk, img.recordSpare, Generation(), Level());
            EXPECT_TRUE(r.ok && !r.uncorrectable) << r.error;
        }
        return img;
    }

    // Erases the ID block and programs `img` into it as the loader would.
    void WriteIdBlock(const IdBlockImage& img)
    {
        auto erased = cx::hw::nand_host_erase_block(*system_, 0, report_.idBlock);
        ASSERT_TRUE(erased.ok) << erased.error;
        for (const Piece& piece : IdPieces()) {
            auto r = cx::hw::nand_host_program_sectors(*system_, piece.at, piece.first, piece.count,
                std::span<const uint8_t>(img.idPage.data() + piece.index * 512, piece.count * 512),
                std::span<const uint16_t>(img.idSpare.data() + piece.index, piece.count),
                Generation(), Level());
            ASSERT_TRUE(r.ok) << r.error;
        }
        if (!img.recordChunk.empty()) {
            Piece piece = RecordPiece();
            auto r = cx::hw::nand_host_program_sectors(*system_, piece.at, piece.first, piece.count,
                img.recordChunk, img.recordSpare, Generation(), Level());
            ASSERT_TRUE(r.ok) << r.error;
        }
    }

    cx::hw::NandSystem& system() { return *system_; }
    cx::hw::NandOperationCounts ops() { return system_->counters().ops; }
    cx::hw::NandChip& chip(unsigned cs = 0) { return system_->chip(cs); }
    const cxloader::LoaderImageReport& report() const { return report_; }
    const BootSetup& setup() const { return setup_; }

private:
    // A run of sectors inside one physical page of the ID block.
    struct Piece {
        cx::hw::NandPageAddress at;
        unsigned first, count; // sectors inside the page
        unsigned index;        // first ID sector it holds
    };
    unsigned Generation() const { return report_.geometry.nandcGeneration; }
    unsigned Level() const { return report_.geometry.eccBits; }
    std::vector<Piece> IdPieces() const
    {
        if (report_.geometry.largePage)
            return {Piece{{0, report_.idBlock, 0}, 0, 4, 0}};
        std::vector<Piece> pieces;
        for (unsigned i = 0; i < 4; i++)
            pieces.push_back(Piece{{0, report_.idBlock, i}, 0, 1, i});
        return pieces;
    }
    Piece RecordPiece() const
    {
        unsigned sector = report_.flashInfo.sector;
        if (!report_.geometry.largePage)
            return Piece{{0, report_.idBlock, report_.flashInfo.page}, 0, 1, 0};
        return Piece{{0, report_.idBlock, report_.flashInfo.page}, sector & ~1u, 2, 0};
    }

    std::filesystem::path dir_;
    std::unique_ptr<cx::hw::NandSystem> system_;
    cxloader::LoaderImageReport report_;
    BootSetup setup_{""};
};

// Sector contents that name their sector and a salt, so that a wrong sector is told apart.
inline std::vector<u8> Pattern(u32 sectors, u32 salt)
{
    std::vector<u8> data(size_t(sectors) * 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i / 512 * 31 + i * 7 + salt);
    return data;
}

} // namespace nandtest
