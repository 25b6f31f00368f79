// Input beyond the limits of the parameter format, or input that would change the meaning of
// the command line or the scripts, is refused: the message names the file, the line and the
// limit, the exit status is 252, and the target directory is left as it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "paramgen_harness.h"

namespace paramgen_test {
namespace {

// A valid board whose partition block starts on line 5, followed by more entries.
std::string Board(const std::string& extra_partitions, const std::string& extra_blocks = "")
{
    return "BEGIN RAM\nsize=64\nbase_addr=0x60000000\nEND\n"
           "BEGIN PARTITIONS\nmtd_id=nand\nparameter 0x0:0x2000\nkernel 0x2000:0x4000:f\n"
           "boot 0x6000:0x2000:f\n"
        + extra_partitions + "END\n" + extra_blocks;
}

// n partitions part1, part2, ... with the given name width and flags.
std::string ManyPartitions(int n, size_t width, const std::string& flags = "")
{
    // The length cases rest on these sizes. With names of 31 characters each entry adds 55
    // characters to the command line, so 17 of them bring the 154 characters of the plain board to
    // 154 + 17 * 55 = 1089. In the "run" script each flagged entry adds 57, giving 93 + 17 * 57 =
    // 1062. The "fh" flags keep those entries off the command line, so that the script is what
    // exceeds its limit.
    std::string lines;
    for (int i = 1; i <= n; ++i) {
        std::string name = "p" + std::to_string(i);
        // width must be at least the length of the number with its "p", because the unsigned
        // subtraction would wrap around. The number keeps the names distinct: "p1xx" and "p17x".
        name += std::string(width - name.size(), 'x');
        // All entries share one offset, so the accepted rows also show that overlapping partitions
        // are not refused.
        lines += name + " 0x10000000:0x1000" + (flags.empty() ? "" : ":" + flags) + "\n";
    }
    return lines;
}

std::string Machine(const std::string& entry) { return "BEGIN MACHINE_INFO\n" + entry + "\nEND\n"; }

// Many rows come in pairs, the longest accepted value and the first refused one. For a line that
// is "# " plus 197 characters, 199 in all, against 200; the CR of a CR LF line end is not counted.
struct LimitCase {
    const char* name;
    // A std::string can carry a NUL byte, but that row has to pass the length 20 explicitly, as
    // construction from a plain literal would stop at the NUL.
    std::string input;
    std::string message; // expected refusal line, "" when the input is to be accepted
};

// The block of Board() opens on line 5, its first extra partition is on line 10.
const LimitCase kCases[] = {
    {"TwentyPartitions", Board(ManyPartitions(17, 4)), ""},
    {"TwentyOnePartitions", Board(ManyPartitions(18, 4)), "hw.def:27: more than 20 partitions\n"},
    {"FiftyLineBlock", Board(std::string(44, '\n')), ""},
    {"FiftyOneLineBlock", Board(std::string(45, '\n')),
        "hw.def:55: block opened on line 5 has more than 50 lines\n"},
    {"CommentsDoNotCountInABlock", Board(std::string(44, '\n') + "# note\n# note\n"), ""},
    {"NameOf31", Board(std::string(31, 'n') + " 0x8000:0x1000\n"), ""},
    {"NameOf32", Board(std::string(32, 'n') + " 0x8000:0x1000\n"),
        "hw.def:10: partition name is longer than 31 characters\n"},
    {"FlagsOf7", Board("misc 0x8000:0x1000:fhfhfhf\n"), ""},
    {"FlagsOf8", Board("misc 0x8000:0x1000:fhfhfhfh\n"),
        "hw.def:10: partition flag text is longer than 7 characters\n"},
    {"MtdIdOf63", Board("mtd_id=" + std::string(63, 'm') + "\n"), ""},
    {"MtdIdOf64", Board("mtd_id=" + std::string(64, 'm') + "\n"),
        "hw.def:10: mtd_id is longer than 63 characters\n"},
    {"ManufacturerOf63", Board("", Machine("manufacturer=" + std::string(63, 'a'))), ""},
    {"ManufacturerOf64", Board("", Machine("manufacturer=" + std::string(64, 'a'))),
        "hw.def:12: manufacturer is longer than 63 characters\n"},
    {"ModelOf64", Board("", Machine("machine_model=" + std::string(64, 'a'))),
        "hw.def:12: machine_model is longer than 63 characters\n"},
    {"LineOf199", Board("# " + std::string(197, 'c') + "\n"), ""},
    {"LineOf199WithCrLf", Board("# " + std::string(197, 'c') + "\r\n"), ""},
    {"LineOf200", Board("# " + std::string(198, 'c') + "\n"),
        "hw.def:10: line is longer than 199 characters\n"},
    {"SignedSizeLimit", Board("", "BEGIN RAM\nsize=2147483647\nEND\n"), ""},
    {"SizeBeyond31Bits", Board("", "BEGIN RAM\nsize=2147483648\nEND\n"),
        "hw.def:12: number does not fit in 32 bits\n"},
    {"AddressBeyond32Bits", Board("", "BEGIN RAM\nbase_addr=0x100000000\nEND\n"),
        "hw.def:12: number does not fit in 32 bits\n"},
    {"OffsetBeyond32Bits", Board("misc 0x100000000:0x1000\n"),
        "hw.def:10: number does not fit in 32 bits\n"},
    {"MachineIdBelowInt32", Board("", Machine("machine_id=-2147483649")),
        "hw.def:12: number does not fit in 32 bits\n"},
    {"NulByte", Board(std::string("misc 0x8000:0x1000\0\n", 20)),
        "hw.def:10: line holds a NUL byte\n"},
    {"BlockWithoutEnd", Board("", "BEGIN MACHINE_INFO\nmagic=0x1\n"),
        "hw.def:11: block has no END line\n"},
    {"DuplicateName", Board("kernel 0x8000:0x1000\n"),
        "hw.def:10: partition name \"kernel\" is given twice (first on line 8)\n"},
    {"NameWithSlash", Board("../../etc 0x8000:0x1000:f\n"),
        "hw.def:10: partition name \"../../etc\" holds characters other than letters, digits, "
        "'_', '-' and '.'\n"},
    {"NameWithParenthesis", Board("a),0x1@0x0(b 0x8000:0x1000\n"),
        "hw.def:10: partition name \"a),0x1@0x0(b\" holds characters other than letters, digits, "
        "'_', '-' and '.'\n"},
    {"NameHoldingTheRootText", Board("root=/dev/mtdblock1 0x8000:0x1000\n"),
        "hw.def:10: partition name \"root=/dev/mtdblock1\" holds characters other than letters, "
        "digits, '_', '-' and '.'\n"},
    {"MtdIdWithColon", Board("mtd_id=nand:evil\n"),
        "hw.def:10: mtd_id \"nand:evil\" holds characters other than letters, digits, '_', '-' "
        "and '.'\n"},
    {"CommandLineTooLong", Board(ManyPartitions(17, 31)),
        "hw.def:5: the partition table makes the kernel command line 1089 characters long, more "
        "than 1023\n"},
    {"NfsCommandLineTooLong", Board(ManyPartitions(15, 31) + "short 0x0:0x1\n"),
        "hw.def:5: the partition table makes the NFS kernel command line 1069 characters long, "
        "more than 1023\n"},
    {"ScriptTooLong", Board(ManyPartitions(17, 31, "fh")),
        "hw.def:5: the partition table makes the download script \"run\" 1062 characters long, "
        "more than 1023\n"},
};

// The fixture holds no state; each row runs as a test of its own with a fresh directory.
class ParamgenLimit : public testing::TestWithParam<LimitCase> { };

TEST_P(ParamgenLimit, RefusedWithNothingWritten)
{
    const LimitCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "hw.def", c.input);
    // An earlier run's file must survive a refused input untouched.
    mkdir((dir / "out").c_str(), 0755);
    // "parameter" is one of the names paramgen writes, so a refusal that came after output had
    // begun could show up as changed contents here.
    WriteFile(dir / "out/parameter", "earlier run");
    const RunResult run = RunParamgen(dir.path(), {"hw.def", "out"});
    if (c.message.empty()) {
        EXPECT_EQ(run.status, 0) << run.out;
        // Still eight, not nine, because the earlier "parameter" is replaced and not added to.
        EXPECT_EQ(ListDir(dir / "out").size(), 8u);
        return;
    }
    EXPECT_EQ(run.status, 252);
    // Only the end is compared, because reports on blocks read before the refusal may come first.
    EXPECT_TRUE(run.out.ends_with(c.message + "Input refused, no file written\n")) << run.out;
    // An exact list also catches partly written or temporary files left in the directory.
    EXPECT_EQ(ListDir(dir / "out"), std::vector<std::string>{"parameter"});
    // An absent file compares unequal to the text, so deletion fails the test as well.
    EXPECT_EQ(ReadFile(dir / "out/parameter"), "earlier run");
}

// The row name becomes part of the test name, so it has to be unique and made of characters that
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Table, ParamgenLimit, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace paramgen_test
