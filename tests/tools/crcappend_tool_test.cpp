// The crcappend program as a user runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "crc32.h"
#include "tool_process.h"

namespace {

using tooltest::Bytes;
using tooltest::ReadFile;
using tooltest::RunProgram;
using tooltest::ScratchDir;
using tooltest::WriteFile;

const std::string kProgram = CRCAPPEND_PROGRAM;

Bytes Trailer(uint32_t crc)
{
    return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
        static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CrcappendTool, AppendsTheCrcLeastSignificantByteFirst)
{
    ScratchDir dir;
    const std::string path = dir.File("image.bin");
    WriteFile(path, {'1', '2', '3', '4', '5', '6', '7', '8', '9'});

    const auto run = RunProgram(kProgram, {path});
    EXPECT_EQ(run.out, "OK\n");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(ReadFile(path),
        (Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x15, 0x96, 0x9A, 0x88}));
}

// The second trailer covers the file including the first, and the tool's output passes the
// buffer check.
TEST(CrcappendTool, TwoRunsAppendTwoTrailers)
{
    ScratchDir dir;
    const std::string path = dir.File("image.bin");
    std::mt19937 rng(99);
    const Bytes content = tooltest::RandomBytes(rng, 300000);
    WriteFile(path, content);

    ASSERT_EQ(RunProgram(kProgram, {path}).out, "OK\n");
    const Bytes once = Concat(content, Trailer(CRC_32(content.data(), content.size())));
    EXPECT_EQ(ReadFile(path), once);
    EXPECT_EQ(CRC_32CheckBuffer(once.data(), once.size()), CRC_32(content.data(), content.size()));

    ASSERT_EQ(RunProgram(kProgram, {path}).out, "OK\n");
    const Bytes twice = Concat(once, Trailer(CRC_32(once.data(), once.size())));
    EXPECT_EQ(ReadFile(path), twice);
    EXPECT_NE(CRC_32CheckBuffer(twice.data(), twice.size()), 0u);
}

TEST(CrcappendTool, MissingFileBecomesFourZeroBytes)
{
    ScratchDir dir;
    const std::string path = dir.File("new.bin");
    const auto run = RunProgram(kProgram, {path});
    EXPECT_EQ(run.out, "OK\n");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(ReadFile(path), (Bytes{0, 0, 0, 0}));
}

TEST(CrcappendTool, WrongNumberOfArgumentsPrintsUsage)
{
    ScratchDir dir;
    for (const auto& args :
        {std::vector<std::string>{}, std::vector<std::string>{dir.File("a"), dir.File("b")}}) {
        const auto run = RunProgram(kProgram, args);
        EXPECT_EQ(run.out, "USAGE: " + kProgram + " File\n");
        EXPECT_EQ(run.exitStatus, 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Failures print what is wrong with which file, then "Failed"; the file keeps its content.
// The exit status stays 0, as for every run of the tool.
struct FailureCase {
    const char* name;
    const char* message;                           // first line, followed by the path
    std::function<std::string(ScratchDir&)> setUp; // makes the situation, returns the path
    tooltest::RunOptions options;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CrcappendFailure : public testing::TestWithParam<FailureCase> { };

TEST_P(CrcappendFailure, ReportsAndLeavesTheFileAsItWas)
{
    const FailureCase& c = GetParam();
    ScratchDir dir;
    const std::string path = c.setUp(dir);
    const bool isFile = std::filesystem::is_regular_file(path);
    const Bytes before = isFile ? ReadFile(path) : Bytes{};

    const auto run = RunProgram(kProgram, {path}, c.options);
    EXPECT_EQ(run.out, std::string(c.message) + path + "\nFailed\n");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(std::filesystem::is_regular_file(path), isFile);
    if (isFile) {
        EXPECT_EQ(ReadFile(path), before);
    }
}

std::string SmallFile(ScratchDir& dir, std::size_t size)
{
    const std::string path = dir.File("image.bin");
    std::mt19937 rng(static_cast<uint32_t>(size));
    WriteFile(path, tooltest::RandomBytes(rng, size));
    return path;
}

const bool kRoot = geteuid() == 0;

INSTANTIATE_TEST_SUITE_P(Table, CrcappendFailure,
    testing::Values(FailureCase{"FolderMissing", "Can't open/create file: ",
                        [](ScratchDir& dir) { return dir.File("no-such-folder/image.bin"); }, {}},
        FailureCase{"Directory", "Can't read file: ",
            [](ScratchDir& dir) {
                std::filesystem::create_directory(dir.File("folder"));
                return dir.File("folder");
            },
            {}},
        // Exists but may not be read: a zero trailer would be wrong for its content.
        FailureCase{"WriteOnlyFile", "Can't read file: ",
            [](ScratchDir& dir) {
                chmod(dir.path().c_str(), 0755);
                const std::string path = SmallFile(dir, 100);
                chmod(path.c_str(), 0222);
                return path;
            },
            {std::nullopt, kRoot, {}, {}}},
        // The file may grow by 2 bytes only: the trailer would be cut short.
        FailureCase{"TrailerCutShort", "Can't write file: ",
            [](ScratchDir& dir) { return SmallFile(dir, 4094); }, {4096, false, {}, {}}},
        // The same for a missing file: it is not left behind.
        FailureCase{"NewFileTrailerCutShort", "Can't write file: ",
            [](ScratchDir& dir) { return dir.File("new.bin"); }, {2, false, {}, {}}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

} // namespace
