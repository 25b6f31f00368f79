// The close of an exchange written in order copies the rest of its source behind the written
// pages. When one copied page fails and no block can replace the exchange block, nothing
// acknowledged may be lost: the pages written into the exchange keep reading from it, the others
// from the source, in that boot, after a later write to the block and after a clean restart or a
// power cut (whose full scan must not take the half-copied block for complete). Likewise for the
// merge of an exchange written out of order whose target fails beyond repair.
#include <gtest/gtest.h>

#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "nand/nand_api.h"
#include "nand_faults.h"
#include "nand_system.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};
constexpr uint16_t kLb = 7;
constexpr uint32_t kWrittenPages = 4; // written in order before the close (a long write)
constexpr uint32_t kRewrittenPage = 2;

struct CloseFailCase {
    const char* name;
    uint32_t failPage;      // the copied page whose program fails; 1000: the last page
    bool rewriteFirst;      // a page of the block is rewritten before the restart, else after it
    bool cleanClose;        // false: the power goes after the first boot
    bool byRefresh = false; // closed by a refresh of the exchange block, which then moves the
                            // logical block on (unless the close failed)
};

const CloseFailCase kCases[] = {
    {"FirstCopiedPageThenCut", kWrittenPages, false, false},
    {"PageOfALaterRunThenCut", 11, false, false},
    {"LastPageThenCut", 1000, false, false},
    {"PageOfALaterRunRewrittenThenCut", 11, true, false},
    {"LastPageRewrittenThenCut", 1000, true, false},
    {"PageOfALaterRunRewrittenThenCleanClose", 11, true, true},
    {"LastPageThenCleanClose", 1000, false, true},
    {"PageOfALaterRunByARefreshThenCut", 11, false, false, true},
};

void PrintTo(const CloseFailCase& c, std::ostream* os) { *os << c.name; }

// The block as written: generation 1 everywhere, 2 on the pages written before the close, 3 on
// the page rewritten after it (once `rewritten`).
std::vector<uint8_t> Expected(bool rewritten)
{
    const uint32_t S = gFtlInfo.secPerPage, spb = gFtlInfo.secPerBlk, base = kLb * spb;
    std::vector<uint8_t> want = Pattern(base, spb, 1);
    const std::vector<uint8_t> two = Pattern(base, kWrittenPages * S, 2);
    std::copy(two.begin(), two.end(), want.begin());
    if (rewritten) {
        const uint32_t at = base + kRewrittenPage * S;
        const std::vector<uint8_t> three = Pattern(at, S, 3);
        std::copy(three.begin(), three.end(), want.begin() + kRewrittenPage * S * 512);
    }
    return want;
}

void CheckBlock(BootContext& ctx, bool rewritten, const std::string& when)
{
    const uint32_t spb = gFtlInfo.secPerBlk;
    std::vector<uint8_t> buf(spb * 512);
    if (FtlRead(0, kLb * spb, spb, buf.data()) != 0)
        return ctx.Fail(when + ": the read failed");
    const int64_t bad = FirstDifference(buf, Expected(rewritten));
    if (bad != -1)
        ctx.Fail(when + ": sector " + std::to_string(bad) + " of the block reads wrong");
}

// Fails the boot at the first sector of logical block lb that does not read as a merge script
// leaves it: generation 1, and generation 2 on its pages 1 to 4.
void CheckMergedBlock(BootContext& ctx, uint32_t lb)
{
    const uint32_t spb = gFtlInfo.secPerBlk, S = gFtlInfo.secPerPage;
    std::vector<uint8_t> want = Pattern(lb * spb, spb, 1);
    const std::vector<uint8_t> two = Pattern(lb * spb + S, 4 * S, 2);
    std::copy(two.begin(), two.end(), want.begin() + S * 512);
    std::vector<uint8_t> buf(spb * 512);
    FtlRead(0, lb * spb, spb, buf.data());
    const int64_t bad = FirstDifference(buf, want);
    if (bad != -1)
        ctx.Fail("block " + std::to_string(lb) + " sector " + std::to_string(bad) + " reads wrong");
}

// One page of the block written again, and the whole block read back.
void Rewrite(BootContext& ctx)
{
    const uint32_t S = gFtlInfo.secPerPage, at = kLb * gFtlInfo.secPerBlk + kRewrittenPage * S;
    if (FtlWrite(0, at, S, Pattern(at, S, 3).data()) != 0)
        ctx.Fail("the rewrite failed");
    CheckBlock(ctx, true, "after the rewrite");
}

class ExchangeCloseFails : public ::testing::TestWithParam<CloseFailCase> { };

TEST_P(ExchangeCloseFails, KeepsEveryAcknowledgedPage)
{
    const CloseFailCase& c = GetParam();
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t S = f.secPerPage, spb = f.secPerBlk, base = kLb * spb, P = spb / S;
        FtlDelayWriteCacheEn(0);
        FtlWrite(0, base, spb, Pattern(base, spb, 1).data());
        FtlWrite(0, base, kWrittenPages * S, Pattern(base, kWrittenPages * S, 2).data());
        const uint32_t exch = GetRemap(base, 0) / spb;
        const uint32_t failPage = c.failPage == 1000 ? P - 1 : c.failPage;
        const ChipPage page = ChipPageOf(exch * spb + failPage * S);
        const std::string err = ctx.system().faults().fail_program(page.cs, page.block, page.page);
        if (!err.empty())
            return ctx.Fail(err);
        // No block to replace the exchange block with while it closes.
        std::vector<uint16_t> taken;
        for (uint16_t b = QueueOut(); b != 0; b = QueueOut())
            taken.push_back(b);
        if (c.byRefresh) {
            FlashRefreshRec(exch * spb);
            std::vector<uint8_t> one(512);
            FtlRead(0, base, 1, one.data()); // the refresh runs at the end of a read
        } else {
            ExchBlkMatchClose(base);
        }
        for (uint16_t b : taken)
            QueueIn(b);
        ctx.Put("stillOpen", GetRemap(base, 0) / spb == exch);
        CheckBlock(ctx, false, "after the close");
        if (c.rewriteFirst)
            Rewrite(ctx);
        if (c.cleanClose)
            FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("stillOpen"), 1u) << "the copy did not fail";
    BootResult second = Boot(image, [&](BootContext& ctx) {
        CheckBlock(ctx, c.rewriteFirst, "after the restart");
        if (!c.rewriteFirst)
            Rewrite(ctx);
    });
    EXPECT_TRUE(second.ok()) << second.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExchangeCloseFails, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<CloseFailCase>& i) { return std::string(i.param.name); });

// The merge of a page-remapped exchange whose target fails a program with no block to replace
// it: the exchange stays open and the target, which holds the logical block's newest age, is
// recorded bad. A power cut in the last programs of that close (the bad-block table's update, the
// exchange journal's end record) must not leave the target to the next full scan as the logical
// block's newest copy. fromEnd 0: no cut (the dry run counts the close's programs); else the
// cut lands at the close's program that many from its end.
BootResult FailedMerge(const FtlImage& image, uint64_t closePrograms, uint64_t fromEnd)
{
    return Boot(image, [=](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t S = f.secPerPage, spb = f.secPerBlk, base = kLb * spb;
        FtlDelayWriteCacheEn(0);
        FtlWrite(0, base, spb, Pattern(base, spb, 1).data());
        // An earlier merge gives the exchange journal its block.
        const uint32_t other = (kLb + 1) * spb;
        FtlWrite(0, other + S, 4 * S, Pattern(other + S, 4 * S, 1).data());
        ExchBlkMatchClose(other);
        FtlWrite(0, base + S, 4 * S, Pattern(base + S, 4 * S, 2).data()); // page-remapped
        // One free block, the merge's target, and one of its rewritten pages fails.
        std::vector<uint16_t> taken;
        for (uint16_t b = QueueOut(); b != 0; b = QueueOut())
            taken.push_back(b);
        const uint16_t target = taken.back();
        taken.pop_back();
        QueueIn(target);
        const ChipPage page = ChipPageOf(target * spb + 2 * S);
        ctx.system().faults().fail_program(page.cs, page.block, page.page);
        if (fromEnd != 0)
            ctx.system().faults().power_loss_at(
                cx::hw::PowerLossOn::program, closePrograms + 1 - fromEnd);
        const uint64_t before = ctx.Programs();
        ExchBlkMatchClose(base);
        ctx.Put("programs", ctx.Programs() - before);
        ctx.Put("retired", FtlIsBadBlk(target) != 0);
        ctx.SkipEndCheck(); // blocks taken out of the queue
    });
}

TEST(MergeTargetFails, ACutWhileTheTargetIsRecordedBadKeepsTheExchange)
{
    FtlImage dry(kSlc);
    ASSERT_TRUE(dry.ok()) << dry.error();
    BootResult counted = FailedMerge(dry, 0, 0);
    ASSERT_TRUE(counted.ok()) << counted.failure;
    ASSERT_EQ(counted.Value("retired"), 1u) << "the target's failure was not met";
    const uint64_t programs = counted.Value("programs");
    // The last three programs of the close: the table's two copies and the journal's end record.
    for (uint64_t fromEnd = 1; fromEnd <= 3; fromEnd++) {
        FtlImage image(kSlc);
        ASSERT_TRUE(image.ok()) << image.error();
        BootResult cut = FailedMerge(image, programs, fromEnd);
        ASSERT_EQ(cut.exitCode, cx::hw::kPowerLossExitCode) << cut.failure;
        BootResult after = Boot(image, [](BootContext& ctx) { CheckMergedBlock(ctx, kLb); });
        EXPECT_TRUE(after.ok()) << "cut " << fromEnd << " from the end: " << after.failure;
    }
}

// A merge whose target fails a program, where the record that names the target's replacement in
// the exchange journal fails too: the journal block is replaced, and a power cut may land in that
// copy. The next start-up must take the journal block that holds every record (the failed one,
// not the partial copy of the same age), so that the merge is redone from its last record rather
// than the half-merged target being reopened as an exchange of the source.
struct JournalMergeRun {
    uint16_t target = 0;   // the merge's target (known from a run without faults), 0: none
    bool chain = false;    // instead: page 3 of every block the close can take fails (the
                           // target, its replacement, the replacement's replacement ...)
    uint64_t cutAt = 0;    // the close's program the power cut lands in, 0: none
    uint64_t programs = 0; // out: the close's programs
    uint16_t mergedTo = 0; // out: the block the logical block lives in after the close
};

BootResult JournalMerge(const FtlImage& image, JournalMergeRun& run)
{
    const JournalMergeRun in = run;
    BootResult r = Boot(image, [in](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t S = f.secPerPage, spb = f.secPerBlk;
        FtlDelayWriteCacheEn(0);
        // Three earlier merges give the journal a few records to copy.
        for (uint32_t lb = 2; lb <= kLb; lb++) {
            FtlWrite(0, lb * spb, spb, Pattern(lb * spb, spb, 1).data());
            FtlWrite(0, lb * spb + S, 4 * S, Pattern(lb * spb + S, 4 * S, 2).data());
            if (lb != kLb)
                ExchBlkMatchClose(lb * spb);
        }
        const uint16_t journal = f.exchJournalBlk;
        if (in.target != 0 && !in.chain) {
            const ChipPage t = ChipPageOf(in.target * spb + 3 * S);
            ctx.system().faults().fail_program(t.cs, t.block, t.page);
            // The record after the merge's begin record names the target's replacement.
            const ChipPage j = ChipPageOf(journal * spb + f.exchJournalOffset + S);
            ctx.system().faults().fail_program(j.cs, j.block, j.page);
        }
        // Every block the close can take lies above the journal block, so that its replacement
        // is scanned after it.
        std::vector<uint16_t> taken;
        for (uint16_t b = QueueOut(); b != 0; b = QueueOut())
            taken.push_back(b);
        uint32_t queued = 0;
        for (uint16_t b : taken) {
            if (b <= journal || (in.chain && queued == 4))
                continue;
            QueueIn(b);
            queued++;
            if (in.chain) {
                const ChipPage t = ChipPageOf(b * spb + 3 * S);
                ctx.system().faults().fail_program(t.cs, t.block, t.page);
            }
        }
        if (in.cutAt != 0)
            ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program, in.cutAt);
        const uint64_t before = ctx.Programs();
        ExchBlkMatchClose(kLb * spb);
        ctx.Put("programs", ctx.Programs() - before);
        ctx.Put("mergedTo", GetRemapBlk(kLb, 0));
        ctx.SkipEndCheck(); // blocks taken out of the queue
    });
    run.programs = r.Value("programs");
    run.mergedTo = (uint16_t)r.Value("mergedTo");
    return r;
}

// Runs the close without a cut to count its programs, then cut at every one of them; every
// logical block reads as written after each cut.
void CutAtEveryProgramOfTheMerge(JournalMergeRun faulty)
{
    {
        FtlImage image(kSlc);
        ASSERT_TRUE(image.ok()) << image.error();
        BootResult r = JournalMerge(image, faulty);
        ASSERT_TRUE(r.ok()) << r.failure;
        ASSERT_NE(faulty.mergedTo, faulty.target) << "the target did not fail";
    }
    for (uint64_t cut = 1; cut <= faulty.programs; cut++) {
        FtlImage image(kSlc);
        ASSERT_TRUE(image.ok()) << image.error();
        JournalMergeRun run = faulty;
        run.cutAt = cut;
        BootResult r = JournalMerge(image, run);
        ASSERT_EQ(r.exitCode, cx::hw::kPowerLossExitCode) << r.failure;
        BootResult after = Boot(image, [](BootContext& ctx) {
            for (uint32_t lb = 2; lb <= kLb; lb++)
                CheckMergedBlock(ctx, lb);
        });
        EXPECT_TRUE(after.ok()) << "cut at program " << cut << ": " << after.failure;
    }
}

// The target known from a run without faults fails, and so does the journal record naming its
// replacement.
TEST(MergeTargetFails, ACutWhileTheJournalIsReplacedRedoesTheMerge)
{
    JournalMergeRun plain;
    {
        FtlImage image(kSlc);
        ASSERT_TRUE(image.ok()) << image.error();
        BootResult r = JournalMerge(image, plain);
        ASSERT_TRUE(r.ok()) << r.failure;
    }
    JournalMergeRun faulty;
    faulty.target = plain.mergedTo;
    CutAtEveryProgramOfTheMerge(faulty);
}

// The target and each replacement fail in turn: a cut in that chain leaves several copies of one
// age, and the scan's pick among them need not be the target the journal names last.
TEST(MergeTargetFails, ACutInAChainOfReplacedTargetsRedoesTheMerge)
{
    JournalMergeRun faulty;
    faulty.chain = true;
    CutAtEveryProgramOfTheMerge(faulty);
}

// After a full scan the exchange journal has no block until its first record. A merge that would
// take the last free block for its target leaves the journal none: it does not start (the
// exchange stays open), since unjournalled, a power cut in it would leave the half-merged target,
// the logical block's newest copy, to the next scan as an exchange of the source without the
// pages the exchange block held.
TEST(MergeWithoutJournal, ACutWhereTheJournalFindsNoBlockKeepsTheExchange)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t S = f.secPerPage, spb = f.secPerBlk, base = kLb * spb;
        if (f.exchJournalBlk != FTL_BLOCK_NONE16)
            return ctx.Fail("the scenario needs a start-up without an exchange-journal block");
        FtlDelayWriteCacheEn(0);
        FtlWrite(0, base, spb, Pattern(base, spb, 1).data());
        FtlWrite(0, base + S, 4 * S, Pattern(base + S, 4 * S, 2).data()); // page-remapped
        std::vector<uint16_t> taken;
        for (uint16_t b = QueueOut(); b != 0; b = QueueOut())
            taken.push_back(b);
        QueueIn(taken.back());
        ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program, 3);
        ExchBlkMatchClose(base);
        ctx.SkipEndCheck(); // blocks taken out of the queue
    });
    ASSERT_TRUE(first.exitCode == 0 || first.exitCode == cx::hw::kPowerLossExitCode);
    BootResult after = Boot(image, [](BootContext& ctx) { CheckMergedBlock(ctx, kLb); });
    EXPECT_TRUE(after.ok()) << after.failure;
}

} // namespace
} // namespace ftltest
