// A power cut while a block whose program failed is being replaced: the replacement has copied
// some of the failed block's pages (or none yet), and the failed block is not yet recorded bad.
// The full scan then finds two blocks with the same words on their first page, the failed block
// with every page written before the failure and its partial copy. It must keep the failed one:
// for a cache block, the ring below it must stay too; for an exchange block, its logical block
// must not fall back to the copy. Everything acknowledged before the failing write reads back.
//
// The replacement is given a block numbered below the failed one (the scan meets it first), so
// that a tie between the two is not settled in the failed block's favour by the scan order.
#include <gtest/gtest.h>

#include <algorithm>

#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "ftl_script.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kProfile{"samsung-k9f1g08-f1-small", 4};

uint32_t P(const Geometry& g, uint32_t i) { return i * g.spp; }

// A slot logged once in the ring's first block, then enough logs of other pages to fill that
// block and put three pages into the second; the last step logs the fourth, which fails.
std::vector<Step> SecondCacheBlock(const Geometry& g)
{
    std::vector<Step> steps{{P(g, 100) + 1, 1}};
    const uint32_t logs = g.spb / g.spp + 3;
    AppendCacheLogs(steps, g, 1, logs);
    steps.push_back({P(g, 300) + 1, 1});
    return steps;
}
u16 CurrentCacheBlock()
{
    const FtlInfo& f = gFtlInfo;
    if (f.curBlkAddr != 1 || f.curPageOffset != 3 * f.secPerPage)
        return 0;
    return f.cacheBlk[1];
}

// Four whole pages into an exchange of logical block 3, then two more, whose first program fails.
std::vector<Step> OpenExchange(const Geometry& g)
{
    const uint32_t lb = 3 * g.spb;
    return {{lb, 4 * g.spp}, {lb + 4 * g.spp, 2 * g.spp}};
}
u16 ExchangeOfBlock3()
{
    const FtlInfo& f = gFtlInfo;
    for (const ExchBlkInfo& e : f.exchBlk)
        if (e.inUse == 1 && e.logicBlk == 3 && e.writePos % f.secPerBlk == 4 * f.secPerPage)
            return static_cast<u16>((e.endPos - f.secPerBlk) / f.secPerBlk);
    return 0;
}

struct ReplaceCutCase {
    const char* name;
    std::vector<Step> (*steps)(const Geometry& g);
    u16 (*failing)(); // the block the last step programs, 0 when the script did not get there
    uint32_t copied;  // FTL pages the replacement has copied when the power goes
};

void PrintTo(const ReplaceCutCase& c, std::ostream* os) { *os << c.name; }

const ReplaceCutCase kCases[] = {
    {"CacheBlockAfterOneCopiedPage", SecondCacheBlock, CurrentCacheBlock, 1},
    {"CacheBlockAfterTwoCopiedPages", SecondCacheBlock, CurrentCacheBlock, 2},
    {"ExchangeBlockAfterOneCopiedPage", OpenExchange, ExchangeOfBlock3, 1},
    {"ExchangeBlockAfterThreeCopiedPages", OpenExchange, ExchangeOfBlock3, 3},
};

class FtlReplaceCut : public ::testing::TestWithParam<ReplaceCutCase> { };

TEST_P(FtlReplaceCut, KeepsTheFailedBlocksPages)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const std::vector<Step> steps = GetParam().steps(g);
    const size_t probe = steps.size() - 1;
    BootResult first = Boot(image, [&](BootContext& ctx) {
        // The script takes its blocks from the highest free ones; then only blocks numbered below
        // the failing one stay free.
        std::vector<u16> taken;
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        // Six: the script's blocks, and a replacement and a merge beyond them (fewer would leave
        // the FTL read-only).
        std::sort(taken.begin(), taken.end());
        for (size_t i = taken.size() > 6 ? taken.size() - 6 : 0; i < taken.size(); i++)
            QueueIn(taken[i]);
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, probe);
        const u16 x = GetParam().failing();
        if (x == 0) {
            ctx.Fail("the script does not reach the block it means to fail");
            return;
        }
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        for (u16 b : taken)
            if (b < x)
                QueueIn(b);
        if (gFtlInfo.freeCount == 0) {
            ctx.Fail("no free block below the failing one");
            return;
        }
        const u32 perFtlBlock = gFtlInfo.secPerBlk / gFlashInfo.secPerPhyBlock;
        FailBlockPrograms(ctx, x);
        // The cut lands in the first physical program of the next page the replacement writes,
        // counted from the failing page's programs and the replacement's erase.
        const u32 phyPages = gFtlInfo.secPerPage / gFlashInfo.secPerPhyPage;
        const u64 cut = phyPages + perFtlBlock + GetParam().copied * phyPages + 1;
        ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program_or_erase, cut);
        RunSteps(ctx, steps, probe, probe + 1);
        ctx.Fail("the power cut did not come");
    });
    ASSERT_EQ(first.exitCode, cx::hw::kPowerLossExitCode) << first.failure;
    ASSERT_EQ(first.Value("acked"), probe);
    BootResult second = Boot(
        image, [&](BootContext& ctx) { CheckSectors(ctx, AllowedAfter(steps, probe, true)); });
    ASSERT_EQ(second.initResult, 0);
    EXPECT_TRUE(second.ok()) << "after the power loss: " << second.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlReplaceCut, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<ReplaceCutCase>& info) {
        return std::string(info.param.name);
    });

// The last page of an exchange written in order fails, and the replacement copies every page
// below it and programs the failed one again at its end; the power goes as the failed block is
// being recorded bad. Both blocks then hold every page under the same words, but the failed
// block's last page cannot be read. The replacement is numbered above the failed block (the scan
// meets the failed one first): the scan must still keep the whole copy, or the page written last
// reads as failed.
TEST(FtlReplaceCutWholeCopy, TheCopyWinsOverTheFailedBlock)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t pages = g.spb / g.spp, lb = 3 * g.spb;
    const std::vector<Step> steps{{lb, (pages - 1) * g.spp}, {lb + (pages - 1) * g.spp, g.spp}};
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, 1);
        u16 x = 0;
        for (const ExchBlkInfo& e : gFtlInfo.exchBlk)
            if (e.inUse == 1 && e.logicBlk == 3 && e.writePos % g.spb == (pages - 1) * g.spp)
                x = static_cast<u16>((e.endPos - g.spb) / g.spb);
        if (x == 0) {
            ctx.Fail("the exchange of logical block 3 does not wait for its last page");
            return;
        }
        std::vector<u16> taken;
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        for (u16 b : taken)
            if (b > x)
                QueueIn(b);
        if (gFtlInfo.freeCount < 3) {
            ctx.Fail("too few free blocks above the exchange block");
            return;
        }
        const u32 perFtlBlock = g.spb / gFlashInfo.secPerPhyBlock;
        FailBlockPrograms(ctx, x);
        // The failing page's programs, the replacement's erase, its copies of the pages below and
        // its program of the failed page; the cut lands in the next one, the bad-block table's.
        const u32 phyPages = g.spp / gFlashInfo.secPerPhyPage;
        const u64 cut = phyPages + perFtlBlock + pages * phyPages + 1;
        ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program_or_erase, cut);
        ctx.Put("failed", x);
        RunSteps(ctx, steps, 1, 2);
        ctx.Fail("the power cut did not come");
    });
    ASSERT_EQ(first.exitCode, cx::hw::kPowerLossExitCode) << first.failure;
    ASSERT_EQ(first.Value("acked"), 1u);
    BootResult second = Boot(image, [&](BootContext& ctx) {
        const u16 x = static_cast<u16>(first.Value("failed"));
        if (FtlIsBadBlk(x))
            ctx.Fail("the cut came after the failed block was recorded bad");
        CheckSectors(ctx, AllowedAfter(steps, 1, true));
    });
    ASSERT_EQ(second.initResult, 0);
    EXPECT_TRUE(second.ok()) << "after the power loss: " << second.failure;
}

} // namespace
} // namespace ftltest
