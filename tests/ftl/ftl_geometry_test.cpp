// Geometries the FTL's stored formats cannot hold are refused at start-up with a message, and the
// largest ones they can hold are taken.
#include <gtest/gtest.h>

#include "ftl/ftl.h"
#include "ftl/ftl_geometry.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "kernel_control.h"
#include "nand/flash_info.h"

namespace ftltest {
namespace {

// Every table limit, at the limit and one beyond, as a change of the geometry a real start-up
// found (2 KiB pages: 8 sectors per FTL page, 64 pages per block).
TEST(FtlGeometry, EveryTableLimitIsTakenAtTheLimitAndRefusedBeyondIt)
{
    FtlImage image({"samsung-k9f1g08-f1-small", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        const FlashInfo flash = gFlashInfo;
        const u16 logical = gFtlInfo.totalLogicBlk;
        const u32 spb = (u32)flash.secPerBlock * flash.blkInterleave;
        // secPerBlock for a block of n FTL pages of 8 sectors.
        auto blockOf = [&](u32 n) { return n * 8u / flash.blkInterleave; };
        struct Case {
            const char* name;
            u32 totalSec, secPerBlock, logical;
            const char* message; // null: taken
        };
        const Case cases[] = {
            {"as found", flash.totalSec, flash.secPerBlock, logical, nullptr},
            {"32768 blocks", 32768 * spb, flash.secPerBlock, 30000, nullptr},
            {"32769 blocks", 32769 * spb, flash.secPerBlock, 30000, "blocks 32769, at most 32768"},
            {"65536 blocks", 65536 * spb, flash.secPerBlock, 30000, "blocks 65536, at most 32768"},
            {"256 pages per block", flash.totalSec, blockOf(256), logical, nullptr},
            {"512 pages per block", flash.totalSec, blockOf(512), logical,
                "pages per block 512, at most 256"},
            {"64 map pages", 32768 * spb, flash.secPerBlock, 32768, nullptr},
            {"65 map pages", 32768 * spb, flash.secPerBlock, 32769, "map pages 65, at most 64"},
            {"more map pages than a block holds", 16386 * 32 * 8, blockOf(32), 16385,
                "map pages 33, at most 32"},
        };
        for (const Case& c : cases) {
            cx::kernel::clear_log();
            gFlashInfo.totalSec = c.totalSec;
            gFlashInfo.secPerBlock = (u16)c.secPerBlock;
            gFtlInfo.totalLogicBlk = (u16)c.logical;
            const s32 got = FtlGeometryCheck();
            if (got != (c.message ? -1 : 0))
                ctx.Fail(std::string(c.name) + ": " + std::to_string(got));
            if (c.message
                && !cx::kernel::log_contains(
                    std::string("FTL INFO:flash geometry not supported: ") + c.message))
                ctx.Fail(std::string(c.name) + ": no message");
        }
        gFlashInfo = flash;
        gFtlInfo.totalLogicBlk = logical;
    });
    ASSERT_EQ(r.initResult, 0);
    ASSERT_TRUE(r.ok()) << r.failure;
}

} // namespace
} // namespace ftltest
