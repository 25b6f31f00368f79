// Every failure paramgen reports: its message on standard output, its exit status, and which
// output files exist afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "paramgen_harness.h"

namespace paramgen_test {
namespace {

std::string Usage()
{
    return std::string("Userage: ") + ParamgenPath() + "[ HWDEF file[ Target path]]\n\n";
}

struct FailureCase {
    const char* name;
    // Prepares the directory (input "hw.def" holds the worked example unless changed here) and
    // returns the arguments.
    std::function<std::vector<std::string>(const TempDir&)> setup;
    std::string out_tail; // the output ends with this
    int status;
    std::vector<std::string> written;     // files of "out" that must exist afterwards
    std::vector<std::string> not_written; // files of "out" that must not
};

const std::vector<std::string> kParameterFiles
    = {"parameter-ram", "parameter-simp", "parameter-nfs", "parameter"};
const std::vector<std::string> kScripts = {"run-nfs", "run-simp", "run-ram", "run"};

// Puts a directory where an output file would go, so that the file cannot be created.
std::function<std::vector<std::string>(const TempDir&)> Blocked(const std::string& name)
{
    return [name](const TempDir& dir) {
        mkdir((dir / "out").c_str(), 0755);
        mkdir((dir / ("out/" + name)).c_str(), 0755);
        return std::vector<std::string>{"hw.def", "out"};
    };
}

// Replaces the input with the worked example minus the partition line starting with name.
std::function<std::vector<std::string>(const TempDir&)> Without(const std::string& name)
{
    return [name](const TempDir& dir) {
        std::string input = WorkedExampleInput();
        const size_t pos = input.find("\n" + name + " ") + 1;
        input.erase(pos, input.find('\n', pos) + 1 - pos);
        WriteFile(dir / "hw.def", input);
        return std::vector<std::string>{"hw.def", "out"};
    };
}

const FailureCase kCases[] = {
    {"ThreeArguments",
        [](const TempDir&) {
            return std::vector<std::string>{"hw.def", "out", "extra"};
        },
        Usage(), 255, {}, kParameterFiles},
    {"ShortHelp", [](const TempDir&) { return std::vector<std::string>{"-h"}; }, Usage(), 0, {},
        kParameterFiles},
    {"LongHelp", [](const TempDir&) { return std::vector<std::string>{"--help"}; }, Usage(), 0, {},
        kParameterFiles},
    {"InputMissing",
        [](const TempDir&) {
            return std::vector<std::string>{"no-such.def", "out"};
        },
        "Can't open file: no-such.def\n", 254, {}, kParameterFiles},
    {"ReadError",
        [](const TempDir& dir) {
            mkdir((dir / "indir").c_str(), 0755);
            return std::vector<std::string>{"indir", "out"};
        },
        "File read failed!\n", 253, {}, kParameterFiles},
    {"UnknownBlockTypeIsSkipped",
        [](const TempDir& dir) {
            WriteFile(dir / "hw.def", WorkedExampleInput() + "BEGIN FLASH\nsize=1\nEND\n");
            return std::vector<std::string>{"hw.def", "out"};
        },
        "PART[3]: name=system, offset=0x8000, size=0xFFFFFFFF\nUnknown TAG: FLASH\n", 0,
        {"parameter", "run"}, {}},
    {"ParameterFileCannotBeCreated", Blocked("parameter-simp"),
        "Can't open file: out/parameter-simp\n", 0,
        {"parameter-ram", "run-nfs", "run-simp", "run-ram", "run"}, {"parameter-nfs", "parameter"}},
    {"ParameterFileWriteFails",
        [](const TempDir& dir) {
            mkdir((dir / "out").c_str(), 0755);
            symlink("/dev/full", (dir / "out/parameter-nfs").c_str());
            return std::vector<std::string>{"hw.def", "out"};
        },
        "Write failed!\n", 0, {"parameter-ram", "parameter-simp", "run-nfs", "run"}, {"parameter"}},
    {"NoKernelPartition", Without("kernel"), "ERROR: no parameter or kernel part\n", 0,
        kParameterFiles, kScripts},
    {"NoParameterPartition", Without("parameter"), "ERROR: no parameter or kernel part\n", 0,
        kParameterFiles, kScripts},
    {"ScriptCannotBeCreated", Blocked("run-simp"), "Can't open/create file out/run-simp", 0,
        {"parameter-ram", "parameter", "run-nfs"}, {"run-ram", "run"}},
};

class ParamgenFailure : public testing::TestWithParam<FailureCase> { };

TEST_P(ParamgenFailure, MessageStatusAndFiles)
{
    const FailureCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "hw.def", WorkedExampleInput());
    const std::vector<std::string> args = c.setup(dir);
    const RunResult run = RunParamgen(dir.path(), args);
    EXPECT_TRUE(run.out.ends_with(c.out_tail)) << run.out;
    EXPECT_EQ(run.status, c.status);
    for (const std::string& name : c.written) {
        EXPECT_TRUE(ReadFile(dir / ("out/" + name))) << name << " missing";
    }
    for (const std::string& name : c.not_written) {
        EXPECT_FALSE(ReadFile(dir / ("out/" + name))) << name << " written";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ParamgenFailure, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Usage and help do not touch the file system, and the usage names the program as invoked.
TEST(ParamgenFailureDetail, UsageCreatesNoDirectory)
{
    TempDir dir;
    RunParamgen(dir.path(), {"a", "b", "c"});
    RunParamgen(dir.path(), {"--help"});
    EXPECT_TRUE(ListDir(dir.path()).empty());
}

// A failed output leaves the files before it intact and complete.
TEST(ParamgenFailureDetail, FilesBeforeAFailureAreComplete)
{
    TempDir good;
    WriteFile(good / "hw.def", WorkedExampleInput());
    RunParamgen(good.path(), {"hw.def", "out"});
    TempDir dir;
    WriteFile(dir / "hw.def", WorkedExampleInput());
    mkdir((dir / "out").c_str(), 0755);
    mkdir((dir / "out/run-ram").c_str(), 0755);
    RunParamgen(dir.path(), {"hw.def", "out"});
    for (const char* name : {"parameter-ram", "parameter", "run-nfs", "run-simp"}) {
        EXPECT_EQ(ReadFile(dir / "out/" + name), ReadFile(good / "out/" + name)) << name;
    }
}

} // namespace
} // namespace paramgen_test
