// Power-cut scenarios: a script of operations cut by a power loss, a new boot, one strong check.
//
// Every data path answers to one contract: after any power cut, nothing acknowledged before the
// cut is lost or corrupted. A scenario puts that to the test in the way small flash simulators do:
//
//   1. The parent formats the board (the image cache's copy) and never boots it itself.
//   2. Child 1 boots the flash (one boot per process, as on the board), arms the cut, and runs the
//      script. The script tells the harness what it does: Begin(unit, value) before it changes a
//      unit, Ack() once the layer under test has acknowledged the change (a program whose status
//      check passed, a write that returned success, a sync). The cut ends the process abruptly in
//      the middle of an operation, leaving the flash as the model's power loss leaves it.
//   3. Child 2 boots the flash as it was left and runs the check against the shadow: per unit the
//      last acknowledged value (durable) and the values begun after it that were never
//      acknowledged (later), the old-or-new rule of torture/durability.h.
//
// The shadow travels between the processes through shared memory; the script's and the check's
// messages come back the same way, and the parent turns them into the test's result.
//
// Units and values are the scenario's own: a unit can be a PSN, an LBA or a file; a value is a
// 64-bit token the check expands into the contents it expects (a pattern's salt, 0 for erased).
// The check decides what an unacknowledged change may leave: for raw NAND pages anything (a cut
// page may read erased, torn or uncorrectable); for an FTL the old or the new contents.
//
// Using it (one scenario per row; SweepCuts makes one row per cut position):
//
//     void WritePages(cxtest::ScenarioRun& run) { ... run.Begin(psn, salt); program; run.Ack(); }
//     ::testing::AssertionResult PagesHold(cxtest::Board& board, const cxtest::Shadow& shadow);
//
//     class PowerCut : public ::testing::TestWithParam<cxtest::Scenario> { };
//     TEST_P(PowerCut, AcknowledgedPagesSurvive) { EXPECT_TRUE(cxtest::RunScenario(GetParam())); }
//     INSTANTIATE_TEST_SUITE_P(Programs, PowerCut,
//         ::testing::ValuesIn(cxtest::SweepCuts({"pages", {"samsung-k9f1g08-f1-small", 4},
//             WritePages, cxtest::NoCut(), PagesHold}, cxtest::CutAtProgram, 6)),
//         cxtest::ScenarioName);
//
// The boot of both children is Board::Start (FlashInit) unless the scenario gives its own (the
// FTL's start-up calls FlashInit itself: Board::PowerOn, then FtlInit). Gtest assertions made in
// a child (the board helpers make some) fail the scenario too; their text is in the test output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "torture/durability.h"

namespace cxtest {

// Where the power is cut, armed on the started board just before the script runs.
struct Cut {
    std::string name;                // for test names, e.g. "program3"
    std::function<void(Board&)> arm; // empty: no cut, the script runs to its end
};
Cut NoCut();
// The nth (1 = first) program, erase, or program or erase of the script cuts the power at its
// confirm (the page left half programmed, the block half erased).
Cut CutAtProgram(uint64_t nth);
Cut CutAtErase(uint64_t nth);
Cut CutAtOperation(uint64_t nth);
// The cut lands inside the busy time of the nth program or erase, at a point drawn from the
// board's fault seed: the page or block is left as a real chip leaves it at that stage (not
// started, early, middle, late; a late cut may leave a page that reads clean and decays later),
// and every other operation in flight is cut too.
Cut CutInsideProgram(uint64_t nth);
Cut CutInsideErase(uint64_t nth);
// The cut lands `ns` nanoseconds of device time after the script starts, in whatever is in flight.
Cut CutAtDeviceTime(uint64_t ns);

// What the script said it did, as the check sees it: per unit the durability contract
// (torture/durability.h), durable = the last acknowledged value (none: never acknowledged),
// later = the values begun after it and never acknowledged.
struct Shadow {
    using Unit = cxboard::torture::UnitDurability<uint64_t>;
    std::map<uint64_t, Unit> units;
    bool powerCut = false; // the cut landed (otherwise the script ran to its end)
    uint64_t acks = 0;     // acknowledgements reached before the cut

    // The unit's state; a unit the script never named has neither value.
    const Unit& at(uint64_t unit) const;
};

// The script's side of the harness (child 1).
class ScenarioRun {
public:
    explicit ScenarioRun(Board& board) : board_(board) { }
    Board& board() { return board_; }
    // The script is about to change `unit` to `value`.
    void Begin(uint64_t unit, uint64_t value);
    // Every change begun since the last Ack is acknowledged.
    void Ack();
    // A failure of the script itself (not the cut): ends the run, the scenario fails with `why`.
    [[noreturn]] void Fail(const std::string& why);

private:
    Board& board_;
};

using ScenarioScript = std::function<void(ScenarioRun&)>;
using ScenarioCheck = std::function<::testing::AssertionResult(Board&, const Shadow&)>;
using ScenarioBoot = std::function<::testing::AssertionResult(Board&)>;

struct Scenario {
    std::string name;
    BoardSpec board;
    ScenarioScript script;
    Cut cut;
    ScenarioCheck check;
    ScenarioBoot boot = {}; // empty: Board::Start, which must return 0
};

// Runs one scenario (steps 1 to 3 above). Fails when a child could not boot, the script failed,
// a child crashed, or the check failed; the message says which and why.
::testing::AssertionResult RunScenario(const Scenario& scenario);

// The same scenario with each cut of `cut`(1) .. `cut`(count): one row per cut position.
std::vector<Scenario> SweepCuts(const Scenario& base, Cut (*cut)(uint64_t), uint64_t count);
// The same scenario with the cut `cut`(n) for each n of `positions`.
std::vector<Scenario> SweepCuts(
    const Scenario& base, Cut (*cut)(uint64_t), const std::vector<uint64_t>& positions);

// Test names: "<name>_<cut>".
std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info);
inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name << "/" << s.cut.name; }

} // namespace cxtest
