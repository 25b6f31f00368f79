// Power cuts under raw page operations: after a cut at any program or erase of a script, every
// page whose program or erase was acknowledged (its status check passed) reads back as it was
// acknowledged, and no other page of the data area changed. The page in flight at the cut may
// read anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "board.h"
#include "nand/nand_api.h"
#include "power_cut.h"

using namespace cxtest;

namespace {

constexpr u32 kBlocks = 2;        // blocks the script erases and writes
constexpr u32 kPagesPerBlock = 5; // pages it programs in each

// First PSN of the script's block b: blocks the loader leaves to the FTL's pool.
u32 ScriptBlock(Board& board, u32 b) { return board.PoolBlockPsn(b); }

// Erases kBlocks data blocks, then programs kPagesPerBlock pages into each, a salt per page.
// Each change is acknowledged once the layer reports it done: an erase by its result, a program
// by the status check of the wait after it.
void EraseAndProgram(ScenarioRun& run)
{
    Board& board = run.board();
    const u32 spp = board.PageSec(), blockSec = board.BlockSec();
    for (u32 b = 0; b < kBlocks; b++) {
        const u32 block = ScriptBlock(board, b);
        for (u32 page = 0; page < blockSec; page += spp)
            run.Begin(block + page, 0);
        if (FlashBlockErase(block, nullptr) != 0)
            run.Fail("erase of " + Hex(block) + " failed");
        run.Ack();
    }
    u64 salt = 1;
    for (u32 b = 0; b < kBlocks; b++) {
        for (u32 p = 0; p < kPagesPerBlock; p++, salt++) {
            const u32 psn = ScriptBlock(board, b) + p * spp;
            const std::vector<u8> data = Pattern(psn, spp, u32(salt));
            const std::vector<u8> spare = SparePattern(psn, spp, u32(salt));
            run.Begin(psn, salt);
            if (FlashProgEnhanced(psn, data.data(), spare.data(), 0) != 0
                || FlashWaitBusy(psn, nullptr) != 0)
                run.Fail("program of " + Hex(psn) + " failed");
            run.Ack();
        }
    }
}

// The same script, but it claims each program before issuing it: a cut program then breaks an
// acknowledged page, which the check must catch.
void AcknowledgeBeforeProgram(ScenarioRun& run)
{
    Board& board = run.board();
    const u32 spp = board.PageSec();
    const u32 block = ScriptBlock(board, 0);
    for (u32 page = 0; page < board.BlockSec(); page += spp)
        run.Begin(block + page, 0);
    if (FlashBlockErase(block, nullptr) != 0)
        run.Fail("erase failed");
    run.Ack();
    for (u32 p = 0; p < kPagesPerBlock; p++) {
        const u32 psn = block + p * spp;
        const std::vector<u8> data = Pattern(psn, spp, p + 1);
        run.Begin(psn, p + 1);
        run.Ack();
        FlashProgEnhanced(psn, data.data(), nullptr, 0);
        FlashWaitBusy(psn, nullptr);
    }
}

// FTL blocks the loader wrote for the FTL (tables, journal, info block) or found bad.
std::set<u32> LoaderBlocks(const Board& board)
{
    const auto& layout = board.report().layout;
    std::set<u32> blocks{layout.bbtBlkA, layout.bbtBlkB, layout.journalBlk, layout.infoBlk};
    blocks.insert(layout.badBlocks.begin(), layout.badBlocks.end());
    return blocks;
}

// Every page of the data area: acknowledged pages as acknowledged, pages never named erased
// (the loader's own blocks aside, unless the script used them), pages in flight unchecked.
::testing::AssertionResult PagesHold(Board& board, const Shadow& shadow)
{
    const u32 spp = board.PageSec(), blockSec = board.BlockSec();
    const std::set<u32> loaderBlocks = LoaderBlocks(board);
    const u32 blocks = gFlashInfo.totalSec / blockSec;
    for (u32 b = gFlashInfo.sysInfo.rsvdBlkNum; b < blocks; b++) {
        if (loaderBlocks.count(b) && !shadow.units.count(u64(b) * blockSec))
            continue;
        for (u32 page = 0; page < blockSec; page += spp) {
            const u32 psn = b * blockSec + page;
            const Shadow::Unit& unit = shadow.at(psn);
            if (!unit.later().empty())
                continue;
            ::testing::AssertionResult held = unit.durable().value_or(0) == 0
                ? board.ExpectErased(psn, spp)
                : board.ExpectPages(psn, 1, u32(*unit.durable()));
            if (!held)
                return held << " (" << (unit.durable() ? "acknowledged" : "never written") << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// A 2 KiB-page chip programs a logical page at once: a cut at every program and erase, inside
// the busy time of some, and at device times (its erase takes 1.5 ms, a program 0.2 ms). A
// 512-byte-page chip programs it one physical page at a time (eight programs): cuts inside the
// first page, at its last program, inside a later page, at the script's last program and beyond.
const BoardSpec kLargePages{"samsung-k9f1g08-f1-small", 4};
const BoardSpec kSmallPages{"samsung-k9f1208-512-small", 4};

std::vector<Scenario> Scenarios()
{
    const Scenario large{"large_pages", kLargePages, EraseAndProgram, NoCut(), PagesHold};
    const Scenario small{"small_pages", kSmallPages, EraseAndProgram, NoCut(), PagesHold};
    std::vector<Scenario> rows{large};
    for (const auto& sweep : {SweepCuts(large, CutAtProgram, kBlocks * kPagesPerBlock + 1),
             SweepCuts(large, CutAtErase, kBlocks),
             SweepCuts(large, CutInsideProgram, {1, 4, kBlocks * kPagesPerBlock}),
             SweepCuts(large, CutInsideErase, kBlocks),
             // Device times inside the first erase, among the programs, and near the end.
             SweepCuts(large, CutAtDeviceTime, {700000, 3100000, 3900000, 4600000}),
             SweepCuts(small, CutAtProgram, {3, 8, 9, 45, 8 * kBlocks * kPagesPerBlock}),
             SweepCuts(small, CutAtErase, kBlocks)})
        rows.insert(rows.end(), sweep.begin(), sweep.end());
    return rows;
}

class RawPagePowerCut : public ::testing::TestWithParam<Scenario> { };

TEST_P(RawPagePowerCut, AcknowledgedPagesSurviveAndNothingElseChanges)
{
    EXPECT_TRUE(RunScenario(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cuts, RawPagePowerCut, ::testing::ValuesIn(Scenarios()), ScenarioName);

// The check is strong enough to fail: a script that acknowledges a program before it is done
// loses an acknowledged page at the cut.
TEST(RawPagePowerCutHarness, CatchesAPageAcknowledgedBeforeItsProgram)
{
    const Scenario early{
        "acknowledged_early", kSmallPages, AcknowledgeBeforeProgram, CutAtProgram(3), PagesHold};
    ::testing::AssertionResult result = RunScenario(early);
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("after the cut"), std::string::npos)
        << result.message();
}

} // namespace
