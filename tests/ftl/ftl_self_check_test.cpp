// The self-check: a board written through the FTL's entry points is clean, and each kind of
// broken table is reported with the block and both roles it was given.
#include <gtest/gtest.h>

#include <string>

#include "ftl/ftl.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_self_check.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};

// Writes a few logical blocks (whole pages, partial pages, an open exchange).
void WriteSome()
{
    // Logical blocks 1 to 4 get their first 16 sectors, block 7 gets sectors 3 and 4, and block 2
    // is then continued at sector 16. The breakages below rely on block 1 being mapped and block 5
    // being left unwritten.
    const u32 spb = gFtlInfo.secPerBlk;
    for (u32 lb = 1; lb < 5; lb++)
        FtlWrite(0, lb * spb, 16, Pattern(lb * spb, 16, 1).data());
    FtlWrite(0, 7 * spb + 3, 2, Pattern(7 * spb + 3, 2, 1).data());
    FtlWrite(0, 2 * spb + 16, 8, Pattern(2 * spb + 16, 8, 2).data());
}

// Asks for a single problem, so a test sees only the first one found; an empty string means the
// tables are consistent.
std::string FirstProblem()
{
    FtlCheckProblem p[1];
    return FtlSelfCheck(p, 1) > 0 ? std::string(p[0].what) : std::string();
}

struct Breakage {
    const char* name;
    // A plain function pointer, so the lambdas in the table capture nothing and reach the tables
    // through gFtlInfo of the running boot.
    void (*breakIt)(void);
    const char* expected; // a part of the first problem's text
};

// A second argument of 0 only looks the mapping up; the breakages below pass a block number to set
// it.
u16 MappedBlock(u16 lb) { return GetRemapBlk(lb, 0); }

const Breakage kBreakages[] = {
    {"mapped_block_queued", [] { QueueIn(MappedBlock(1)); }, "and free"},
    {"two_logical_blocks_on_one_block", [] { GetRemapBlk(5, MappedBlock(1)); }, "data (5)"},
    {"free_block_taken_and_dropped", [] { QueueOut(); }, "claimed by nothing"},
    {"map_entry_outside_the_pool", [] { GetRemapBlk(5, gFtlInfo.infoBlk); }, "outside the pool"},
    {"bad_block_still_queued",
        [] {
            FtlInfo& f = gFtlInfo;
            // The block at the queue's head joins the bad block list without leaving the queue, so
            // it holds both roles.
            f.bbtList[f.bbtCount++] = f.freeQueue[f.freeHead];
        },
        "bad"},
    {"queue_count_off",
        [] {
            gFtlInfo.freeCount -= 1; // the tail entry drops out of the queue's bookkeeping
        },
        "free queue: head"},
    {"exchange_source_reused",
        [] {
            FtlInfo& f = gFtlInfo;
            for (ExchBlkInfo& e : f.exchBlk)
                if (e.inUse == 1) {
                    // srcStart is a sector address, and dividing by the sectors per block gives
                    // the block number the queue takes. One queued source is enough. Without an
                    // open exchange nothing is broken and the test fails for want of the expected
                    // text.
                    QueueIn((u16)(e.srcStart / f.secPerBlk));
                    return;
                }
        },
        "exchange source"},
};

class SelfCheckFinds : public ::testing::TestWithParam<Breakage> { };

TEST_P(SelfCheckFinds, TheBrokenTableWithBothRoles)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    const Breakage br = GetParam();
    BootResult r = Boot(image, [&](BootContext& ctx) {
        WriteSome();
        // The tables must be clean first; otherwise the problem found afterwards could not be put
        // down to the breakage.
        const std::string before = FirstProblem();
        if (!before.empty())
            ctx.Fail("not clean before the breakage: " + before);
        br.breakIt();
        const std::string after = FirstProblem();
        if (after.find(br.expected) == std::string::npos)
            ctx.Fail(
                "expected a problem with '" + std::string(br.expected) + "', got '" + after + "'");
        // The tables are left broken on purpose, so the check at the end of the boot must not run
        // on them.
        ctx.SkipEndCheck();
    });
    EXPECT_TRUE(r.ok()) << r.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfCheckFinds, ::testing::ValuesIn(kBreakages),
    [](const ::testing::TestParamInfo<Breakage>& i) { return std::string(i.param.name); });

// Every block of the flash gets a role, and the roles agree with the tables they come from.
TEST(FtlBlockRoles, NameEveryBlockAfterWritesAndAClose)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [&](BootContext& ctx) {
        WriteSome();
        FtlClose();
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    // The roles are read in a second boot, from the tables this start-up has set up, not from
    // those the writes left in memory.
    BootResult b = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        std::vector<u8> roles(f.totalPhyBlk);
        ctx.Put("filled", FtlBlockRoles(roles.data(), (u32)roles.size()));
        ctx.Put("loader", roles[0] == FTL_BLK_LOADER);
        ctx.Put("bbt", roles[f.bbtBlkA] == FTL_BLK_BBT && roles[f.bbtBlkB] == FTL_BLK_BBT);
        ctx.Put("info", roles[f.infoBlk] == FTL_BLK_METADATA);
        // Either role is accepted, since block 1 was written only in part and its block may still
        // belong to an open exchange.
        ctx.Put("data",
            roles[GetRemapBlk(1, 0)] == FTL_BLK_DATA
                || roles[GetRemapBlk(1, 0)] == FTL_BLK_EXCHANGE);
        // The entry at freeHead is the next block to be handed out, so this expects a queue that
        // is not empty.
        ctx.Put("free", roles[f.freeQueue[f.freeHead]] == FTL_BLK_FREE);
        u32 unknown = 0;
        for (u8 x : roles)
            unknown += x == FTL_BLK_UNKNOWN;
        ctx.Put("unknown", unknown);
    });
    ASSERT_TRUE(b.ok()) << b.failure;
    // The count returned must equal the number of physical blocks on this profile, 128, so that no
    // entry of `roles` is left unfilled.
    EXPECT_EQ(b.Value("filled"), 128u);
    EXPECT_EQ(b.Value("loader"), 1u);
    EXPECT_EQ(b.Value("bbt"), 1u);
    EXPECT_EQ(b.Value("info"), 1u);
    EXPECT_EQ(b.Value("data"), 1u);
    EXPECT_EQ(b.Value("free"), 1u);
    EXPECT_EQ(b.Value("unknown"), 0u);
}

} // namespace
} // namespace ftltest
