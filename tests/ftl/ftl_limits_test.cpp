// Range and type errors of the FTL's entries, the capacity queries, and a free queue run empty:
// a write that finds no free block fails with -1 and erases or programs nothing, the data on the
// flash stays readable, and writing works again once blocks are free.
#include <gtest/gtest.h>

#include "common/register_windows.h"
#include "ftl/ftl.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};

TEST(FtlLimits, RangeAndTypeErrorsAndCapacity)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        const u32 cap = (u32)f.totalLogicBlk * f.secPerBlk;
        std::vector<uint8_t> buf(4 * 512);
        const auto data = Pattern(0, 4, 1);
        // The tables are dirty after this write, so a refused write programs nothing at all.
        if (FtlWrite(0, cap - 1, 1, Pattern(cap - 1, 1, 1).data()) != 0)
            ctx.Fail("write of the last sector");
        struct Case {
            const char* name;
            s32 got, want;
        };
        const Case reads[] = {
            {"read last sector", FtlRead(0, cap - 1, 1, buf.data()), 0},
            {"read past the end", FtlRead(0, cap - 1, 2, buf.data()), -1},
            {"read type 3", FtlRead(3, 0, 1, buf.data()), -1},
            {"read type 2 in range", FtlRead(2, 0, 1, buf.data()), 0},
        };
        for (const Case& c : reads)
            if (c.got != c.want)
                ctx.Fail(std::string(c.name) + ": " + std::to_string(c.got));
        const u64 programs = ctx.Programs();
        const Case cases[] = {
            {"write past the end", FtlWrite(0, cap - 1, 2, data.data()), -1},
            {"write far past the end", FtlWrite(0, 0xFFFFFFF0u, 0x20, data.data()), -1},
            {"write type 7", FtlWrite(7, 0, 1, data.data()), -1},
            {"capacity 255", (s32)FtlGetCapacity(255), (s32)cap},
            {"capacity 2", (s32)FtlGetCapacity(2), (s32)cap},
            {"capacity 0", (s32)FtlGetCapacity(0), 0},
            {"capacity 7", (s32)FtlGetCapacity(7), 0},
        };
        for (const Case& c : cases)
            if (c.got != c.want)
                ctx.Fail(std::string(c.name) + ": " + std::to_string(c.got));
        ctx.Put("programs", ctx.Programs() - programs);
        FtlRead(0, cap - 1, 1, buf.data());
        if (FirstDifference(
                std::vector<uint8_t>(buf.begin(), buf.begin() + 512), Pattern(cap - 1, 1, 1))
            != -1)
            ctx.Fail("the last sector changed");
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("programs"), 0u);
}

TEST(FtlLimits, AnEmptyFreeQueueFailsTheWriteAndTouchesNothing)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 S = f.secPerPage, spb = f.secPerBlk;
        FtlWrite(0, 2 * spb, 2 * S, Pattern(2 * spb, 2 * S, 1).data());
        std::vector<u16> taken;
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        const u64 erases = ctx.Erases(), programs = ctx.Programs();
        // A logical block without a block, and one whose exchange needs a new block.
        ctx.Put(
            "unmapped", (u64)(s64)FtlWrite(0, 5 * spb, 2 * S, Pattern(5 * spb, 2 * S, 2).data()));
        ctx.Put(
            "rewrite", (u64)(s64)FtlWrite(0, 2 * spb, 2 * S, Pattern(2 * spb, 2 * S, 2).data()));
        ctx.Put("erases", ctx.Erases() - erases);
        ctx.Put("programs", ctx.Programs() - programs);
        std::vector<uint8_t> buf(2 * S * 512);
        FtlRead(0, 2 * spb, 2 * S, buf.data());
        const auto kept = Pattern(2 * spb, 2 * S, 1);
        const auto rewritten = Pattern(2 * spb, 2 * S, 2);
        // The rewrite goes to page-remap mode in the open exchange, or keeps the old data.
        ctx.Put("old", FirstDifference(buf, kept) == -1);
        ctx.Put("new", FirstDifference(buf, rewritten) == -1);
        // The empty queue made the FTL read-only for the rest of the boot; refilled here by
        // hand (no write could refill it), the state is left so that the write path is seen to
        // work again after the refusals.
        ctx.Put("readOnly", FtlReadOnly());
        for (u16 b : taken)
            QueueIn(b);
        FtlReadOnlyReset();
        ctx.Put("again", (u64)(s64)FtlWrite(0, 5 * spb, 2 * S, Pattern(5 * spb, 2 * S, 3).data()));
        FtlRead(0, 5 * spb, 2 * S, buf.data());
        if (FirstDifference(buf, Pattern(5 * spb, 2 * S, 3)) != -1)
            ctx.Fail("the write after the queue refilled reads wrong");
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("unmapped"), (u64)(s64)-1);
    EXPECT_EQ(r.Value("readOnly"), 1u);
    EXPECT_EQ(r.Value("erases"), 0u);
    // Nothing is erased; the rewrite may continue the open exchange (page remap) without a block.
    EXPECT_TRUE(r.Value("old") == 1 || r.Value("new") == 1);
    if (r.Value("old") == 1) {
        EXPECT_EQ(r.Value("rewrite"), (u64)(s64)-1);
    }
    EXPECT_EQ(r.Value("again"), 0u);
}

} // namespace
} // namespace ftltest

namespace ftltest {
namespace {

// The exported init variants: FTLInit routes the NAND pins in the general register file (bits
// 31..20 of 0x4C and 1..0 of 0x50, the others kept); the MCP variant leaves them alone. Both
// start the FTL.
TEST(FtlInitVariants, PinRoutingAndStartUp)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        FtlClose();
        u8 __iomem* grf = (u8 __iomem*)CX41_GRF_REG_BASE;
        writel(0x000ABCDEu, grf + 0x4C);
        writel(0xFFFFFFFEu, grf + 0x50);
        ctx.Put("mcp", (u64)(s64)FTL_MCPInit());
        ctx.Put("mcp4c", readl(grf + 0x4C));
        FtlClose();
        ctx.Put("init", (u64)(s64)FTLInit());
        ctx.Put("4c", readl(grf + 0x4C));
        ctx.Put("50", readl(grf + 0x50));
        ctx.Put("ready", gFtlInfo.ftlReady);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("mcp"), 0u);
    EXPECT_EQ(r.Value("mcp4c"), 0x000ABCDEu);
    EXPECT_EQ(r.Value("init"), 0u);
    EXPECT_EQ(r.Value("4c"), 0x555ABCDEu);
    EXPECT_EQ(r.Value("50"), 0xFFFFFFFDu);
    EXPECT_EQ(r.Value("ready"), 1u);
}

} // namespace
} // namespace ftltest
