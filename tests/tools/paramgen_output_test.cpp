// The files paramgen writes, byte for byte: the parameter files with their kernel command
// lines and the download scripts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "paramgen_harness.h"

namespace paramgen_test {
namespace {

// mtdparts leaves out parameter and the hidden system partition. The root device number counts the
// listed partitions from 0: kernel is 0 and boot is 1, hence mtdblock1.
const char kExampleCmdline[]
    = "noinitrd console=ttyS0,115200n8n init=/init root=/dev/mtdblock1 mem=512M@0x60000000 "
      "mtdparts=nand:0x00004000@0x00002000(kernel),0x00002000@0x00006000(boot)";
// Differs from the flash command line in the root part alone: root=, nfsroot= and ip= stand where
// root=/dev/mtdblock1 was.
const char kExampleNfsCmdline[]
    = "noinitrd console=ttyS0,115200n8n init=/init root=/dev/nfs nfsroot=0.0.0.0:/ "
      "ip=0.0.0.0:0.0.0.0:0.0.0.0:0.0.0.0:cx31:eth0:off mem=512M@0x60000000 "
      "mtdparts=nand:0x00004000@0x00002000(kernel),0x00002000@0x00006000(boot)";
// The example has no MACHINE_INFO block, so magic and machine id are 0. Its RAM block gives no
// atag_addr, which shows as 0xFFFFFFFF.
const char kExampleHeader[]
    = "MAGIC: 0x00000000\r\nATAG: 0xFFFFFFFF\r\nMACHINE: 0\r\nCHECK_MASK: 0x80\r\n";

// Runs paramgen on input with target directory "out" and returns the result.
RunResult RunOn(const TempDir& dir, const std::string& input)
{
    WriteFile(dir / "hw.def", input);
    return RunParamgen(dir.path(), {"hw.def", "out"});
}

std::string Out(const TempDir& dir, const std::string& name)
{
    return ReadFile(dir / ("out/" + name)).value_or("<missing>");
}

// The kernel command line of a parameter file.
std::string Cmdline(const TempDir& dir, const std::string& name)
{
    const std::string content = Out(dir, name);
    const size_t pos = content.find("CMDLINE: ");
    // 9 is the length of "CMDLINE: ". The rest of the file is the command line, as it comes last
    // and has no line end after it.
    return pos == std::string::npos ? "<none>" : content.substr(pos + 9);
}

TEST(ParamgenOutput, WorkedExampleByteForByte)
{
    TempDir dir;
    const RunResult run = RunOn(dir, WorkedExampleInput());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
        "MTD_ID=nand\n"
        "PART[0]: name=parameter, offset=0x0, size=0x2000\n"
        "PART[1]: name=kernel, offset=0x2000, size=0x4000\n"
        "PART[2]: name=boot, offset=0x6000, size=0x2000\n"
        "PART[3]: name=system, offset=0x8000, size=0xFFFFFFFF\n");

    const std::string header = kExampleHeader;
    // parameter-ram is the one parameter file without this line. The value is 0xFFFFFFFF because
    // the example sets no krnl_addr.
    const std::string header_simp = header + "KERNEL_IMG: 0xFFFFFFFF\r\n";
    EXPECT_EQ(Out(dir, "parameter-ram"), header + "CMDLINE: " + kExampleCmdline);
    EXPECT_EQ(Out(dir, "parameter-simp"), header_simp + "CMDLINE: " + kExampleCmdline);
    EXPECT_EQ(Out(dir, "parameter-nfs"), header_simp + "CMDLINE: " + kExampleNfsCmdline);
    EXPECT_EQ(Out(dir, "parameter"), header_simp + "CMDLINE: " + kExampleCmdline);
    // The NFS script writes no root file system and has no ESD line at its start.
    EXPECT_EQ(
        Out(dir, "run-nfs"), "wp 0x00000000 parameter-nfs\r\nwl 0x00002000 Image/kernel.img\r\nr");
    // The root file system image goes to the offset of the boot partition, 0x6000, where "run"
    // puts boot.img.
    EXPECT_EQ(Out(dir, "run-simp"),
        "ESD\r\nwp 0x00000000 parameter-simp\r\nwl 0x00002000 Image/kernel.img\r\n"
        "wl 0x00006000 Image/myrootfs.img\r\nr");
    EXPECT_EQ(Out(dir, "run-ram"),
        "session 0xFFFFFFFF parameter-ram\r\nsession 0xFFFFFFFF Image/kernel.img\r\ngo 0x0");
    // system carries 'h' but no 'f', so it gets no line.
    EXPECT_EQ(Out(dir, "run"),
        "ESD\r\nwp 0x00000000 parameter\r\nwl 0x00002000 Image/kernel.img\r\n"
        "wl 0x00006000 Image/boot.img\r\nr");
    // ListDir sorts by name, so this order differs from the order of writing. The full comparison
    // also fails on an extra file.
    EXPECT_EQ(ListDir(dir / "out"),
        (std::vector<std::string>{"parameter", "parameter-nfs", "parameter-ram", "parameter-simp",
            "run", "run-nfs", "run-ram", "run-simp"}));
}

// With no arguments the input is HWDEF and the target directory is corvdev, both looked up in the
// working directory.
TEST(ParamgenOutput, DefaultsReadHwdefAndWriteCorvdevWithMode0755)
{
    TempDir dir;
    WriteFile(dir / "HWDEF", WorkedExampleInput());
    const RunResult run = RunParamgen(dir.path(), {});
    EXPECT_EQ(run.status, 0);
    for (const std::string& name : OutputNames()) {
        EXPECT_TRUE(ReadFile(dir / ("corvdev/" + name))) << name;
    }
    struct stat info { };
    // ASSERT ends the test here, since the mode below means nothing if stat failed.
    ASSERT_EQ(stat((dir / "corvdev").c_str(), &info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those have to be clear
    // too. The umask of 022 set by RunParamgen keeps the result independent of the caller's own.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST(ParamgenOutput, OneArgumentIsTheInputFile)
{
    TempDir dir;
    WriteFile(dir / "board.txt", WorkedExampleInput());
    EXPECT_EQ(RunParamgen(dir.path(), {"board.txt"}).status, 0);
    // The two files have equal contents: both carry the KERNEL_IMG line and the flash command
    // line.
    EXPECT_EQ(ReadFile(dir / "corvdev/parameter"), ReadFile(dir / "corvdev/parameter-simp"));
    EXPECT_TRUE(ReadFile(dir / "corvdev/run"));
}

TEST(ParamgenOutput, MachineValuesFillTheHeader)
{
    TempDir dir;
    // The appended RAM block replaces the one in the example, so the memory size becomes 256 and
    // not 512.
    const RunResult run = RunOn(dir,
        WorkedExampleInput()
            + "BEGIN RAM\nsize=256\nbase_addr=0x60000000\n"
              "atag_addr=0x60000800\nkrnl_addr=0x60408000\nEND\n"
              "BEGIN MACHINE_INFO\nmanufacturer=acme\n"
              "machine_model=cx4100-evb\nmagic=0x5041524B\n"
              "machine_id=-1234\nEND\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("machine: manufacturer=acme, model=cx4100-evb\n"), std::string::npos);
    // The machine id is signed and written in decimal; the other values are hex, padded to eight
    // digits.
    const std::string header
        = "MAGIC: 0x5041524B\r\nATAG: 0x60000800\r\nMACHINE: -1234\r\nCHECK_MASK: 0x80\r\n"
          "KERNEL_IMG: 0x60408000\r\nCMDLINE: ";
    EXPECT_EQ(Out(dir, "parameter").substr(0, header.size()), header);
    EXPECT_NE(Out(dir, "parameter").find(" mem=256M@0x60000000 "), std::string::npos);
    // The RAM script loads parameter-ram at atag_addr and the kernel at krnl_addr.
    EXPECT_EQ(Out(dir, "run-ram"),
        "session 0x60000800 parameter-ram\r\nsession 0x60408000 Image/kernel.img\r\ngo 0x0");
}

TEST(ParamgenOutput, HiddenParameterAndToEndPartitions)
{
    TempDir dir;
    // The flags act independently: backup (fh) is downloaded but not listed, secret (h) is
    // neither, and user (no flags) is listed but not downloaded. The 'f' on parameter adds no wl
    // line, as its wp line already writes it.
    const RunResult run = RunOn(dir,
        "BEGIN RAM\nsize=128\nbase_addr=0x60000000\nEND\n"
        "BEGIN PARTITIONS\nmtd_id=cxnand\n"
        "parameter 0x00000000:0x00002000:f\n"
        "kernel 0x00002000:0x00004000:f\n"
        "boot 0x00006000:0x00002000:f\n"
        "backup 0x00008000:0x00010000:fh\n"
        "secret 0x00018000:0x00001000:h\n"
        "user 0x00019000:0xFFFFFFFF\n"
        "END\n");
    EXPECT_EQ(run.status, 0);
    // "parameter" and the hidden partitions stay out of the list; the last one reaches the end.
    EXPECT_EQ(Cmdline(dir, "parameter"),
        "noinitrd console=ttyS0,115200n8n init=/init root=/dev/mtdblock1 "
        "mem=128M@0x60000000 mtdparts=cxnand:0x00004000@0x00002000(kernel),"
        "0x00002000@0x00006000(boot),-@0x00019000(user)");
    // "run" writes every 'f' partition but the parameter one, hidden or not.
    EXPECT_EQ(Out(dir, "run"),
        "ESD\r\nwp 0x00000000 parameter\r\nwl 0x00002000 Image/kernel.img\r\n"
        "wl 0x00006000 Image/boot.img\r\nwl 0x00008000 Image/backup.img\r\nr");
}

TEST(ParamgenOutput, NoListedPartitionLeavesTheBareMtdId)
{
    TempDir dir;
    RunOn(dir,
        "BEGIN PARTITIONS\nmtd_id=nand\nparameter 0x0:0x2000\nkernel 0x2000:0x4000:h\n"
        "END\n");
    // The colon after the id belongs to the partition list and goes away with it. Comparing the
    // end of the line shows that nothing follows the id.
    const std::string line = Cmdline(dir, "parameter-ram");
    EXPECT_TRUE(line.ends_with(" mtdparts=nand")) << line;
}

TEST(ParamgenOutput, RamBlockWithoutSizeGivesMinusOne)
{
    TempDir dir;
    // The 512 of the first RAM block is not carried over to a second block that sets only the
    // address.
    RunOn(dir, WorkedExampleInput() + "BEGIN RAM\nbase_addr=0x40000000\nEND\n");
    EXPECT_NE(Cmdline(dir, "parameter").find(" mem=-1M@0x40000000 "), std::string::npos);
}

// The root device is the boot partition's number among the partitions the kernel is given;
// without a listed boot partition the command line names none, and without a boot partition
// run-simp writes no root file system.
TEST(ParamgenOutput, RootDeviceFollowsTheListedPosition)
{
    struct Case {
        const char* partitions;
        const char* root; // expected root part of the flash command line, "" for none
        bool rootfs_in_run_simp;
        const char* warning; // expected in the output, "" for none
    };
    // In the second case the hidden misc stands before kernel but is not counted, so boot stays
    // number 1. In the third boot comes first and is number 0. In the last case boot is hidden:
    // the kernel gets no number for it, so there is no root part, yet run-simp still has an offset
    // for the root file system. No case flags boot with 'f', so run-simp does not depend on that
    // flag.
    const Case cases[] = {
        {"parameter 0x0:0x2000\nkernel 0x2000:0x4000\nboot 0x6000:0x2000\n", "root=/dev/mtdblock1 ",
            true, ""},
        {"parameter 0x0:0x2000\nmisc 0x2000:0x2000:h\nkernel 0x4000:0x4000\nboot 0x8000:0x2000\n",
            "root=/dev/mtdblock1 ", true, ""},
        {"boot 0x0:0x2000\nparameter 0x2000:0x2000\nkernel 0x4000:0x4000\n", "root=/dev/mtdblock0 ",
            true, ""},
        {"parameter 0x0:0x2000\nkernel 0x2000:0x4000\nsystem 0x6000:0x2000\n", "", false,
            "WARNING: no boot part"},
        {"parameter 0x0:0x2000\nkernel 0x2000:0x4000\nboot 0x6000:0x2000:h\n", "", true,
            "WARNING: boot part is hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partitions);
        TempDir dir;
        const RunResult run = RunOn(dir,
            std::string("BEGIN RAM\nsize=64\nbase_addr=0x60000000\nEND\n"
                        "BEGIN PARTITIONS\nmtd_id=nand\n")
                + c.partitions + "END\n");
        EXPECT_EQ(run.status, 0);
        // Each non-empty root text ends in a blank, so an empty one leaves exactly one blank
        // between init=/init and mem=. The prefix stops where the partition list starts.
        const std::string prefix = std::string("noinitrd console=ttyS0,115200n8n init=/init ")
            + c.root + "mem=64M@0x60000000 mtdparts=nand:";
        EXPECT_EQ(Cmdline(dir, "parameter").substr(0, prefix.size()), prefix);
        // The NFS root takes the root device's place, also when there is none.
        const std::string nfs_prefix
            = "noinitrd console=ttyS0,115200n8n init=/init root=/dev/nfs nfsroot=0.0.0.0:/ "
              "ip=0.0.0.0:0.0.0.0:0.0.0.0:0.0.0.0:cx31:eth0:off mem=64M@0x60000000 mtdparts=nand:";
        EXPECT_EQ(Cmdline(dir, "parameter-nfs").substr(0, nfs_prefix.size()), nfs_prefix);
        // The root file system line, if there is one, comes after the kernel line, so the last
        // image before the closing "r" tells the two outcomes apart.
        EXPECT_TRUE(
            Out(dir, "run-simp")
                .ends_with(c.rootfs_in_run_simp ? "/myrootfs.img\r\nr" : "/kernel.img\r\nr"))
            << Out(dir, "run-simp");
        if (*c.warning != '\0') {
            EXPECT_NE(run.out.find(c.warning), std::string::npos) << run.out;
        }
        // Also fails on a warning in the cases that expect none.
        EXPECT_EQ(run.out.find("WARNING") != std::string::npos, *c.warning != '\0');
    }
}

} // namespace
} // namespace paramgen_test
