// A NAND board for the page-operation and command-layer tests: a fresh flash image for one chip
// profile behind the controller model of one generation, formatted by the boot loader, the
// register windows mapped as the storage start-up maps them, and the NAND layer started with
// FlashInit. Each test builds its own board (module statics are reset first), so tests do not
// share flash or layer state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device_clock.h"
#include "loader_image.h"
#include "nand_host_access.h"
#include "nand_system.h"

namespace nandtest {

struct BoardSpec {
    const char* profile;
    unsigned generation;
};

// Readable test names: "samsung_k9f1g08_f1_small_gen4".
std::string SpecName(const BoardSpec& spec);
inline void PrintTo(const BoardSpec& spec, std::ostream* os) { *os << SpecName(spec); }

class NandBoard {
public:
    // Creates, formats and starts. `writeFlashInfo` false leaves the record out of the ID block.
    explicit NandBoard(const BoardSpec& spec, bool writeFlashInfo = true);
    ~NandBoard();

    bool ok() const { return initResult_ == 0 && error_.empty(); }
    const std::string& error() const { return error_; }
    int initResult() const { return initResult_; }

    cx::hw::NandSystem& system() { return *system_; }
    const cxloader::LoaderImageReport& report() const { return report_; }

    // First PSN of FTL block `index` counted from the end of the system area.
    uint32_t DataBlock(uint32_t index) const;
    // Sectors of one FTL block.
    uint32_t BlockSec() const;

    // The chip page that holds psn (as the loader's independent address forms place it).
    cx::hw::NandPageAddress PageOf(uint32_t psn) const;

    // Device clock and counters of the model.
    uint64_t Now();
    uint64_t PageReads();
    uint64_t Programs();
    uint64_t Erases();

private:
    std::string path_;
    std::unique_ptr<cx::hw::NandSystem> system_;
    cxloader::LoaderImageReport report_;
    std::string error_;
    int initResult_ = -1;
};

// Sector contents that name their PSN and a generation of writing, so that a misplaced or stale
// sector is told from the right one.
std::vector<uint8_t> Pattern(uint32_t psn, uint32_t sectors, uint32_t salt);
// Spare array (16 bytes per sector) whose words are psn + k + salt (low 16 bits), never 0xFFFF.
std::vector<uint8_t> SparePattern(uint32_t psn, uint32_t sectors, uint32_t salt);
uint16_t SpareWord(const std::vector<uint8_t>& spare, uint32_t sector);

// Lower-case hex of v, as the layer's messages print PSNs.
std::string Hex(uint32_t v);

// Base of the tests that run once per board: SetUp builds and starts a fresh board in board_.
class BoardTest : public ::testing::TestWithParam<BoardSpec> {
protected:
    void SetUp() override
    {
        board_ = std::make_unique<NandBoard>(GetParam());
        ASSERT_TRUE(board_->ok()) << board_->error();
    }
    std::unique_ptr<NandBoard> board_;
};

// The boards every round trip runs on: each controller generation with the page kinds it serves.
std::vector<BoardSpec> AllBoards();

} // namespace nandtest
