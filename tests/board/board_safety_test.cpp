// cx41board refuses what would harm an image, and a refused command leaves the image and the
// files beside it byte for byte as they were: arguments are checked before the boot (ranges by a
// read-only probe), the board's own files are no input or output, numbers are read strictly,
// the settings file must read whole, a damaged image is refused when it is opened, and a make
// that fails keeps the old image with its files.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board_run.h"
#include "flash_image.h"

namespace {

using boardtest::BoardCommand;
using boardtest::BoardFiles;
using boardtest::CommandResult;
using boardtest::file_bytes;
using boardtest::run;

constexpr const char* kChip = "samsung-k9f1g08-f1-small"; // 32768 sectors, FTL page 8 sectors

class Safety : public BoardCommand {
protected:
    void SetUp() override
    {
        BoardCommand::SetUp();
        image_ = path("board.nand");
        CommandResult made = run("make " + image_ + " --chip " + kChip + " --system-area 64");
        ASSERT_EQ(made.status, 0) << made.output;
        // One boot, so that the image holds tables of its own, not only the loader's.
        ASSERT_EQ(run("info " + image_).status, 0);
        std::ofstream(path("small.bin"), std::ios::binary) << std::string(1000, 'x');
    }
    std::string image_;
};

struct Refusal {
    std::string args;
    std::string message; // a part of what stderr says
};

void expect_refused_untouched(const std::string& image, const std::vector<Refusal>& cases)
{
    for (const Refusal& c : cases) {
        BoardFiles before(image);
        CommandResult r = run(c.args);
        EXPECT_TRUE(r.status == 1 || r.status == 2) << c.args << ":\n" << r.output;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ":\n" << r.output;
        EXPECT_TRUE(BoardFiles(image) == before) << c.args << " changed the board's files";
    }
}

TEST_F(Safety, RefusedTransfersLeaveTheImageAndItsFilesAsTheyWere)
{
    std::filesystem::create_directory(path("dir"));
    std::ofstream(path("empty.bin"));
    std::filesystem::create_hard_link(image_, path("alias.nand"));
    const std::string i = image_;
    expect_refused_untouched(i,
        {
            {"write " + i + " --sector 40000 " + path("small.bin"), "lie beyond the storage"},
            {"write " + i + " --sector 32767 " + path("small.bin"), "sectors 32767..32768 lie"},
            {"write " + i + " --sector 0 " + path("small.bin"), "are the system area"},
            {"write " + i + " --sector 3 " + path("small.bin") + " --image",
                "starts on an FTL page"},
            {"write " + i + " --sector 100 " + path("small.bin") + " --image",
                "image writes go to the system area"},
            {"write " + i + " --sector 100 " + path("dir"), "is a directory"},
            {"write " + i + " --sector 100 " + path("empty.bin"), "empty file"},
            {"write " + i + " --sector 100 " + i + ".board", "one of the board's own files"},
            {"read " + i + " --sector 32760 --count 100 " + path("out.bin"), "lie beyond"},
            {"read " + i + " --sector 0 --count 8 " + i, "one of the board's own files"},
            {"read " + i + " --sector 0 --count 8 " + i + ".board", "one of the board's own files"},
            {"read " + i + " --sector 0 --count 8 " + i + ".stats", "one of the board's own files"},
            {"read " + i + " --sector 0 --count 8 " + path("alias.nand"),
                "one of the board's own files"},
            {"read " + i + " --sector 0 --count 8 >> " + i, "standard output is " + i},
        });
}

// An eMMC board's blank NAND chip is one of its files too.
TEST_F(BoardCommand, AnEmmcBoardsNandChipIsNoOutput)
{
    const std::string image = path("emmc.img");
    ASSERT_EQ(run("make " + image + " --emmc 8").status, 0);
    const std::string chip = file_bytes(image + ".nand");
    CommandResult r = run("read " + image + " --sector 0 --count 8 " + image + ".nand");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.err.find("one of the board's own files"), std::string::npos) << r.output;
    EXPECT_TRUE(file_bytes(image + ".nand") == chip);
}

TEST_F(Safety, NumbersAreReadStrictlyAndNamedWithTheirRange)
{
    const std::string i = image_, x = path("x.nand");
    expect_refused_untouched(i,
        {
            {"torture " + i + " --seed 18446744073709551616",
                "--seed: takes a whole number from 0 to 18446744073709551615"},
            {"torture " + i + " --seed -1", "--seed: takes a whole number from 0 to"},
            {"torture " + i + " --seed 1 --ops -1", "--ops: takes a whole number from 1 to"},
            {"torture " + i + " --seed 1 --seconds nan", "--seconds: takes a number above 0"},
            {"torture " + i + " --seed 1 --seconds inf", "--seconds: takes a number above 0"},
            {"torture " + i + " --seed 1 --fault-rate nan",
                "--fault-rate: takes a number from 0 to 1, not 'nan'"},
            {"torture " + i + " --seed 1 --cut-every 0",
                "--cut-every: takes a whole number from 1 to 1000000000000, not '0'"},
            {"torture " + i + " --seed 1 --jobs 0", "--jobs: takes a whole number from 1 to 256"},
            {"torture " + i + " --seed 18446744073709551615 --jobs 2",
                "runs past the largest seed"},
            {"read " + i + " --sector -1 --count 1",
                "--sector: takes a whole number from 0 to 4294967295"},
            {"read " + i + " --sector 0 --count 4294967296",
                "--count: takes a whole number from 1 to 4294967295"},
            {"serve " + i + " --port 0", "--port: takes a whole number from 1 to 65535"},
            {"make " + x + " --system-area 4294967296",
                "--system-area: takes a whole number from 0 to 4294967295"},
            {"make " + x + " --chip " + kChip + " --bad-blocks 256",
                "--bad-blocks takes a whole number from 0 to 255 for " + std::string(kChip)},
            {"make " + x + " --chip " + kChip + " --bad-blocks 9",
                "bad blocks in 9 of the 128 FTL blocks"},
        });
    EXPECT_FALSE(std::filesystem::exists(x));
}

TEST_F(Safety, TheSettingsFileMustReadWholeAndInRange)
{
    const std::string settings = image_ + ".board", good = file_bytes(settings);
    auto replaced = [&](const std::string& key, const std::string& line) {
        std::string text = good;
        size_t at = text.find(key + "=");
        text.replace(at, text.find('\n', at) + 1 - at, line);
        return text;
    };
    struct Case {
        const char* name;
        std::string text; // empty: no settings file at all
        std::string message;
    } cases[] = {
        {"missing", "", "cannot read the board settings"},
        {"garbage", "not settings at all\n", "is no board setting"},
        {"cut to 32 bits", replaced("system_area", "system_area=4294967296\n"),
            "system_area takes a whole number from 0 to 4294967295"},
        {"negative", replaced("system_area", "system_area=-1\n"),
            "system_area takes a whole number"},
        {"left out", replaced("system_area", ""), "the setting system_area is missing"},
        {"generation", replaced("generation", "generation=7\n"), "generation takes"},
        {"unknown chip", replaced("chip", "chip=no-such-chip\n"), "names no known chip"},
        {"twice", good + "seed=5\n", "seed is given twice"},
    };
    for (const Case& c : cases) {
        if (c.text.empty())
            std::filesystem::remove(settings);
        else
            std::ofstream(settings, std::ios::trunc) << c.text;
        const std::string image_before = file_bytes(image_);
        // (check reports it as its finding, on standard output.)
        for (const char* command : {"info ", "check ", "boot "}) {
            CommandResult r = run(command + image_);
            EXPECT_EQ(r.status, 1) << c.name << ", " << command << ":\n" << r.output;
            EXPECT_NE(r.output.find(settings), std::string::npos) << c.name << ":\n" << r.output;
            EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ":\n" << r.output;
        }
        EXPECT_TRUE(file_bytes(image_) == image_before) << c.name << ": the image changed";
    }
    // make --force writes them afresh.
    ASSERT_EQ(run("make " + image_ + " --chip " + std::string(kChip) + " --force").status, 0);
    EXPECT_EQ(run("info " + image_).status, 0);
}

// Page states that no chip operation leaves (more programs since the erase than an SLC page
// takes): the chip model would stop on them at the next program of such a page.
TEST_F(Safety, AnImageWithADamagedPageStateSectionIsRefusedWhenOpened)
{
    {
        std::string error;
        auto flash = cx::hw::FlashImage::open(image_, &error);
        ASSERT_TRUE(flash) << error;
        const uint32_t pages = flash->profile().pages_per_block;
        for (uint32_t page = 32 * pages; page < flash->profile().total_pages(); ++page)
            flash->page_state(0, page) = cx::hw::kPageProgramCountMask;
    }
    const BoardFiles before(image_);
    CommandResult r = run("write " + image_ + " --sector 20000 " + path("small.bin"));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.err.find("damaged page-state section (chip select 0, block 32, page 0"),
        std::string::npos)
        << r.output;
    EXPECT_TRUE(BoardFiles(image_) == before);
}

// A pipe is read in pieces and written up to the end of the storage; one that goes on beyond it
// is refused there. A regular file is measured before anything is read.
TEST_F(Safety, WriteStreamsPipesAndMeasuresFilesFirst)
{
    std::string data(3 * 1024 * 1024 + 700, '\0');
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = char(k * 31 + k / 4096);
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << data; });
    CommandResult put = run("write " + image_ + " --sector 1000 " + fifo);
    writer.join();
    ASSERT_EQ(put.status, 0) << put.output;
    const uint32_t sectors = uint32_t((data.size() + 511) / 512);
    ASSERT_EQ(run("read " + image_ + " --sector 1000 --count " + std::to_string(sectors) + " "
                  + path("back.bin"))
                  .status,
        0);
    EXPECT_TRUE(file_bytes(path("back.bin")).substr(0, data.size()) == data);

    CommandResult endless = run("write " + image_ + " --sector 30000 /dev/zero");
    EXPECT_EQ(endless.status, 1) << endless.output;
    EXPECT_NE(
        endless.err.find("/dev/zero: goes on beyond the end of the storage"), std::string::npos)
        << endless.output;

    // 64 GiB of holes: refused by its length, long before a byte of it could be read.
    const std::string huge = path("huge.bin");
    {
        std::ofstream(huge) << "";
    }
    std::filesystem::resize_file(huge, uint64_t(64) << 30);
    expect_refused_untouched(image_,
        {{"write " + image_ + " --sector 1000 " + huge, "sectors 1000..134218727 lie beyond"}});
}

TEST_F(Safety, TortureLeavesTheImageAsItWas)
{
    const BoardFiles before(image_);
    CommandResult r = run("torture " + image_ + " --seed 3 --ops 40 --replayable");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(BoardFiles(image_) == before) << "torture changed its image";
}

TEST_F(Safety, TortureSaysOnStandardErrorThatItCannotCopyTheImage)
{
    std::filesystem::create_directory(image_ + ".torture-4");
    CommandResult r = run("torture " + image_ + " --seed 4 --ops 10");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.err.find("seed 4: cannot copy the image"), std::string::npos) << r.output;
    EXPECT_EQ(r.out.find("cannot copy"), std::string::npos) << r.out;
}

TEST_F(Safety, AFailedBootIsReportedOnStandardError)
{
    const std::string blank = path("blank.nand");
    ASSERT_EQ(run("make " + blank + " --chip " + std::string(kChip) + " --format blank").status, 0);
    CommandResult r = run("boot " + blank);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no usable flash or no ID block"), std::string::npos) << r.output;
    EXPECT_EQ(r.out.find("no usable flash"), std::string::npos) << r.out;
}

// The ledger cannot be put in place (a folder holds its name): the make fails, and the old image
// keeps its settings and ledger.
TEST_F(Safety, AFailedMakeLeavesTheOldImageWithItsFiles)
{
    const std::string stats = image_ + ".stats";
    const std::string image_before = file_bytes(image_),
                      settings_before = file_bytes(image_ + ".board");
    std::filesystem::remove(stats);
    std::filesystem::create_directory(stats);
    std::filesystem::create_directory(stats + "/keep");
    CommandResult r = run("make " + image_ + " --chip " + std::string(kChip) + " --seed 9 --force");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(file_bytes(image_) == image_before) << "the image was replaced";
    EXPECT_TRUE(file_bytes(image_ + ".board") == settings_before) << "the settings were replaced";
    EXPECT_TRUE(std::filesystem::exists(stats + "/keep"));
    for (const char* left : {".making", ".making.board", ".making.stats", ".board.old"})
        EXPECT_FALSE(std::filesystem::exists(image_ + left)) << left << " left behind";
}

} // namespace
