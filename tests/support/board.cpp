// The test board: image, loader format, windows, the NAND layer's reset and FlashInit (board.h).
#include "board.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <span>

#include "boot.h"
#include "common/register_windows.h"
#include "image_cache.h"
#include "kernel_control.h"
#include "loader_geometry.h"
#include "nand/flash_init.h"
#include "nand/nand_api.h"
#include "nand/nand_reset.h"
#include "nand_chip.h"
#include "torture/sector_stamp.h"

namespace cxtest {

namespace {

// The NAND tests' seed in their sector stamps.
constexpr uint64_t kNandTestWriter = 0x4E414E44; // "NAND"

// The process id keeps test programs that run side by side apart, and the counter keeps boards
// within one program apart: process 4242 gets cx-board-4242-0, then cx-board-4242-1. The folder
// belongs to the Board, whose destructor deletes it with everything inside.
std::filesystem::path PrivateFolder()
{
    static std::atomic<unsigned> serial{0};
    auto dir = std::filesystem::temp_directory_path()
        / ("cx-board-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(dir);
    return dir;
}

cx::hw::NandBoardConfig ConfigOf(const BoardSpec& spec)
{
    cx::hw::NandBoardConfig board;
    board.controller_generation = spec.generation;
    return board;
}

} // namespace

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so
// "samsung-tlc-d7-192-small" becomes "samsung_tlc_d7_192_small". The cast is needed because
// std::isalnum is undefined for a negative char.
std::string TestName(std::string name)
{
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// The generation is part of the name because the board lists repeat a profile under several
// generations, and GoogleTest demands unique parameter names.
std::string SpecName(const BoardSpec& spec)
{
    return TestName(spec.profile) + "_gen" + std::to_string(spec.generation);
}

// Digits come out in lower case without "0x", the form the layer's log lines use. Eight digits and
// the terminator fit the buffer with room to spare.
std::string Hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// The stamps depend on the sector number and the salt, so data at the wrong place or from an
// earlier write does not compare equal. ExpectPages rebuilds them one sector at a time, which
// relies on a sector's stamp not depending on where the run started.
std::vector<uint8_t> Pattern(uint32_t psn, uint32_t sectors, uint32_t salt)
{
    return cxboard::torture::make_stamps(kNandTestWriter, salt, psn, sectors);
}

std::vector<uint8_t> SparePattern(uint32_t psn, uint32_t sectors, uint32_t salt)
{
    std::vector<uint8_t> spare(sectors * 16u, 0xFF);
    for (uint32_t s = 0; s < sectors; s++) {
        // Only the low 16 bits are kept. Sector 0x102 with salt 9 gives 0x102 + 63 = 0x141, stored
        // low byte first as 41 01; the other 14 bytes stay 0xFF.
        uint16_t word = static_cast<uint16_t>(psn + s + salt * 7);
        // 0xFFFF is what ExpectErased takes for an erased sector, so a written sector must not
        // carry it.
        if (word == 0xFFFF)
            word = 0x1234;
        spare[s * 16] = static_cast<uint8_t>(word);
        spare[s * 16 + 1] = static_cast<uint8_t>(word >> 8);
    }
    return spare;
}

uint16_t SpareWord(const std::vector<uint8_t>& spare, uint32_t sector)
{
    return static_cast<uint16_t>(spare[sector * 16] | (spare[sector * 16 + 1] << 8));
}

// ---- boot steps ----

Board::Board() : dir_(PrivateFolder()) { }

// Failures here go to error_ and initResult_ and raise no test failure, unlike FormatAndStart.
// When the copy or the open fails, system_ stays null, so a caller has to look at the error before
// using anything that dereferences it.
Board::Board(const BoardSpec& spec) : Board()
{
    spec_ = spec;
    error_ = CopyFormattedImage(spec, imagePath(), report_);
    if (!error_.empty())
        return;
    auto opened = cx::hw::NandSystem::open(imagePath(), ConfigOf(spec));
    if (!opened) {
        error_ = "open: " + opened.error;
        return;
    }
    system_ = std::move(opened.system);
    initResult_ = Start();
    if (initResult_ != 0)
        error_ = "FlashInit returned " + std::to_string(initResult_);
}

Board::~Board()
{
    // The layer's state and the window pointers are global and outlive this object. They are
    // cleared before the chip model goes, so that nothing left over from this board is used by the
    // next one in the same process.
    FlashResetModuleState();
    CX41_GRF_REG_BASE = CX41_NANDC_REG_BASE = CX41_CRU_REG_BASE = nullptr;
    CX41_GPIO1_REG_BASE = CX41_GPIO3_REG_BASE = nullptr;
    // The model works on the image inside dir_, so it is released before the folder is removed.
    system_.reset();
    // With the error_code overload a failed removal is ignored; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// The result is taken by value because the system is moved out of it. On failure system_ is not
// touched, and since Create, Format and Reopen clear it beforehand, it is null then.
bool Board::Open(const char* step, cx::hw::NandSystem::OpenResult opened)
{
    if (!opened) {
        error_ = std::string(step) + " " + spec_.profile + ": " + opened.error;
        ADD_FAILURE() << error_;
        return false;
    }
    system_ = std::move(opened.system);
    return true;
}

bool Board::Create(const BoardSpec& spec)
{
    spec_ = spec;
    // This cannot be left to the assignment in Open: the argument of that call is evaluated first,
    // so the new system would be made on the image path while the old one still existed.
    system_.reset();
    return Open("image for", cx::hw::NandSystem::create(imagePath(), spec.profile, ConfigOf(spec)));
}

bool Board::Load()
{
    // Runs the loader's format on the system itself, so Create or another opening step must have
    // succeeded before. Format gets the same kind of result from a ready-made image instead. The
    // report is replaced only on success.
    cxloader::LoaderResult formatted = cxloader::LoaderFormatNand(*system_, spec_.loader);
    if (!formatted.ok) {
        error_ = "loader on " + spec_.profile + ": " + formatted.error;
        ADD_FAILURE() << error_;
        return false;
    }
    report_ = formatted.report;
    return true;
}

bool Board::Format(const BoardSpec& spec)
{
    spec_ = spec;
    system_.reset();
    std::string error = CopyFormattedImage(spec, imagePath(), report_);
    if (!error.empty()) {
        error_ = error;
        ADD_FAILURE() << error_;
        return false;
    }
    return Open("image for", cx::hw::NandSystem::open(imagePath(), ConfigOf(spec)));
}

// Keeps spec_ and report_, so the image comes back with the same configuration and geometry. The
// layer is not started here; that takes Start.
bool Board::Reopen()
{
    system_.reset();
    return Open("reopen of", cx::hw::NandSystem::open(imagePath(), ConfigOf(spec_)));
}

void Board::Close() { system_.reset(); }

void Board::PowerOn()
{
    // The qualifier is required: inside the class, plain PowerOn names this member and would not
    // find the namespace's function.
    cxtest::PowerOn(*system_);
    LoadModule();
}

s32 Board::Start()
{
    // Must precede the use of the register base below, which an earlier board's destructor leaves
    // null.
    PowerOn();
    return FlashInit(CX41_NANDC_REG_BASE);
}

// The return value speaks only for the format step: it is true even when FlashInit failed. A
// caller that passes `result` judges that code itself; without it a nonzero code is recorded as a
// test failure, but the test goes on.
bool Board::FormatAndStart(const BoardSpec& spec, s32* result)
{
    if (!Format(spec))
        return false;
    s32 r = Start();
    if (result != nullptr)
        *result = r;
    else
        EXPECT_EQ(r, 0) << spec.profile << " did not start";
    return true;
}

// ---- geometry ----

u32 Board::PageSec() const { return gFlashInfo.secPerPage; }
u32 Board::BlockSec() const { return gFlashInfo.secPerBlock * gFlashInfo.blkInterleave; }

// Skips the reserved blocks at the front. With 4 reserved blocks of 1024 sectors, index 2 is block
// 6, sector 6144.
u32 Board::DataBlock(u32 index) const
{
    return (gFlashInfo.sysInfo.rsvdBlkNum + index) * BlockSec();
}

// Counts backwards from the end of chip select 0. With 262144 sectors in blocks of 1024 there are
// 256 blocks, so index 0 is block 255 and index 2 is block 253, sector 259072. The index must be
// below the number of blocks, or the unsigned subtraction wraps.
u32 Board::PoolBlockPsn(u32 index) const
{
    u32 blocks = gFlashInfo.chipSec[0] / BlockSec();
    return (blocks - 1 - index) * BlockSec();
}

// Translates in two steps: the loader's geometry turns the sector number into chip select and row,
// then the model turns the row into block and page. The layer's own arithmetic is not used, so the
// fault helpers do not depend on it. report_ must have been filled by a format.
cx::hw::NandPageAddress Board::PageOf(u32 psn) const
{
    cxloader::FlashAddr fa;
    cx::hw::NandPageAddress addr{};
    EXPECT_TRUE(cxloader::LoaderPsnToAddr(report_.geometry, psn, fa)) << "psn " << psn;
    EXPECT_TRUE(cx::hw::nand_page_of_row(*system_, fa.cs, fa.row, &addr)) << "psn " << psn;
    return addr;
}

// ---- one-line steps ----

::testing::AssertionResult Board::Erase(u32 psn)
{
    s32 r = FlashBlockErase(psn, nullptr);
    if (r != 0)
        return ::testing::AssertionFailure() << "erase of " << Hex(psn) << " returned " << r;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Board::WritePages(u32 psn, u32 pages, u32 salt, u32 cacheFlag)
{
    const u32 spp = PageSec();
    // The layer reads a page's data until the next operation: keep every page's buffers.
    std::vector<std::vector<uint8_t>> data(pages), spare(pages);
    for (u32 i = 0; i < pages; i++) {
        const u32 at = psn + i * spp;
        data[i] = Pattern(at, spp, salt);
        spare[i] = SparePattern(at, spp, salt);
        // The cache flag goes to every page but the last, whose 0 ends the sequence: three pages
        // get cacheFlag, cacheFlag, 0.
        s32 r
            = FlashProgEnhanced(at, data[i].data(), spare[i].data(), i + 1 < pages ? cacheFlag : 0);
        if (r != 0)
            return ::testing::AssertionFailure() << "program of " << Hex(at) << " returned " << r;
    }
    // With no pages, `pages - 1` would wrap around, so the wait then uses psn itself.
    const u32 last = psn + (pages ? pages - 1 : 0) * spp;
    // A program can return 0 while it is still pending, so the last page's failure shows only
    // here. The wait also has to come before the local buffers are destroyed.
    s32 w = FlashWaitBusy(last, nullptr);
    if (w != 0)
        return ::testing::AssertionFailure()
            << "wait after the program of " << Hex(last) << " returned " << w;
    return ::testing::AssertionSuccess();
}

// The layer takes the count as a u8, so n must not exceed 255; 256 would be passed on as 0.
Sectors Board::Read(u32 psn, u32 n, u32 hint)
{
    Sectors s;
    s.data.assign(size_t(n) * 512, 0);
    s.spare.assign(size_t(n) * 16, 0);
    s.result = FlashReadEnhanced(psn, s.data.data(), s.spare.data(), static_cast<u8>(n), hint);
    return s;
}

::testing::AssertionResult Board::ExpectPages(u32 psn, u32 pages, u32 salt)
{
    const u32 spp = PageSec();
    for (u32 i = 0; i < pages; i++) {
        const u32 at = psn + i * spp;
        Sectors got = Read(at, spp);
        if (got.result != 0)
            return ::testing::AssertionFailure()
                << "read of " << Hex(at) << " returned " << got.result;
        const std::vector<uint8_t> spare = SparePattern(at, spp, salt);
        for (u32 s = 0; s < spp; s++) {
            if (!std::equal(got.data.begin() + s * 512, got.data.begin() + (s + 1) * 512,
                    Pattern(at + s, 1, salt).begin()))
                return ::testing::AssertionFailure()
                    << "sector " << Hex(at + s) << " does not hold its data (salt " << salt << ")";
            // Only the first two spare bytes of a sector are compared; the remaining 14 are not
            // checked.
            if (SpareWord(got.spare, s) != SpareWord(spare, s))
                return ::testing::AssertionFailure()
                    << "sector " << Hex(at + s) << " spare word " << Hex(SpareWord(got.spare, s))
                    << ", written " << Hex(SpareWord(spare, s));
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Board::ExpectErased(u32 psn, u32 n)
{
    for (u32 done = 0; done < n;) {
        // Stays within the limit of Read's 8-bit count: 600 sectors are read as 255, 255 and 90.
        const u32 k = std::min<u32>(n - done, 255);
        Sectors got = Read(psn + done, k);
        if (got.result != 0)
            return ::testing::AssertionFailure()
                << "read of " << Hex(psn + done) << " returned " << got.result;
        for (u32 s = 0; s < k; s++) {
            const bool dataErased = std::all_of(got.data.begin() + s * 512,
                got.data.begin() + (s + 1) * 512, [](uint8_t b) { return b == 0xFF; });
            if (!dataErased || SpareWord(got.spare, s) != 0xFFFF)
                return ::testing::AssertionFailure()
                    << "sector " << Hex(psn + done + s) << " is not erased";
        }
        done += k;
    }
    return ::testing::AssertionSuccess();
}

// Erases the whole block, so whatever else it held is lost, and psn should be the block's first
// page. The ASSERT macros need a void function and leave only this one, so the caller carries on
// after a failure.
void Board::WriteFirstPage(u32 psn, const std::vector<u8>& data)
{
    ASSERT_EQ(data.size(), size_t(gFlashInfo.secPerPage) * 512);
    ASSERT_EQ(FlashBlockErase(psn, nullptr), 0);
    std::vector<u8> spare(size_t(gFlashInfo.secPerPage) * 16, 0);
    for (u32 i = 0; i < gFlashInfo.secPerPage; i++)
        spare[i * 16] = (u8)(0x40 + i);
    ASSERT_EQ(FlashProgEnhanced(psn, data.data(), spare.data(), 0), 0);
    // `spare` is local and the layer may still read it while the program is pending, so the
    // program is completed before returning.
    ASSERT_EQ(FlashWaitBusy(psn, nullptr), 0);
}

// ---- faults ----

void Board::FailProgram(u32 psn)
{
    // The fault is tied to the physical page, not to the sector number. The fault calls answer
    // with an empty string when they accept the request, which is what the check expects.
    cx::hw::NandPageAddress page = PageOf(psn);
    std::string e = faults().fail_program(page.chip_select, page.block, page.page);
    EXPECT_EQ(e, "");
}

void Board::FailErase(u32 psn)
{
    cx::hw::NandPageAddress page = PageOf(psn);
    std::string e = faults().fail_erase(page.chip_select, page.block);
    EXPECT_EQ(e, "");
}

void Board::FlipBits(u32 psn, u32 flips)
{
    cx::hw::NandPageAddress page = PageOf(psn);
    cx::hw::BitFlipFault fault;
    fault.chip_select = page.chip_select;
    fault.block = page.block;
    fault.page = page.page;
    fault.flips = flips;
    std::string e = faults().add_bit_flips(fault);
    EXPECT_EQ(e, "");
}

void Board::CutPowerAt(cx::hw::PowerLossOn on, uint64_t nth)
{
    std::string e = faults().power_loss_at(on, nth);
    EXPECT_EQ(e, "");
}

// ---- models ----

cx::hw::NandChip& Board::chip(unsigned cs) { return system_->chip(cs); }
cx::hw::NandFaults& Board::faults() { return system_->faults(); }
// Returns a copy, so a test can keep one from before a step and subtract it from a later one.
cx::hw::NandOperationCounts Board::ops() { return system_->counters().ops; }
uint64_t Board::Now() { return system_->clock().now_ns; }
uint64_t Board::PageReads() { return system_->counters().ops.page_reads; }
uint64_t Board::Programs() { return system_->counters().ops.programs; }
uint64_t Board::Erases() { return system_->counters().ops.erases; }

// ---- the ID block ----

std::vector<Board::Piece> Board::IdPieces() const
{
    if (report_.geometry.largePage)
        return {Piece{{0, report_.idBlock, 0}, 0, 4, 0}};
    std::vector<Piece> pieces;
    for (unsigned i = 0; i < 4; i++)
        pieces.push_back(Piece{{0, report_.idBlock, i}, 0, 1, i});
    return pieces;
}

Board::Piece Board::RecordPiece() const
{
    // The record is handled as a pair of sectors starting at an even one: sector 5 gives first 4
    // and count 2, and ReadIdBlock then sets recordOffset to (5 - 4) * 512 = 512. Small pages have
    // a single piece of one sector.
    unsigned sector = report_.flashInfo.sector;
    if (!report_.geometry.largePage)
        return Piece{{0, report_.idBlock, report_.flashInfo.page}, 0, 1, 0};
    return Piece{{0, report_.idBlock, report_.flashInfo.page}, sector & ~1u, 2, 0};
}

Board::IdBlockImage Board::ReadIdBlock()
{
    IdBlockImage img;
    img.idPage.assign(2048, 0);
    img.idSpare.assign(4, 0);
    // The pieces fill the same 2048 bytes on either geometry: four sectors of page 0 on large
    // pages, or sector 0 of pages 0 to 3 on small ones, where `index` gives the place in the
    // buffer.
    for (const Piece& piece : IdPieces()) {
        auto r = cx::hw::nand_host_read_sectors(*system_, piece.at, piece.first, piece.count,
            std::span<uint8_t>(img.idPage.data() + piece.index * 512, piece.count * 512),
            std::span<uint16_t>(img.idSpare.data() + piece.index, piece.count), Generation(),
            Level());
        EXPECT_TRUE(r.ok && !r.uncorrectable) << r.error;
    }
    // Without a stored record the chunk stays empty, and WriteIdBlock takes that as the sign to
    // write none.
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

// Meant for an image from ReadIdBlock, changed as the test needs. The erase clears the whole block
// and only the ID sectors and the record chunk are programmed again, so other contents are lost.
// The image must therefore be read before this call.
void Board::WriteIdBlock(const IdBlockImage& img)
{
    auto erased = cx::hw::nand_host_erase_block(*system_, 0, report_.idBlock);
    ASSERT_TRUE(erased.ok) << erased.error;
    for (const Piece& piece : IdPieces()) {
        auto r = cx::hw::nand_host_program_sectors(*system_, piece.at, piece.first, piece.count,
            std::span<const uint8_t>(img.idPage.data() + piece.index * 512, piece.count * 512),
            std::span<const uint16_t>(img.idSpare.data() + piece.index, piece.count), Generation(),
            Level());
        ASSERT_TRUE(r.ok) << r.error;
    }
    if (!img.recordChunk.empty()) {
        Piece piece = RecordPiece();
        auto r = cx::hw::nand_host_program_sectors(*system_, piece.at, piece.first, piece.count,
            img.recordChunk, img.recordSpare, Generation(), Level());
        ASSERT_TRUE(r.ok) << r.error;
    }
}

// ---- board lists ----

std::vector<BoardSpec> AllBoards()
{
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

std::vector<BoardSpec> LargePageBoards()
{
    std::vector<BoardSpec> boards;
    // Small pages are recognised by the profile's name alone. This drops the three "-512" entries
    // and keeps the other twelve, so a small-page profile added to AllBoards needs "-512" in its
    // name to be left out here.
    for (const BoardSpec& b : AllBoards())
        if (b.profile.find("-512") == std::string::npos)
            boards.push_back(b);
    return boards;
}

} // namespace cxtest
