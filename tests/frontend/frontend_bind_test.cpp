// Binding the module to the base driver's record, and the two status reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/register_windows.h"
#include "emmc/emmc.h"
#include "frontend/module_entry.h"
#include "frontend_board.h"
#include "ftl/ftl.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_state.h"
#include "kernel_control.h"
#include "nand/flash_info.h"

namespace fetest {
namespace {

// Checks what binding does to the driver's record and globals, then the text of the buffer and FTL
// reports and the module's description. The tests that need a device make an image first and boot
// it inside InBoot, whose child process keeps the module's statics of one boot out of the next.
// Expectations on such statics, g_view included, have to stand inside that body, since the
// parent's copies do not change. Boot binds by itself unless its third argument is false, which
// the tests of a refused or failing bind use to call bind() themselves.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(Bind, ARecordAlreadyBoundIsRefusedAndLeftAlone)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings(), false);
        // Set by hand before the first bind, so the refusal can come only from the record's own
        // mark.
        CXNAND_SLOT(&boot.dev().record(), CXNAND_BOUND) = 1;
        EXPECT_EQ(boot.dev().bind(), -ENXIO);
        // Slots that are still zero show that the refused bind filled in neither the operations
        // nor the capacity.
        EXPECT_EQ(CXNAND_SLOT(&boot.dev().record(), CXNAND_QUEUE_READ), 0u);
        EXPECT_EQ(CXNAND_SLOT(&boot.dev().record(), CXNAND_CAPACITY), 0u);
    });
}

TEST(Bind, OnlyPowerSaveFlagOneTurnsTheCardClockPowerSaveOn)
{
    TestImage image;
    // Flag 2 tells a comparison with 1 from a test for non-zero: 0 gives 0, 1 gives 1 and 2 gives
    // 0 again.
    for (uint32_t flag : {0u, 1u, 2u}) {
        InBoot([&] {
            cx::basedrv::Settings s = DefaultSettings();
            s.power_save_flag = flag;
            Boot boot(image.path(), s);
            EXPECT_EQ(emmc_clk_power_save, flag == 1 ? 1u : 0u) << "flag " << flag;
        });
    }
}

// What the bind callback saw of the record.
struct CallbackView {
    int calls = 0;
    bool all_ops_filled = false;
    // Starts at a value that is neither 0 nor 1, so the later check for 0 cannot pass unless the
    // callback stored the slot.
    uintptr_t bound = 99;
    uintptr_t capacity = 0;
    uint32_t sys_prot_addr = 0;
};
// Global because the callback receives nothing but the device record.
CallbackView g_view;

void RecordView(cxnand_device* dev)
{
    g_view.calls++;
    // Starts true, and a single empty slot in the loop below turns it false for good.
    g_view.all_ops_filled = true;
    for (unsigned off : {CXNAND_WRITE_CACHE_EN, CXNAND_QUEUE_READ, CXNAND_QUEUE_WRITE,
             CXNAND_DIRECT_WRITE, CXNAND_SYNC, CXNAND_BUF_REPORT, CXNAND_FTL_REPORT,
             CXNAND_SHUTDOWN, CXNAND_ID_SYS_DATA, CXNAND_SN_SECTOR, CXNAND_CHIP_SECTOR})
        g_view.all_ops_filled = g_view.all_ops_filled && CXNAND_SLOT(dev, off) != 0;
    g_view.bound = CXNAND_SLOT(dev, CXNAND_BOUND);
    g_view.capacity = CXNAND_SLOT(dev, CXNAND_CAPACITY);
    // Kept so the test can compare it with the value after the bind and so tell whether the
    // callback ran before the system area was applied.
    g_view.sys_prot_addr = gFlashInfo.sysInfo.sysProtAddr;
}

TEST(Bind, TheCallbackSeesTheOperationsAndCapacityBeforeTheBindCompletes)
{
    TestImage image;
    InBoot([&] {
        cx::basedrv::Settings s = DefaultSettings();
        s.bind_callback = RecordView;
        // A system area that is not empty gives the bind something to apply, without which the
        // protected address need not change after the callback.
        s.sys_area_sectors = 0x800;
        Boot boot(image.path(), s);
        uint32_t capacity = uint32_t{gFtlInfo.totalLogicBlk} * gFtlInfo.secPerBlk;
        EXPECT_GT(capacity, 0u);
        EXPECT_EQ(g_view.calls, 1);
        EXPECT_TRUE(g_view.all_ops_filled);
        EXPECT_EQ(g_view.bound, 0u);
        EXPECT_EQ(g_view.capacity, capacity);
        EXPECT_NE(gFlashInfo.sysInfo.sysProtAddr, g_view.sys_prot_addr)
            << "the system area was applied before the callback";
        EXPECT_EQ(boot.dev().capacity(), capacity);
        EXPECT_TRUE(boot.dev().bound());
        EXPECT_TRUE(cx::kernel::log_contains("gp_cxnand_info = : 0x"));
    });
}

TEST(Bind, WithNeitherAnFtlOnTheFlashNorAnEmmcTheBindFails)
{
    cxtest::BoardSpec spec("samsung-k9f1g08-f1-small");
    // The loader writes its ID block only, so the flash holds no FTL; Boot is given no eMMC image
    // either, which leaves the bind no storage to fall back on.
    spec.loader.mode = cxloader::LoaderFormatMode::kIdBlockOnly;
    TestImage image(spec);
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings(), false);
        EXPECT_EQ(boot.dev().bind(), -ENXIO);
        EXPECT_TRUE(cx::kernel::log_contains("FTLInit Error: "));
        EXPECT_FALSE(boot.dev().bound());
    });
}

TEST(Reports, TheBufferReportPrintsItsLinesInOrder)
{
    TestImage image;
    InBoot([&] {
        cx::basedrv::Settings s = DefaultSettings();
        // This size has to come back in the FreeSize and AlignSize lines below.
        s.pool_bytes = 0x40000;
        Boot boot(image.path(), s);
        char win[5][64];
        void __iomem* windows[5] = {CX41_GRF_REG_BASE, CX41_NANDC_REG_BASE, CX41_CRU_REG_BASE,
            CX41_GPIO1_REG_BASE, CX41_GPIO3_REG_BASE};
        // The window addresses are known only at run time, so the expected text is built from the
        // live pointers. The order of `windows` must match the labels below, from win[0] for GRF
        // to win[4] for GPIO3.
        for (int i = 0; i < 5; ++i)
            snprintf(win[i], sizeof win[i], "0x%x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(windows[i])));
        std::vector<std::string> expected = {
            "cxnand_buffer version: 4.28 20110801",
            "FreeSize  = 0x40000",
            "AlignSize  = 0x40000",
            "buf data size  = 0x0",
            "Write count  = 0x0",
            "Read count  = 0x0",
            "Free count  = 0x800",
            std::string("CX41_GRF_REG_BASE  = ") + win[0],
            std::string("CX41_NANDC_REG_BASE  = ") + win[1],
            std::string("CX41_CRU_REG_BASE  = ") + win[2],
            std::string("CX41_GPIO1_REG_BASE  = ") + win[3],
            std::string("CX41_GPIO3_REG_BASE  = ") + win[4],
            "Write errors  = 0x0",
        };
        std::string text = boot.dev().buffer_report();
        // Comparing whole vectors also catches a missing, extra or misplaced line.
        EXPECT_EQ(Lines(text), expected);
        char page[4096];
        // The same report, called through the function pointer in the record: its result must be
        // the length of the text.
        EXPECT_EQ(boot.dev().slot<cxnand_report_t>(CXNAND_BUF_REPORT)(page),
            static_cast<int>(text.size()));
    });
}

TEST(Reports, TheFtlReportLeavesTheAverageOutWithoutWearLevelledBlocks)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        ASSERT_EQ(boot.dev().sync(), 0);
        // These are the starts of the lines, in report order; the values after them are mostly
        // left unchecked.
        const std::vector<std::string> names = {"FTL Version: 4.28 20110801",
            "secPerPage  = ", "secPerBlk  = ", "totalLogicBlk  = ", "totalLogicBlkRaw  = ",
            "rest blk num = ", "free blk num = ", "Totle Erase Count = ", "Totle overHead = ",
            "The max Erase Count = ", "The min Erase Count = ", "The maxLevel Erase Count = ",
            "The minLevel Erase Count = ", "The avg Erase Count = ", "Cache Ver = ",
            "LbaTotleCount = ", "LbaAvgCount = ", "CacheDelayCount = ", "CacheWriteCount = "};
        for (uint16_t wl : {uint16_t{0}, uint16_t{4}}) {
            // Both counters are overwritten by hand, so the expected average does not depend on
            // what the start-up erased.
            gFtlInfo.wlBlkCount = wl;
            gFtlInfo.totalEraseCount = 10;
            std::vector<std::string> lines = Lines(boot.dev().ftl_report());
            std::vector<std::string> want = names;
            // Counting from 0, entry 13 is the average erase count. Without it 18 of the 19 lines
            // remain, and those after it move up by one.
            if (wl == 0)
                want.erase(want.begin() + 13);
            // Has to stop the test on a mismatch, because the loop below indexes both vectors by
            // the same i.
            ASSERT_EQ(lines.size(), want.size()) << "wlBlkCount " << wl;
            for (size_t i = 0; i < want.size(); ++i) {
                // rfind with position 0 looks for a match only at the start of the line, which
                // makes this a prefix test.
                EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << lines[i];
            }
            if (wl != 0) {
                // 10 erases over 4 blocks give 2, as the division drops the remainder.
                EXPECT_EQ(lines[13], "The avg Erase Count = 2");
            }
            EXPECT_EQ(lines[2], "secPerBlk  = " + std::to_string(gFtlInfo.secPerBlk));
        }
    });
}

// A worn-out pool: the FTL report ends with a line of its own saying that writes are refused.
TEST(Reports, TheFtlReportSaysWhenThePoolIsWornOut)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        ASSERT_EQ(boot.dev().sync(), 0);
        const std::string line = "FTL read-only: the pool is worn out, writes are refused";
        // The line must be missing while the pool is healthy, or finding it at the end would prove
        // nothing.
        EXPECT_EQ(boot.dev().ftl_report().find(line), std::string::npos);
        // The pool runs out: every free block is taken by hand, and the next write finds the
        // FTL unable to take a replacement and a merge.
        while (QueueOut() != 0) { }
        // The temporary vector lives until the whole expression ends, so the pointer to its 8
        // sectors stays valid during the call.
        EXPECT_EQ(FtlWrite(0, 4096, 8, std::vector<uint8_t>(8 * 512, 0x5A).data()), -1);
        ASSERT_EQ(FtlReadOnly(), 1);
        std::vector<std::string> lines = Lines(boot.dev().ftl_report());
        // back() on an empty vector is undefined, so an empty report has to end the test here.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), line);
    });
}

TEST(ModuleInfo, DescribesTheModule)
{
    // Needs no boot: the module's description can be read in the test process itself.
    EXPECT_EQ(cx::kernel::module_info("description"),
        "FTL layer for SLC and MlC nand flash on CX41xx SDK boards");
    EXPECT_EQ(cx::kernel::module_info("alias"), "cx41xxnand");
}

} // namespace
} // namespace fetest
