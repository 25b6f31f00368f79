// The board's storage used as a disk by the tools users have: an ext4 file system made by
// mke2fs, copied on with nbdcopy and back after a restart of the server, and fio's random
// writes verified after a restart. Each runs on a NAND board and on an eMMC board.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "served_board.h"

namespace {

using e2e::run_board;
using e2e::run_tool;

// Moves data through a served board with common disk tools and checks it again after a server
// restart. The parameter picks the kind of board, and each test makes a fresh image in its work
// directory. Both tests write through one server, stop it, then start a second one on the same
// image and socket path, so what the second serves must have reached the image.
struct Medium {
    const char* name;
    const char* make_args; // cx41board make options for this kind of board
};

class DiskTools : public ::testing::TestWithParam<Medium> {
protected:
    // EXPECT rather than ASSERT, because googletest's fatal assertions need a function that
    // returns void; after a failed make the test is marked failed but still goes on.
    std::string make_image()
    {
        std::string image = dir_.path("board.img");
        e2e::ToolResult made = run_board("make " + image + " " + GetParam().make_args);
        EXPECT_EQ(made.status, 0) << made.output;
        return image;
    }
    e2e::Workdir dir_;
};

void write_random_file(const std::string& path, size_t bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string data(bytes, '\0');
    for (char& c : data)
        c = char(rng());
    std::ofstream(path, std::ios::binary) << data;
}

// A directory tree with the shapes a file system stores differently: empty, tiny, unaligned,
// multi-block and fragmented-size files, a nested folder and a symbolic link.
void make_tree(const std::string& root)
{
    std::filesystem::create_directories(root + "/nested/deeper");
    std::ofstream(root + "/empty");
    write_random_file(root + "/one-byte", 1, 1);
    write_random_file(root + "/unaligned", 4095, 2);
    write_random_file(root + "/nested/middle.bin", 70000, 3);
    write_random_file(root + "/nested/deeper/large.bin", 3 << 20, 4);
    std::filesystem::create_symlink("nested/middle.bin", root + "/link");
}

TEST_P(DiskTools, Ext4MadeFromADirectoryComesBackCleanAfterARestart)
{
    std::string image = make_image();
    std::string src = dir_.path("src"), fs = dir_.path("fs.img"), back = dir_.path("back.img");
    make_tree(src);
    e2e::ToolResult mkfs = run_tool("mke2fs -q -F -t ext4 -d " + src + " " + fs + " 12M");
    ASSERT_EQ(mkfs.status, 0) << mkfs.output;

    e2e::ServedBoard board(image, dir_.path("board.sock"));
    ASSERT_TRUE(board.start()) << board.log();
    e2e::ToolResult in = run_tool("nbdcopy " + fs + " '" + board.uri() + "'");
    ASSERT_EQ(in.status, 0) << in.output;
    // The first server has to be gone before the second takes over the image and the socket path;
    // status 0 shows an orderly exit.
    ASSERT_EQ(board.stop(SIGTERM), 0) << board.log();

    e2e::ServedBoard again(image, dir_.path("board.sock"));
    ASSERT_TRUE(again.start()) << again.log();
    e2e::ToolResult out = run_tool("nbdcopy '" + again.uri() + "' " + back);
    ASSERT_EQ(out.status, 0) << out.output;
    ASSERT_EQ(again.stop(SIGINT), 0) << again.log();

    // nbdcopy brings back the whole export, so the copy is set to the 12M of the source; cmp
    // reports files of unequal length as different.
    ASSERT_EQ(run_tool("truncate -s 12M " + back).status, 0);
    e2e::ToolResult same = run_tool("cmp " + fs + " " + back);
    EXPECT_EQ(same.status, 0) << same.output;
    // -f checks even a file system marked clean, and -n opens it read-only, so the check repairs
    // nothing that debugfs reads next.
    e2e::ToolResult fsck = run_tool("e2fsck -fn " + back);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    std::string dumped = dir_.path("dumped");
    std::filesystem::create_directories(dumped);
    e2e::ToolResult dump = run_tool("debugfs -R 'rdump / " + dumped + "' " + back);
    ASSERT_EQ(dump.status, 0) << dump.output;
    // mke2fs adds lost+found, which the source tree lacks. The symbolic link is compared as a
    // link, not by its target's content.
    e2e::ToolResult diff
        = run_tool("diff -r --no-dereference " + src + " " + dumped + " -x lost+found");
    EXPECT_EQ(diff.status, 0) << diff.output;
}

TEST_P(DiskTools, FioRandomWritesVerifyAfterARestart)
{
    std::string image = make_image();
    e2e::ServedBoard board(image, dir_.path("board.sock"));
    ASSERT_TRUE(board.start()) << board.log();
    e2e::ToolResult size = run_tool("nbdinfo --size '" + board.uri() + "'");
    ASSERT_EQ(size.status, 0) << size.output;
    // stoull stops at the line end after the number, which would otherwise split the shell
    // command. The fixed seed lets the later --verify_only run expect the same blocks.
    const std::string job = "fio --name=board --ioengine=nbd --uri='" + board.uri()
        + "' --rw=randwrite --bs=4k --iodepth=8 --size=" + std::to_string(std::stoull(size.output))
        + " --verify=crc32c --verify_fatal=1 --randrepeat=1 --randseed=41";
    e2e::ToolResult written = run_tool(job);
    ASSERT_EQ(written.status, 0) << written.output;
    ASSERT_EQ(board.stop(SIGTERM), 0) << board.log();

    e2e::ServedBoard again(image, dir_.path("board.sock"));
    ASSERT_TRUE(again.start()) << again.log();
    e2e::ToolResult verified = run_tool(job + " --verify_only");
    EXPECT_EQ(verified.status, 0) << verified.output;
    // Exit status 0 alone could also come from a run that read nothing; the READ summary shows
    // that data was read.
    EXPECT_NE(verified.output.find("READ: bw="), std::string::npos) << verified.output;
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.log();
}

INSTANTIATE_TEST_SUITE_P(Boards, DiskTools,
    ::testing::Values(
        Medium{"nand", "--chip samsung-k9f1g08-f1-small"}, Medium{"emmc", "--emmc 16"}),
    [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

} // namespace
