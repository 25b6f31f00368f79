// cx41board as a user runs it: make an image, boot it, and be refused clearly on bad input.
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board_run.h"
#include "nand_system.h"
#include "sector_spoil.h"

namespace {

using boardtest::BoardCommand;
using boardtest::CommandResult;
using boardtest::run;

TEST_F(BoardCommand, MakesAndBootsAnImagePerControllerGeneration)
{
    // Each round reuses the same file name, so from the second one on make would refuse the
    // existing image without --force.
    for (const char* gen : {"2", "3", "4"}) {
        std::string image = path("g.nand");
        CommandResult made
            = run("make " + image + " --chip samsung-k9f1g08-f1-small --force --generation " + gen);
        ASSERT_EQ(made.status, 0) << made.output;
        // boot is given the image path alone, so the generation it prints must come from what make
        // stored with the image. Each pass therefore checks both that the option was kept and that
        // the module starts with it.
        CommandResult booted = run("boot " + image);
        EXPECT_EQ(booted.status, 0) << booted.output;
        EXPECT_NE(
            booted.output.find(std::string("controller generation ") + gen), std::string::npos)
            << booted.output;
        EXPECT_NE(booted.output.find("NAND layer up"), std::string::npos) << booted.output;
    }
}

TEST_F(BoardCommand, BlankFlashIsReportedAsNoUsableFlash)
{
    std::string image = path("blank.nand");
    ASSERT_EQ(run("make " + image + " --chip samsung-k9f1g08-f1-small --format blank").status, 0);
    CommandResult booted = run("boot " + image);
    // The exact status matters: 1 is an orderly refusal, while a crash would also be non-zero.
    EXPECT_EQ(booted.status, 1);
    EXPECT_NE(booted.output.find("no usable flash or no ID block"), std::string::npos)
        << booted.output;
}

TEST_F(BoardCommand, RefusesBadArgumentsAndForeignFilesWithAMessage)
{
    std::string junk = path("junk.nand");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a command opens it.
    std::ofstream(junk) << "not a flash image";
    // Each case pairs a command line with a piece of text its output must contain. For missing and
    // junk files that text is just the path, so the rest of the wording may change freely. The
    // system-area case asks for 4097 sectors on a chip with 4096, one past the largest size the
    // message allows.
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"make " + path("x.nand") + " --chip no-such-chip", "unknown chip 'no-such-chip'"},
        {"make " + path("x.nand") + " --generation 7", "generation must be 2, 3 or 4"},
        {"make " + path("x.nand") + " --chip", "--chip: 1 required"},
        {"make " + path("x.nand") + " --format shiny", "--format: shiny not in"},
        {"make " + path("x.nand") + " --chip samsung-k9f1208-512-small --system-area 4097",
            "--system-area 4097 is beyond the storage of 4096 sectors"},
        {"make", "IMAGE is required"},
        {"info " + path("missing.nand"), path("missing.nand")},
        {"info " + junk, junk},
        {"boot " + path("missing.nand"), path("missing.nand")},
        {"boot " + junk, junk},
        {"frobnicate", "unknown command 'frobnicate'"},
    };
    for (const Case& c : cases) {
        CommandResult r = run(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        // A status of 128 or more counts as a crash, so a command that prints the right message
        // and then dies still fails its case.
        EXPECT_LT(r.status, 128) << c.args << " crashed:\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << ":\n" << r.output;
    }
}

} // namespace

namespace {

TEST_F(BoardCommand, EveryCommandExplainsItselfWithHelp)
{
    // The names are listed by hand, so a new command is covered only once it is added here.
    for (const char* command :
        {"profiles", "make", "boot", "info", "write", "read", "serve", "torture", "check"}) {
        CommandResult r = run(std::string(command) + " --help");
        EXPECT_EQ(r.status, 0) << command << ":\n" << r.output;
        EXPECT_NE(r.output.find(std::string("Usage: cx41board ") + command), std::string::npos)
            << r.output;
    }
}

TEST_F(BoardCommand, MakeKeepsAnExistingImageUnlessForced)
{
    std::string image = path("keep.nand");
    ASSERT_EQ(run("make " + image + " --chip samsung-k9f1g08-f1-small").status, 0);
    // Opening with in and out together keeps the file from being truncated: only its first eight
    // bytes are replaced and the rest of the image stays. The text then serves as a marker that
    // shows whether make touched the file.
    std::ofstream(image, std::ios::binary | std::ios::in | std::ios::out) << "precious";
    CommandResult refused = run("make " + image + " --chip samsung-k9f1g08-f1-small");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find(image + ": exists already"), std::string::npos) << refused.output;
    char head[8] = {};
    std::ifstream(image, std::ios::binary).read(head, sizeof head);
    // The marker fills all eight bytes and leaves no room for a terminating zero, so the string is
    // built with an explicit length.
    EXPECT_EQ(std::string(head, sizeof head), "precious");

    // A forced make that the loader refuses leaves the old file too.
    CommandResult failed
        = run("make " + image + " --chip samsung-k9f1g08-f1-small --bad-blocks 255 --force");
    EXPECT_EQ(failed.status, 1) << failed.output;
    std::ifstream(image, std::ios::binary).read(head, sizeof head);
    EXPECT_EQ(std::string(head, sizeof head), "precious");

    // With nothing wrong in the arguments, --force has to replace the marked file. The boot
    // afterwards shows that a usable image took its place.
    ASSERT_EQ(run("make " + image + " --chip samsung-k9f1g08-f1-small --force").status, 0);
    EXPECT_EQ(run("boot " + image).status, 0);
}

// The bad blocks of a made image follow from the seed alone, and the module's boot finds them.
TEST_F(BoardCommand, FactoryBadBlocksArePlacedFromTheSeed)
{
    // Makes an image with six bad blocks and returns its whole content. The lambda returns a
    // value, so it has to use EXPECT: a failing ASSERT returns without one and would not compile
    // here.
    auto made = [&](const std::string& name, const char* seed) {
        std::string image = path(name.c_str());
        CommandResult r = run(
            "make " + image + " --chip samsung-k9f1g08-f1-small --bad-blocks 6 --seed " + seed);
        EXPECT_EQ(r.status, 0) << r.output;
        std::ifstream in(image, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string a = made("a.nand", "11"), b = made("b.nand", "11"), c = made("c.nand", "12");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two entire images. The two files
    // have different names, so equality also shows that the name does not enter the content.
    EXPECT_TRUE(a == b) << "same seed, different images";
    EXPECT_FALSE(a == c) << "another seed placed the same bad blocks";
    CommandResult info = run("info " + path("a.nand"));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("bad blocks: 6 marked bad"), std::string::npos) << info.output;
}

} // namespace

namespace {

using boardtest::file_bytes;

// Images go to the system area with --image; an ordinary write there is refused with a message and
// changes nothing, one after the area lands; both read back after their boots.
TEST_F(BoardCommand, WriteAndReadKeepTheSystemAreaForImages)
{
    std::string image = path("sys.nand");
    ASSERT_EQ(
        run("make " + image + " --chip samsung-k9f1208-512-small --system-area 512").status, 0);
    std::string sys(512 * 512, '\0'), data(16 * 512, '\0');
    // i * 7 alone repeats every 256 bytes and would make all sectors alike. Adding i / 512 shifts
    // each sector by one: sector 0 starts with 0, sector 1 with 512 * 7 + 1 = 3585, which is 1 as
    // a byte. A sector stored in its neighbour's place therefore shows up in the comparison.
    for (size_t i = 0; i < sys.size(); i++)
        sys[i] = char(i * 7 + i / 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 13 + 1);
    std::ofstream(path("sys.bin"), std::ios::binary) << sys;
    std::ofstream(path("data.bin"), std::ios::binary) << data;

    CommandResult put = run("write " + image + " --sector 0 " + path("sys.bin") + " --image");
    ASSERT_EQ(put.status, 0) << put.output;
    // The 16 sectors would cover 100 to 115, wholly inside the area. The later comparison of
    // sectors 0 to 511 with the image proves that the refusal left them alone.
    CommandResult refused = run("write " + image + " --sector 100 " + path("data.bin"));
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find(image + ": sectors 0..512 (exclusive) are the system area"),
        std::string::npos)
        << refused.output;
    // Sector 512 is the first one past the area, which pins the limit as exclusive.
    CommandResult after = run("write " + image + " --sector 512 " + path("data.bin"));
    ASSERT_EQ(after.status, 0) << after.output;

    ASSERT_EQ(run("read " + image + " --sector 0 --count 512 " + path("sys.out")).status, 0);
    EXPECT_EQ(file_bytes(path("sys.out")), sys) << "the system area changed";
    ASSERT_EQ(run("read " + image + " --sector 512 --count 16 " + path("data.out")).status, 0);
    EXPECT_EQ(file_bytes(path("data.out")), data);
}

// A sector whose page no ECC can correct (spoiled in the image file between two boots): `read`
// exits 1 naming the first sector that cannot be read and writes out the sectors before it; reads
// of the sectors around it succeed.
TEST_F(BoardCommand, ReadOfAnUnreadableSectorFailsAndNamesItTheRestReadsBack)
{
    std::string image = path("u.nand");
    ASSERT_EQ(run("make " + image + " --chip samsung-k9f1g08-f1-small").status, 0);
    std::vector<char> data(64 * 512);
    // The fixed seed gives the same data in every run.
    std::mt19937 rng(5);
    for (char& b : data)
        b = char(rng());
    std::string file = path("data.bin");
    std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    CommandResult wrote = run("write " + image + " --sector 1000 " + file);
    ASSERT_EQ(wrote.status, 0) << wrote.output;
    {
        // The inner scope closes the test's own hold on the image before the next command opens
        // the file.
        auto opened = cx::hw::NandSystem::open(image);
        ASSERT_TRUE(opened) << opened.error;
        const auto* sector20 = reinterpret_cast<const uint8_t*>(data.data() + 20 * 512);
        // The 64 bytes passed start 16 bytes into sector 20 of the data, at byte 20 * 512 + 16 =
        // 10256. Written from sector 1000, that is sector 1020, the number read must name. A
        // result of 0 would leave the rest of the test without a damaged sector, so it stops here.
        ASSERT_GT(cxtest::SpoilSector(*opened.system, {sector20 + 16, 64}), 0u);
    }
    auto slurp = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
    };
    CommandResult bad = run("read " + image + " --sector 1000 --count 64 " + path("out.bin"));
    EXPECT_EQ(bad.status, 1) << bad.output;
    EXPECT_NE(bad.output.find("sector 1020 cannot be read"), std::string::npos) << bad.output;
    // Exactly the 20 sectors before the bad one, 10240 bytes, may be in the output file: no filler
    // for the bad sector and nothing after it.
    EXPECT_EQ(slurp(path("out.bin")), std::vector<char>(data.begin(), data.begin() + 20 * 512));
    // Sectors 1022 to 1063 are the last 42 of the data, from byte 22 * 512 = 11264. Sector 1021 is
    // left out, so the test makes no claim about it.
    CommandResult after = run("read " + image + " --sector 1022 --count 42 " + path("after.bin"));
    ASSERT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(slurp(path("after.bin")), std::vector<char>(data.begin() + 22 * 512, data.end()));
}

// A write the FTL refuses once it runs (an image page out of order in its block) was acknowledged
// when it was queued: `write` learns from the sync that it did not reach the flash, and says so.
TEST_F(BoardCommand, WriteThatTheFlashRefusesLaterFailsTheCommand)
{
    std::string image = path("i.nand");
    ASSERT_EQ(
        run("make " + image + " --chip samsung-k9f1g08-f1-small --system-area 2048").status, 0);
    std::string file = path("img.bin");
    std::ofstream(file, std::ios::binary).write(std::string(4096, 'i').data(), 4096);
    CommandResult first = run("write " + image + " --image --sector 0 " + file);
    // This write uses the same file and options as the next one, so its success leaves the
    // position as the only reason for the later failure.
    ASSERT_EQ(first.status, 0) << first.output;
    // The 4096 bytes are eight sectors. The first write filled 0 to 7, and this one starts at 16,
    // leaving 8 to 15 unwritten.
    CommandResult behind = run("write " + image + " --image --sector 16 " + file);
    EXPECT_EQ(behind.status, 1) << behind.output;
    EXPECT_NE(behind.output.find("did not reach the flash"), std::string::npos) << behind.output;
    // Here npos is the wanted result: the success line must not appear, so write may print it only
    // once the sync has succeeded.
    EXPECT_EQ(behind.output.find("wrote "), std::string::npos) << behind.output;
}

} // namespace
