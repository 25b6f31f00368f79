// How paramgen reads a hardware-definition file: line ends, trimming, comments, block
// boundaries, the entry patterns and their order, and repeated blocks.
#include <gtest/gtest.h>

#include <string>

#include "paramgen_harness.h"

namespace paramgen_test {
namespace {

// Both arguments are relative names, resolved inside dir because RunParamgen changes to it before
// the exec. The results can be read only while dir lives, as its destructor removes them.
RunResult RunOn(const TempDir& dir, const std::string& input)
{
    WriteFile(dir / "hw.def", input);
    return RunParamgen(dir.path(), {"hw.def", "out"});
}

// A file that was not written yields a marker text, so a comparison with real contents fails with
// a readable message.
std::string Out(const TempDir& dir, const std::string& name)
{
    return ReadFile(dir / ("out/" + name)).value_or("<missing>");
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(ParamgenInput, CrLfInputReadsLikeLfInput)
{
    TempDir lf;
    TempDir crlf;
    const RunResult lf_run = RunOn(lf, WorkedExampleInput());
    const RunResult crlf_run = RunOn(crlf, WithCrLf(WorkedExampleInput()));
    EXPECT_EQ(crlf_run.status, 0);
    EXPECT_EQ(crlf_run.out, lf_run.out);
    for (const std::string& name : OutputNames()) {
        EXPECT_EQ(Out(crlf, name), Out(lf, name)) << name;
    }
}

TEST(ParamgenInput, LastLineWithoutLineEndIsRead)
{
    TempDir dir;
    std::string input = WorkedExampleInput();
    // The example ends in "END\n", so this leaves a bare "END" as the last line. If that line were
    // lost, the partition block would stay open and the input would be refused.
    input.pop_back();
    EXPECT_EQ(RunOn(dir, input).status, 0);
    EXPECT_TRUE(Contains(Out(dir, "run"), "Image/boot.img"));
}

TEST(ParamgenInput, CommentsAreSkippedAndDoNotCloseBlocks)
{
    TempDir dir;
    const RunResult run = RunOn(dir,
        "# BEGIN RAM\n"
        "#size=1\n"
        "BEGIN RAM\n"
        "# END\n"
        "size=96\n"
        "  #END\n"
        "base_addr=0x10000000\n"
        "END\n"
        "size=7\n" // outside any block: ignored
        "BEGIN PARTITIONS\n"
        "mtd_id=nand\n"
        "#kernel 0x9000:0x1000:f\n"
        "parameter 0x0:0x2000\n"
        "kernel 0x2000:0x4000:f\n"
        "boot 0x6000:0x2000\n"
        "END\n");
    EXPECT_EQ(run.status, 0);
    // 96 rules out the commented size=1 and the size=7 after END. The address shows that neither
    // commented END closed the block, since base_addr comes after both.
    EXPECT_TRUE(Contains(Out(dir, "parameter"), " mem=96M@0x10000000 "));
    // The kernel offset 0x2000, not 0x9000, shows that the commented entry was skipped. The boot
    // entry has no 'f' flag and so gets no line.
    EXPECT_EQ(
        Out(dir, "run"), "ESD\r\nwp 0x00000000 parameter\r\nwl 0x00002000 Image/kernel.img\r\nr");
}

// The block type is what follows "BEGIN", leading spaces skipped; lines are trimmed of spaces
// first and tabs second, so a space after a leading tab stays and spoils the line.
TEST(ParamgenInput, BeginLinesAndTrimming)
{
    struct Case {
        const char* ram_block;
        const char* mem;     // expected mem= part of the command line
        const char* message; // expected in the output, "" for none
    };
    // For " \tsize=64" the space goes first and then the tab, leaving "size=64". For "\t size=64"
    // no space is in front at first, so only the tab goes and " size=64" matches nothing: the size
    // stays at -1. "ENDING" closes a block just as "END" does, which is why size=65 has no effect.
    // An unknown block type is reported but not refused, and its entries are ignored: with no RAM
    // block read the size is 0, not -1.
    const Case cases[] = {
        {"BEGIN RAM\nsize=64\nEND\n", "mem=64M@", ""},
        {"BEGIN   RAM\nsize=64\nEND\n", "mem=64M@", ""},
        {"BEGIN RAM   \nsize=64\nEND\n", "mem=64M@", ""},
        {"   BEGIN RAM\t\t\n\tsize=64  \n  END\n", "mem=64M@", ""},
        {"BEGIN RAM\n \tsize=64\nEND\n", "mem=64M@", ""},
        {"BEGIN RAM\n\t size=64\nEND\n", "mem=-1M@", ""},
        {"BEGIN RAM\nsize=64\nENDING\nsize=65\n", "mem=64M@", ""},
        {"BEGIN\tRAM\nsize=64\nEND\n", "mem=0M@", "Unknown TAG: \tRAM\n"},
        {"BEGIN RAMS\nsize=64\nEND\n", "mem=0M@", "Unknown TAG: RAMS\n"},
        {"BEGIN ram\nsize=64\nEND\n", "mem=0M@", "Unknown TAG: ram\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ram_block);
        TempDir dir;
        const RunResult run = RunOn(dir,
            std::string(c.ram_block)
                + "BEGIN PARTITIONS\n"
                  "parameter 0x0:0x2000\nkernel 0x2000:0x4000\nEND\n");
        EXPECT_EQ(run.status, 0);
        // The expected text stops at '@' because these blocks give no base address; the blank in
        // front ties the match to the start of the word.
        EXPECT_TRUE(Contains(Out(dir, "parameter"), std::string(" ") + c.mem))
            << Out(dir, "parameter");
        if (*c.message != '\0') {
            EXPECT_TRUE(Contains(run.out, c.message)) << run.out;
        }
        // Checked in both directions, so a message that appears for an accepted block type fails
        // too.
        EXPECT_EQ(Contains(run.out, "Unknown TAG"), *c.message != '\0');
    }
}

TEST(ParamgenInput, EntryPatternsAndTheirOrder)
{
    TempDir dir;
    // The mtd_id line that also looks like a partition entry shows that the id pattern is tried
    // first. It also replaces the id given on the line before.
    const RunResult run = RunOn(dir,
        "BEGIN PARTITIONS\n"
        "size=5\n"                    // not a partition entry
        "mtd_id= first\n"             // blank before the word
        "mtd_id=cx_nand 0x0:0x1000\n" // an id, not a partition
        "parameter 0x0:0x2000 ignored text\n"
        "kernel 0x2000:0x4000:xfq\n" // 'f' among others
        "boot 0x6000:0x2000:\n"      // empty flags: no flags
        "rescue 0x8000 :0x1000\n"    // no match
        "misc 0x9000:0x1000:h\n"
        "user   0xA000:0xfffffFFF:f\n"
        "END\n"
        "BEGIN MACHINE_INFO\n"
        "manufacturer=ACME Corp\n"
        "machine_model = evb\n" // no match
        "machine_id=+42\n"
        "magic=0xabc\n"
        "END\n");
    EXPECT_EQ(run.status, 0);
    // Lines that match no pattern take no index: misc is PART[3] although "rescue" stands before
    // it. Numbers are printed in upper-case hex without padding, "ACME Corp" is cut at the blank,
    // and the model stays empty because of the blanks around its '='.
    EXPECT_EQ(run.out,
        "MTD_ID=cx_nand\n"
        "PART[0]: name=parameter, offset=0x0, size=0x2000\n"
        "PART[1]: name=kernel, offset=0x2000, size=0x4000\n"
        "PART[2]: name=boot, offset=0x6000, size=0x2000\n"
        "PART[3]: name=misc, offset=0x9000, size=0x1000\n"
        "PART[4]: name=user, offset=0xA000, size=0xFFFFFFFF\n"
        "machine: manufacturer=ACME, model=\n");
    // misc is hidden by 'h' and left out. The size 0xFFFFFFFF of user is written as "-", meaning
    // the rest of the device.
    EXPECT_TRUE(Contains(Out(dir, "parameter"),
        "mtdparts=cx_nand:0x00004000@0x00002000(kernel),0x00002000@0x00006000(boot),"
        "-@0x0000A000(user)"));
    // Without a RAM block ATAG is 0; a RAM block that lacks atag_addr gives 0xFFFFFFFF instead.
    // The sign of "+42" is accepted and not written back.
    EXPECT_TRUE(Out(dir, "parameter")
                    .starts_with("MAGIC: 0x00000ABC\r\nATAG: 0x00000000\r\n"
                                 "MACHINE: 42\r\n"));
    // Kernel is written because 'f' is found among the unknown letters of "xfq"; boot, with empty
    // flags, is not.
    EXPECT_EQ(Out(dir, "run"),
        "ESD\r\nwp 0x00000000 parameter\r\nwl 0x00002000 Image/kernel.img\r\n"
        "wl 0x0000A000 Image/user.img\r\nr");
}

// A second RAM block starts from unset values, a second PARTITIONS block replaces the table,
// MACHINE_INFO blocks add up.
TEST(ParamgenInput, RepeatedBlocks)
{
    TempDir dir;
    // The second PARTITIONS block repeats the names parameter and kernel without being refused, so
    // names need to be unique within one table, not across the file.
    const RunResult run = RunOn(dir,
        "BEGIN RAM\nsize=512\nbase_addr=0x60000000\natag_addr=0x60000800\n"
        "END\n"
        "BEGIN RAM\nbase_addr=0x40000000\nEND\n"
        "BEGIN PARTITIONS\nmtd_id=old\nparameter 0x0:0x1000\n"
        "kernel 0x1000:0x1000:f\nold 0x2000:0x1000:f\nEND\n"
        "BEGIN PARTITIONS\nmtd_id=nand\nparameter 0x0:0x2000\n"
        "kernel 0x2000:0x4000:f\nEND\n"
        "BEGIN MACHINE_INFO\nmanufacturer=acme\nmagic=0x12345678\nEND\n"
        "BEGIN MACHINE_INFO\nmachine_model=evb2\nmachine_id=7\nEND\n");
    EXPECT_EQ(run.status, 0);
    // Each block reports the state at its own end: the first machine line has no model yet, the
    // second still has the manufacturer. The boot warning comes once, after all blocks.
    EXPECT_EQ(run.out,
        "MTD_ID=old\n"
        "PART[0]: name=parameter, offset=0x0, size=0x1000\n"
        "PART[1]: name=kernel, offset=0x1000, size=0x1000\n"
        "PART[2]: name=old, offset=0x2000, size=0x1000\n"
        "MTD_ID=nand\n"
        "PART[0]: name=parameter, offset=0x0, size=0x2000\n"
        "PART[1]: name=kernel, offset=0x2000, size=0x4000\n"
        "machine: manufacturer=acme, model=\n"
        "machine: manufacturer=acme, model=evb2\n"
        "WARNING: no boot part: the command line names no root device and run-simp writes "
        "no root file system\n");
    // ATAG and size fall back to their unset values, 0xFFFFFFFF and -1, instead of keeping
    // 0x60000800 and 512. The magic number comes from the first MACHINE_INFO block and the id from
    // the second.
    EXPECT_EQ(Out(dir, "parameter-ram"),
        "MAGIC: 0x12345678\r\nATAG: 0xFFFFFFFF\r\nMACHINE: 7\r\nCHECK_MASK: 0x80\r\n"
        "CMDLINE: noinitrd console=ttyS0,115200n8n init=/init mem=-1M@0x40000000 "
        "mtdparts=nand:0x00004000@0x00002000(kernel)");
    // "old" had an 'f' flag in the replaced table, so a leftover entry would show up here as
    // another wl line.
    EXPECT_EQ(
        Out(dir, "run"), "ESD\r\nwp 0x00000000 parameter\r\nwl 0x00002000 Image/kernel.img\r\nr");
}

} // namespace
} // namespace paramgen_test
