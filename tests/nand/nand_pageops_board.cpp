// The test board: image, loader format, windows and FlashInit (see nand_pageops_board.h).
#include "nand_pageops_board.h"

#include <cstdio>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "common/register_windows.h"
#include "device_clock.h"
#include "kernel_control.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/flash_init.h"
#include "nand/read_retry.h"

namespace nandtest {

// Puts a simulated NAND chip under the real layer. The NandBoard constructor creates a temporary
// image, lets the loader format it, attaches the model, maps the register windows, clears the
// layer's globals and runs FlashInit; the destructor takes this down again. gFlashInfo and the
// window bases are global, so two boards must not be alive at once. Block helpers read the layer's
// own record, while PageOf goes through the loader's geometry. The pattern helpers derive data
// from PSN and salt, so a test can recompute what a sector should hold.
std::string SpecName(const BoardSpec& spec)
{
    std::string name = spec.profile;
    // GoogleTest accepts only letters, digits and underscores in parameter names.
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name + "_gen" + std::to_string(spec.generation);
}

// The process id keeps parallel test runs apart, the counter the boards within one process.
static std::string TempImagePath()
{
    static std::atomic<unsigned> counter{0};
    auto dir = std::filesystem::temp_directory_path();
    return (dir
        / ("cx_nand_pageops_" + std::to_string(getpid()) + "_" + std::to_string(counter++)
            + ".img"))
        .string();
}

// What a fresh load of the module finds: the NAND statics zeroed (the buffers FlashInit takes
// once are kept, their contents scrambled so that stale data cannot pass a test).
static void ResetModuleState()
{
    std::memset(&gFlashInfo, 0, sizeof gFlashInfo);
    std::memset(defaultValue, 0, sizeof defaultValue);
    std::memset(FlashLsbPage, 0, sizeof FlashLsbPage);
    std::memset(gFlashIDInfo, 0, sizeof gFlashIDInfo);
    // Still null for the first board of a process, before FlashInit has run.
    if (gIdDataBuf != nullptr)
        std::memset(gIdDataBuf, 0xA5, FLASH_ID_DATA_BUF_BYTES);
}

NandBoard::NandBoard(const BoardSpec& spec, bool writeFlashInfo) : path_(TempImagePath())
{
    cx::hw::NandBoardConfig board;
    board.controller_generation = spec.generation;
    auto opened = cx::hw::NandSystem::create(path_, spec.profile, board);
    if (!opened) {
        // An early return leaves initResult_ at -1, so ok() is false and FlashInit never runs.
        error_ = "create: " + opened.error;
        return;
    }
    system_ = std::move(opened.system);
    cxloader::LoaderOptions options;
    options.writeFlashInfo = writeFlashInfo;
    cxloader::LoaderResult formatted = cxloader::LoaderFormatNand(*system_, options);
    if (!formatted.ok) {
        error_ = "format: " + formatted.error;
        return;
    }
    report_ = formatted.report;
    system_->attach();

    CX41_NANDC_REG_BASE = ioremap(CX41_NANDC_PHYS, CX41_NANDC_SIZE);
    CX41_CRU_REG_BASE = ioremap(CX41_CRU_PHYS, CX41_CRU_SIZE);
    CX41_GRF_REG_BASE = ioremap(CX41_GRF_PHYS, CX41_GRF_SIZE);
    ResetModuleState();
    // From here on the log holds only what FlashInit and the test itself print.
    cx::kernel::clear_log();
    initResult_ = FlashInit(CX41_NANDC_REG_BASE);
    if (initResult_ != 0)
        error_ = "FlashInit returned " + std::to_string(initResult_);
}

NandBoard::~NandBoard()
{
    // Globals are cleared before the model goes, so no window pointer outlives the system behind
    // it.
    ResetModuleState();
    CX41_NANDC_REG_BASE = nullptr;
    CX41_CRU_REG_BASE = nullptr;
    CX41_GRF_REG_BASE = nullptr;
    system_.reset();
    std::error_code ec;
    // The error_code form does not throw, which matters in a destructor and when creation failed
    // before a file existed.
    std::filesystem::remove(path_, ec);
}

uint32_t NandBoard::BlockSec() const { return gFlashInfo.secPerBlock * gFlashInfo.blkInterleave; }

uint32_t NandBoard::DataBlock(uint32_t index) const
{
    // With 5 reserved blocks of 256 sectors, index 1 gives (5 + 1) * 256 = 1536. A test that
    // changes rsvdBlkNum moves the result.
    return (gFlashInfo.sysInfo.rsvdBlkNum + index) * BlockSec();
}

cx::hw::NandPageAddress NandBoard::PageOf(uint32_t psn) const
{
    cx::hw::NandPageAddress page{};
    cxloader::FlashAddr addr;
    // A PSN the loader cannot place yields the zeroed address.
    if (!cxloader::LoaderPsnToAddr(report_.geometry, psn, addr))
        return page;
    cx::hw::nand_page_of_row(*system_, addr.cs, addr.row, &page);
    return page;
}

uint64_t NandBoard::Now() { return system_->clock().now_ns; }
uint64_t NandBoard::PageReads() { return system_->counters().ops.page_reads; }
uint64_t NandBoard::Programs() { return system_->counters().ops.programs; }
uint64_t NandBoard::Erases() { return system_->counters().ops.erases; }

std::vector<uint8_t> Pattern(uint32_t psn, uint32_t sectors, uint32_t salt)
{
    std::vector<uint8_t> data(sectors * 512u);
    for (uint32_t s = 0; s < sectors; s++) {
        // The seed depends on psn + s, so a sector has the same contents whether it is generated
        // alone or inside a longer run. Unsigned wrap-around is intended.
        uint32_t x = (psn + s) * 2654435761u ^ salt * 40503u;
        for (uint32_t i = 0; i < 512; i++) {
            x = x * 1103515245u + 12345u;
            // Bits 16 to 23 are used because the low bits of such a generator repeat after short
            // periods.
            data[s * 512 + i] = static_cast<uint8_t>(x >> 16);
        }
    }
    return data;
}

std::vector<uint8_t> SparePattern(uint32_t psn, uint32_t sectors, uint32_t salt)
{
    std::vector<uint8_t> spare(sectors * 16u, 0xFF);
    for (uint32_t s = 0; s < sectors; s++) {
        uint16_t word = static_cast<uint16_t>(psn + s + salt * 7);
        // 0xFFFF would look like an erased spare. For example, psn 0xFFF8 with salt 1 gives 0xFFF8
        // + 7 = 0xFFFF and is stored as 0x1234, low byte first.
        if (word == 0xFFFF)
            word = 0x1234;
        spare[s * 16] = static_cast<uint8_t>(word);
        spare[s * 16 + 1] = static_cast<uint8_t>(word >> 8);
    }
    return spare;
}

// Reads back the low-byte-first word; sector is an index into the array, not a PSN.
uint16_t SpareWord(const std::vector<uint8_t>& spare, uint32_t sector)
{
    return static_cast<uint16_t>(spare[sector * 16] | (spare[sector * 16 + 1] << 8));
}

std::vector<BoardSpec> AllBoards()
{
    // Each profile and generation pair may appear once, since SpecName turns it into a test name
    // that must be unique.
    return {
        {"samsung-k9f1208-512-small", 2},
        {"samsung-k9f1208-512-small", 4},
        {"samsung-k9f1208-512-small", 3}, // programmed I/O, no BCH
        {"samsung-k9f1g08-f1-small", 2},
        {"samsung-k9f1g08-f1-small", 3},
        {"samsung-k9f1g08-f1-small", 4},
        {"samsung-k9f2g08-da-small", 2},
        {"samsung-k9f2g08-da-small", 4},
        {"samsung-k9gbg08-d7-small", 3},
        {"samsung-k9gbg08-d7-small", 4},
        {"samsung-tlc-d7-192-small", 4},
        {"hynix-h27ubg8t2b-de-small", 4},
        {"toshiba-tc58nvg1s3e-da-small", 3},
        {"micron-mt29f4g08-dc-small", 4},
        {"samsung-k9f2g16-ca-small", 4},
    };
}

std::string Hex(uint32_t v)
{
    // Eight digits and the terminator fit; there is no prefix or padding, so 0xFFFFFF00 gives
    // "ffffff00".
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

} // namespace nandtest
