// One NAND board for the tests of every area: the flash image of one chip profile behind the
// controller model of one generation, formatted by the boot loader, the register windows mapped
// as the storage start-up maps them, and the module started from the state of a fresh load.
//
// A test is one line per step:
//
//     cxtest::Board board;
//     ASSERT_TRUE(board.FormatAndStart({"samsung-k9f1g08-f1-small", 4}));
//     const u32 psn = board.DataBlock(1);
//     ASSERT_TRUE(board.Erase(psn));
//     ASSERT_TRUE(board.WritePages(psn, 3, /*salt*/ 1));
//     board.FailProgram(psn + 3 * board.PageSec());
//     EXPECT_TRUE(board.ExpectPages(psn, 3, 1));
//     EXPECT_TRUE(board.ExpectErased(board.DataBlock(2), board.BlockSec()));
//
// Steps of a boot, for tests that change something in between:
//   Create (a fresh, fully erased image: factory faults go here) -> Load (the loader formats it)
//   or Format (a copy of the image cache's formatted image, image_cache.h) -> Start (attach the
//   models, map the windows, reset the NAND layer, FlashInit). FormatAndStart does the lot;
//   the constructor taking a BoardSpec too, recording the outcome in ok() / error().
//   Reopen drops the models and opens the image file again (what a new boot of the board sees
//   after another process wrote the flash).
//
// One process per boot: a board started in the test's own process runs the NAND layer alone,
// whose statics Start resets (FlashResetModuleState) so that several boots may follow each other;
// a boot of the FTL or of the whole module starts from zeroed statics in a child process of its
// own (child_run.h), as the board boots.
//
// Each board owns a private folder for its image, removed with the board. The module's state is
// global, so only one started board exists at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device_clock.h"
#include "kapi.h"
#include "kernel_control.h"
#include "loader_image.h"
#include "nand_chip.h"
#include "nand_faults.h"
#include "nand_host_access.h"
#include "nand_system.h"

namespace cxtest {

// What a board is made of: chip profile, controller generation, and the loader's options.
struct BoardSpec {
    BoardSpec(std::string profileName = "", unsigned controllerGeneration = 4)
        : profile(std::move(profileName)), generation(controllerGeneration)
    { }
    BoardSpec(const char* profileName, unsigned controllerGeneration = 4)
        : BoardSpec(std::string(profileName), controllerGeneration)
    { }
    std::string profile;
    unsigned generation = 4;
    cxloader::LoaderOptions loader;
};

// A name usable in a test name: dashes and other punctuation become underscores.
std::string TestName(std::string name);
// "samsung_k9f1g08_f1_small_gen4".
std::string SpecName(const BoardSpec& spec);
inline void PrintTo(const BoardSpec& spec, std::ostream* os) { *os << SpecName(spec); }

// Lower-case hex of v, as the module's messages print PSNs.
std::string Hex(uint32_t v);

// Sector contents that name their PSN and a generation of writing (salt), so that a misplaced or
// stale sector is told from the right one: the tree's sector stamps (torture/sector_stamp.h)
// with the NAND tests as their writer.
std::vector<uint8_t> Pattern(uint32_t psn, uint32_t sectors, uint32_t salt);
// Spare array (16 bytes per sector) whose first words are psn + k + 7 x salt (low 16 bits), never
// 0xFFFF (which reads as erased); the rest of each slot 0xFF.
std::vector<uint8_t> SparePattern(uint32_t psn, uint32_t sectors, uint32_t salt);
// Spare word of sector `sector` in a spare array.
uint16_t SpareWord(const std::vector<uint8_t>& spare, uint32_t sector);

// Sectors as a read delivered them.
struct Sectors {
    s32 result = 0;             // FlashReadEnhanced's result
    std::vector<uint8_t> data;  // n x 512
    std::vector<uint8_t> spare; // n x 16
};

class Board {
public:
    Board();
    // Formats (from the cache) and starts; the outcome is in ok(), error(), initResult().
    explicit Board(const BoardSpec& spec);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // ---- steps of a boot ----

    // Creates a fresh, fully erased image for the BoardSpec (set up factory faults before Load).
    // Fails the test (returns false) when the model refuses.
    bool Create(const BoardSpec& spec);
    // Lets the boot loader format the created image. Fails the test (returns false) on refusal.
    bool Load();
    // Create + Load, taken from the image cache. Fails the test (returns false) on refusal.
    bool Format(const BoardSpec& spec);
    // Attaches the models, maps the windows and resets the NAND layer: the board powered on with
    // a freshly loaded module that has not run yet (the FTL's start-up calls FlashInit).
    void PowerOn();
    // PowerOn, then FlashInit. Returns FlashInit's result; the kernel log holds only what the
    // start-up printed.
    s32 Start();
    // Format + Start. With `result` null, a start-up other than 0 fails the test.
    bool FormatAndStart(const BoardSpec& spec, s32* result = nullptr);
    // Drops the models and opens the image file again, as the next boot of the board finds it.
    // Faults set up on the old models are gone. Fails the test (returns false) on refusal.
    bool Reopen();
    // Drops the models (the image file stays), e.g. before another process boots it.
    void Close();

    bool ok() const { return initResult_ == 0 && error_.empty(); }
    const std::string& error() const { return error_; }
    int initResult() const { return initResult_; }

    // ---- the flash as the layer runs it (after Start) ----

    // Sectors of one FTL page, of one FTL block.
    u32 PageSec() const;
    u32 BlockSec() const;
    // First PSN of FTL block `index` counted from the end of the system area.
    u32 DataBlock(u32 index) const;
    // First PSN of the index-th FTL block counted back from the end of chip select 0: blocks the
    // loader leaves to the FTL's pool.
    u32 PoolBlockPsn(u32 index) const;
    // The physical page that holds psn (as the loader's independent address forms place it).
    cx::hw::NandPageAddress PageOf(u32 psn) const;

    // ---- one-line steps through the NAND layer ----

    // Erases the FTL block at psn.
    ::testing::AssertionResult Erase(u32 psn);
    // Programs `pages` FTL pages from psn with Pattern / SparePattern(psn of the page, salt) and
    // waits until the last is done; cacheFlag as FlashProgEnhanced (every page but the last).
    ::testing::AssertionResult WritePages(u32 psn, u32 pages, u32 salt, u32 cacheFlag = 0);
    // Reads n (1..255) sectors with data and spare.
    Sectors Read(u32 psn, u32 n, u32 hint = 0xFFFFFFFFu);
    // The `pages` FTL pages from psn read back as WritePages(psn, pages, salt) wrote them.
    ::testing::AssertionResult ExpectPages(u32 psn, u32 pages, u32 salt);
    // The n sectors from psn read as erased: data 0xFF and spare words 0xFFFF.
    ::testing::AssertionResult ExpectErased(u32 psn, u32 n);
    // Erases the FTL block at psn and programs its first page with `data` (secPerPage sectors)
    // and spare words 0x40 + k, waiting for the program to finish.
    void WriteFirstPage(u32 psn, const std::vector<u8>& data);

    // ---- faults on the model ----

    // Every program of the physical page holding psn fails (its status reports the failure).
    void FailProgram(u32 psn);
    // Every erase of the physical block holding psn fails.
    void FailErase(u32 psn);
    // `flips` bit errors on the physical page holding psn (anywhere in its data and spare).
    void FlipBits(u32 psn, u32 flips);
    // The nth program, erase or either (1 = the next) cuts the power: that operation is left
    // partly done and the process ends with cx::hw::kPowerLossExitCode.
    void CutPowerAt(cx::hw::PowerLossOn on, uint64_t nth);

    // ---- the ID block as the flash holds it ----

    // The four ID sectors, and the chunk (2 sectors; 1 on 512-byte pages) holding the flash-info
    // record, empty when there is none.
    struct IdBlockImage {
        std::vector<u8> idPage;      // 2048 bytes
        std::vector<u16> idSpare;    // 4 spare words
        std::vector<u8> recordChunk; // the record's chunk
        std::vector<u16> recordSpare;
        u32 recordOffset = 0; // byte offset of the record inside recordChunk
    };
    IdBlockImage ReadIdBlock();
    // Erases the ID block and programs `img` into it as the loader would.
    void WriteIdBlock(const IdBlockImage& img);

    // ---- the models ----

    cx::hw::NandSystem& system() { return *system_; }
    cx::hw::NandChip& chip(unsigned cs = 0);
    cx::hw::NandFaults& faults();
    cx::hw::NandOperationCounts ops();
    const cxloader::LoaderImageReport& report() const { return report_; }
    const BoardSpec& spec() const { return spec_; }
    std::string imagePath() const { return (dir_ / "flash.img").string(); }
    // Device clock and counters of the model.
    uint64_t Now();
    uint64_t PageReads();
    uint64_t Programs();
    uint64_t Erases();

private:
    // A run of sectors inside one physical page of the ID block.
    struct Piece {
        cx::hw::NandPageAddress at;
        unsigned first, count; // sectors inside the page
        unsigned index;        // first ID sector it holds
    };
    unsigned Generation() const { return report_.geometry.nandcGeneration; }
    unsigned Level() const { return report_.geometry.eccBits; }
    std::vector<Piece> IdPieces() const;
    Piece RecordPiece() const;
    bool Open(const char* step, cx::hw::NandSystem::OpenResult opened);

    std::filesystem::path dir_;
    std::unique_ptr<cx::hw::NandSystem> system_;
    cxloader::LoaderImageReport report_;
    BoardSpec spec_;
    std::string error_;
    int initResult_ = -1;
};

// Base of the tests that run once per board: SetUp formats and starts a fresh board in board_,
// then runs the fixture's Prepare (a fatal failure in either skips the test).
class BoardTest : public ::testing::TestWithParam<BoardSpec> {
protected:
    void SetUp() final
    {
        board_ = std::make_unique<Board>(GetParam());
        ASSERT_TRUE(board_->ok()) << board_->error();
        Prepare();
    }
    // What the fixture readies on the fresh board before each test.
    virtual void Prepare() { }
    // Erases data block `index` and returns its first PSN; a failed erase fails the set-up.
    u32 ErasedDataBlock(u32 index)
    {
        const u32 psn = board_->DataBlock(index);
        [&] { ASSERT_TRUE(board_->Erase(psn)); }();
        return psn;
    }
    std::unique_ptr<Board> board_;
};

// The boards the page operations run on: each controller generation with the page kinds it
// serves.
std::vector<BoardSpec> AllBoards();
// AllBoards without the 512-byte-page chips.
std::vector<BoardSpec> LargePageBoards();

} // namespace cxtest
