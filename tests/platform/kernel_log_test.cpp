// The kernel log: lines as the module prints them, levels taken off, hex dumps in the kernel's
// row format.
#include <gtest/gtest.h>

#include "kapi.h"
#include "kernel_control.h"

namespace {

TEST(KernelLog, CapturesLinesWithoutLevelsAndJoinsContinuations)
{
    cx::kernel::clear_log();
    printk(KERN_WARNING "FlashReadPage error!!,row = %lx\n", 0x1234ul);
    printk("part one ");
    printk("part two\n");
    // This text has no newline yet, but the snapshot below still returns it as the third line.
    printk("pending");
    auto lines = cx::kernel::log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "FlashReadPage error!!,row = 1234");
    EXPECT_EQ(lines[1], "part one part two");
    EXPECT_EQ(lines[2], "pending");
    EXPECT_TRUE(cx::kernel::log_contains("row = 1234"));
    // Ends the open line before the log is cleared.
    printk("\n");
    cx::kernel::clear_log();
    EXPECT_TRUE(cx::kernel::log_lines().empty());
}

TEST(KernelLog, HexDumpRowsFollowTheKernelFormat)
{
    cx::kernel::clear_log();
    u8 bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<u8>(0x41 + i);
    print_hex_dump(KERN_WARNING, "data:  ", DUMP_PREFIX_NONE, 16, 1, bytes, 16, false);
    // Twenty bytes at sixteen per row give two rows, the second at offset 0x10 with four bytes, so
    // the three dumps make four lines.
    print_hex_dump(KERN_WARNING, "p ", DUMP_PREFIX_OFFSET, 16, 1, bytes, 20, true);
    // Groups of four print as little-endian 32-bit words: bytes 41 42 43 44 come out as 44434241.
    print_hex_dump(KERN_WARNING, "", DUMP_PREFIX_NONE, 16, 4, bytes, 8, false);
    auto lines = cx::kernel::log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "data:  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50");
    EXPECT_EQ(
        lines[1], "p 00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP");
    // A full row has 47 hex characters and two spaces before its text. Four bytes fill 11 of those
    // 49 columns, which leaves 38 spaces of padding.
    EXPECT_EQ(lines[2], "p 00000010: 51 52 53 54" + std::string(38, ' ') + "QRST");
    EXPECT_EQ(lines[3], "44434241 48474645");
}

TEST(ModuleInfo, UnknownKeysAreAbsent)
{
    EXPECT_FALSE(cx::kernel::module_info("no-such-key").has_value());
    EXPECT_EQ(cx::kernel::load_module(), -ENOENT); // no module linked into this test
}

} // namespace
