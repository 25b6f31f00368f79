// `check` on images in known states: a fresh one and one cut off in the middle of its work are
// clean and left byte for byte as they were; one whose stored map gives a block two owners (made
// through the model's raw access) is reported with that block, as text and as JSON.
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "board_run.h"
#include "flash_image.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_state.h"
#include "nand/flash_info.h"
#include "nand_host_access.h"
#include "nand_system.h"

namespace {

using boardtest::BoardCommand;
using boardtest::BoardFiles;
using boardtest::CommandResult;
using boardtest::file_bytes;
using boardtest::run;

constexpr const char* kChip = "samsung-k9f1g08-f1-small";

// Boots the board on `image` in a child process (one boot a process), runs `work` on it and ends
// the child: with a clean shutdown (then `after`), or abruptly (a power cut) when `cut` is set.
void boot_child(const std::string& image, const std::function<void(cxboard::Board&)>& work,
    bool cut, const std::function<void()>& after = {})
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cxboard::BoardOptions options;
        options.pool_bytes = 0; // every write reaches the FTL within its call
        auto started = cxboard::Board::start(image, options);
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error.c_str());
            ::_exit(3);
        }
        work(*started.board);
        if (!cut)
            started.board->shutdown();
        if (after)
            after();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the boot failed";
}

void write_blocks(cxboard::Board& board, uint32_t first_sector, uint32_t sectors)
{
    std::vector<uint8_t> data(size_t(sectors) * 512);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = uint8_t(k * 7 + first_sector);
    if (board.write(first_sector, sectors, data.data()) != 0)
        ::_exit(4);
}

TEST_F(BoardCommand, CheckFindsAFreshImageCleanAndLeavesItAsItWas)
{
    const std::string image = path("fresh.nand");
    ASSERT_EQ(run("make " + image + " --chip " + std::string(kChip)).status, 0);
    const BoardFiles before(image);
    CommandResult r = run("check " + image);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.out.find("check " + image + ": clean"), std::string::npos) << r.output;
    EXPECT_TRUE(BoardFiles(image) == before) << "check changed the image";

    CommandResult j = run("check " + image + " --json");
    ASSERT_EQ(j.status, 0) << j.output;
    nlohmann::json report = nlohmann::json::parse(j.out);
    EXPECT_EQ(report["clean"], true);
    EXPECT_TRUE(report["problems"].empty());
}

// A power cut in the middle of writes: the check's boot does the start-up's scan and repairs in
// memory only, finds everything in order, and the image still holds what the cut left.
TEST_F(BoardCommand, CheckFindsAnImageCutOffCleanAndLeavesTheCutAsItWas)
{
    const std::string image = path("cut.nand");
    ASSERT_EQ(run("make " + image + " --chip " + std::string(kChip)).status, 0);
    boot_child(
        image,
        [](cxboard::Board& board) {
            for (uint32_t lb = 1; lb < 12; ++lb)
                write_blocks(board, lb * 512 + (lb % 3) * 8, 300);
            board.sync();
            write_blocks(board, 20 * 512, 40);
        },
        true);
    const BoardFiles before(image);
    CommandResult r = run("check " + image);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.out.find("start-up repairs:"), std::string::npos) << r.output;
    EXPECT_TRUE(BoardFiles(image) == before) << "check changed the image";
    EXPECT_EQ(run("check " + image).status, 0) << "a second check differs from the first";
}

// Where the clean shutdown stored map page 0, found by the child that shut down.
struct StoredMap {
    uint32_t psn = 0;      // first sector of the map page's newest copy
    uint16_t block_1 = 0;  // the block logical block 1 maps to
    uint32_t ecc_bits = 0; // the BCH level of the FTL's pages
};

// Map page 0 rewritten in place through the model's raw access: logical block 5 entered as living
// in logical block 1's block. The page is returned to erased bytes and programmed again as the
// controller stores it, so that it reads back clean.
void map_onto_one_block(const std::string& image, const StoredMap& map)
{
    auto opened = cx::hw::NandSystem::open(image);
    ASSERT_TRUE(opened) << opened.error;
    cx::hw::NandSystem& nand = *opened.system;
    const cx::hw::ChipProfile& chip = nand.profile();
    const uint32_t sectors = chip.page_size / 512;
    const uint32_t page_index = map.psn / sectors; // one chip select, one plane: rows in order
    const cx::hw::NandPageAddress at{
        0, page_index / chip.pages_per_block, page_index % chip.pages_per_block};
    ASSERT_EQ(map.psn % sectors, 0u);
    std::vector<uint8_t> data(size_t(sectors) * 512);
    std::vector<uint16_t> spare(sectors);
    const unsigned generation = nand.board().controller_generation;
    auto read = cx::hw::nand_host_read_sectors(
        nand, at, 0, sectors, data, spare, generation, map.ecc_bits);
    ASSERT_TRUE(read.ok && !read.uncorrectable && !read.erased) << read.error;
    ASSERT_EQ(spare[0], 0) << "no map page 0 there";
    std::memcpy(&data[5 * 2], &map.block_1, 2);
    nand.image().write(0, nand.image().page_index(at.block, at.page), 0,
        std::vector<uint8_t>(chip.page_register_size(), 0xFF));
    nand.image().page_state(0, nand.image().page_index(at.block, at.page)) = 0;
    auto put = cx::hw::nand_host_program_sectors(
        nand, at, 0, sectors, data, spare, generation, map.ecc_bits);
    ASSERT_TRUE(put.ok) << put.error;
}

TEST_F(BoardCommand, CheckReportsABlockClaimedTwice)
{
    const std::string image = path("twice.nand");
    ASSERT_EQ(run("make " + image + " --chip " + std::string(kChip)).status, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    boot_child(
        image,
        [](cxboard::Board& board) {
            for (uint32_t lb = 1; lb < 4; ++lb)
                write_blocks(board, lb * 512, 512);
        },
        false,
        [&] {
            const FtlInfo& f = gFtlInfo;
            StoredMap map{uint32_t(f.remapBlk) * f.secPerBlk + f.mapPageOffset[0],
                GetRemapBlk(1, 0), gFlashInfo.eccBits};
            if (::write(fds[1], &map, sizeof map) != sizeof map)
                ::_exit(5);
        });
    StoredMap map;
    ASSERT_EQ(::read(fds[0], &map, sizeof map), ssize_t(sizeof map));
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_EQ(run("check " + image).status, 0) << "not clean before the change";
    map_onto_one_block(image, map);
    const uint16_t shared = map.block_1;

    const BoardFiles before(image);
    CommandResult r = run("check " + image);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.out.find("block " + std::to_string(shared) + ": "), std::string::npos) << r.output;
    EXPECT_NE(r.out.find("problem"), std::string::npos) << r.output;
    EXPECT_TRUE(BoardFiles(image) == before);

    CommandResult j = run("check " + image + " --json");
    EXPECT_EQ(j.status, 1) << j.output;
    nlohmann::json report = nlohmann::json::parse(j.out);
    EXPECT_EQ(report["clean"], false);
    bool named = false;
    for (const auto& p : report["problems"])
        named = named || (p["block"] == shared && !p["what"].get<std::string>().empty());
    EXPECT_TRUE(named) << j.out;
}

TEST_F(BoardCommand, CheckTellsAUsageErrorByItsExitCode)
{
    EXPECT_EQ(run("check").status, 2);
    EXPECT_EQ(run("check " + path("a.nand") + " --frobnicate").status, 2);
}

TEST_F(BoardCommand, InfoAndProfilesSpeakJson)
{
    const std::string image = path("json.nand");
    ASSERT_EQ(run("make " + image + " --chip " + std::string(kChip)).status, 0);
    std::ofstream(path("data.bin"), std::ios::binary) << std::string(64 * 512, 'd');
    ASSERT_EQ(run("write " + image + " --sector 4096 " + path("data.bin")).status, 0);
    CommandResult r = run("info " + image + " --json");
    ASSERT_EQ(r.status, 0) << r.output;
    nlohmann::json info = nlohmann::json::parse(r.out);
    EXPECT_EQ(info["capacity_sectors"], 32768);
    EXPECT_EQ(info["geometry"]["chip"].get<std::string>(), kChip);
    EXPECT_EQ(info["read_only"], false);
    EXPECT_EQ(info["bad_blocks"], 0);
    EXPECT_GT(info["free_blocks"].get<int>(), 0);
    EXPECT_LE(info["erase_count"]["min"].get<double>(), info["erase_count"]["avg"].get<double>());
    EXPECT_LE(info["erase_count"]["avg"].get<double>(), info["erase_count"]["max"].get<double>());
    for (const char* tally : {"this_boot", "since_made"})
        for (const char* key : {"device_time_ms", "pages_programmed", "pages_read", "blocks_erased",
                 "host_sectors_written", "host_sectors_read"})
            EXPECT_TRUE(info[tally].contains(key)) << tally << "." << key;
    EXPECT_EQ(info["since_made"]["host_sectors_written"], 64);
    EXPECT_GT(info["write_amplification"].get<double>(), 0.0);

    CommandResult p = run("profiles --json");
    ASSERT_EQ(p.status, 0) << p.output;
    bool listed = false;
    const nlohmann::json profiles = nlohmann::json::parse(p.out);
    for (const auto& chip : profiles["profiles"])
        listed = listed || chip["name"].get<std::string>() == kChip;
    EXPECT_TRUE(listed) << p.out;
}

} // namespace
