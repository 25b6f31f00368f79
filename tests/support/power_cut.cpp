// The power-cut scenario harness (see power_cut.h): two children per scenario and a shadow in
// shared memory between them.
#include "power_cut.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "child_run.h"
#include "nand_faults.h"

namespace cxtest {

namespace {

// Exit code of a script that failed itself (ScenarioRun::Fail).
constexpr int kScriptFailed = 2;

enum class RecordKind : uint32_t { begin = 1, ack = 2 };

// An ack record carries no unit of its own; Replay applies it to the begin records since the
// previous ack.
struct Record {
    uint64_t unit;
    uint64_t value;
    RecordKind kind;
    uint32_t reserved;
};

// 262144 records of 24 bytes each, about 6 MiB of shared memory.
constexpr size_t kRecordCapacity = size_t(1) << 18;

// The memory both children and the parent see. Records are written before the count that
// covers them, so a child killed at any instant leaves a consistent prefix.
struct SharedArea {
    // Number of valid records; slots from this index on mean nothing yet.
    std::atomic<uint64_t> count;
    Record records[kRecordCapacity];
};

SharedArea* gArea = nullptr;
// Set only in the script's child, so FailScript, and with it Append, may be called only there.
ChildReport* gReport = nullptr; // the running child's report

[[noreturn]] void FailScript(const std::string& why)
{
    gReport->Fail(why);
    // _exit skips the stdio flush and the exit handlers, so buffered output has to be written out
    // first.
    std::fflush(nullptr);
    ::_exit(kScriptFailed);
}

void Append(RecordKind kind, uint64_t unit, uint64_t value)
{
    // The load and the later store are not one atomic step, so only one thread may append at a
    // time. That is also why a relaxed load is enough here.
    const uint64_t n = gArea->count.load(std::memory_order_relaxed);
    if (n >= kRecordCapacity)
        FailScript("the shadow is full (" + std::to_string(kRecordCapacity) + " records)");
    gArea->records[n] = Record{unit, value, kind, 0};
    // The release store pairs with the acquire load in Replay: whoever sees the new count also
    // sees the record it covers.
    gArea->count.store(n + 1, std::memory_order_release);
}

// The shadow as the records describe it.
Shadow Replay(bool powerCut)
{
    // For example, Begin(5, 1), Ack, Begin(5, 2) and then the cut leave unit 5 with 1 as durable,
    // 2 as later, and acks at 1.
    Shadow shadow;
    shadow.powerCut = powerCut;
    std::vector<uint64_t> begun;
    const uint64_t n = gArea->count.load(std::memory_order_acquire);
    for (uint64_t i = 0; i < n; i++) {
        const Record& r = gArea->records[i];
        if (r.kind == RecordKind::begin) {
            shadow.units[r.unit].sent(r.value);
            begun.push_back(r.unit);
            continue;
        }
        // One ack covers every unit begun since the last one. Units still in the list when the
        // records end keep their newest values unacknowledged.
        for (uint64_t unit : begun)
            shadow.units[unit].newest_made_durable();
        begun.clear();
        shadow.acks++;
    }
    return shadow;
}

::testing::AssertionResult Boot(const Scenario& scenario, Board& board)
{
    if (!board.Reopen())
        return ::testing::AssertionFailure() << "the image did not open: " << board.error();
    // A scenario's own boot replaces Board::Start entirely, so it must start the flash itself.
    if (scenario.boot)
        return scenario.boot(board);
    s32 r = board.Start();
    if (r != 0)
        return ::testing::AssertionFailure() << "FlashInit returned " << r;
    return ::testing::AssertionSuccess();
}

} // namespace

const Shadow::Unit& Shadow::at(uint64_t unit) const
{
    // The lookup must not add the unit to the map, so an unknown unit gets one shared empty state.
    static const Unit none;
    auto found = units.find(unit);
    return found == units.end() ? none : found->second;
}

// Must come before the flash is touched: if the cut lands during the change, the check then knows
// the value may be there.
void ScenarioRun::Begin(uint64_t unit, uint64_t value) { Append(RecordKind::begin, unit, value); }
void ScenarioRun::Ack() { Append(RecordKind::ack, 0, 0); }

void ScenarioRun::Fail(const std::string& why) { FailScript(why); }

Cut NoCut() { return Cut{"nocut", {}}; }

static Cut PowerLossCut(const char* name, cx::hw::PowerLossOn on, uint64_t nth)
{
    // The lambda runs long after this function has returned, so it holds copies of its arguments.
    // The name joins both parts: "program" and 3 give "program3".
    return Cut{name + std::to_string(nth), [on, nth](Board& board) { board.CutPowerAt(on, nth); }};
}
Cut CutAtProgram(uint64_t nth)
{
    return PowerLossCut("program", cx::hw::PowerLossOn::program, nth);
}
Cut CutAtErase(uint64_t nth) { return PowerLossCut("erase", cx::hw::PowerLossOn::erase, nth); }
// Programs and erases share one count: in a script that erases once and then programs twice,
// position 2 is the first program.
Cut CutAtOperation(uint64_t nth)
{
    return PowerLossCut("operation", cx::hw::PowerLossOn::program_or_erase, nth);
}

static Cut BusyCut(const char* name, cx::hw::PowerLossOn on, uint64_t nth)
{
    return Cut{name + std::to_string(nth), [on, nth](Board& board) {
                   cx::hw::PowerCutPlan plan;
                   plan.on = on;
                   plan.nth = nth;
                   // A refused plan shows up as a failed expectation in the script's child, which
                   // RunScenario turns into a failed scenario if the script reaches its end.
                   EXPECT_EQ(board.faults().schedule_power_cut(plan), "");
               }};
}
Cut CutInsideProgram(uint64_t nth)
{
    return BusyCut("inside_program", cx::hw::PowerLossOn::program, nth);
}
Cut CutInsideErase(uint64_t nth)
{
    return BusyCut("inside_erase", cx::hw::PowerLossOn::erase, nth);
}

Cut CutAtDeviceTime(uint64_t ns)
{
    // Now() is read when the cut is armed, after the boot, so the boot's device time does not
    // count: 5000 armed at 1000000 cuts at 1005000.
    return Cut{"time" + std::to_string(ns),
        [ns](Board& board) { EXPECT_EQ(board.faults().power_cut_at_time(board.Now() + ns), ""); }};
}

::testing::AssertionResult RunScenario(const Scenario& scenario)
{
    const std::string what
        = scenario.name + " (" + SpecName(scenario.board) + ", " + scenario.cut.name + "): ";
    Board board;
    if (!board.Format(scenario.board))
        return ::testing::AssertionFailure() << what << board.error();
    // The parent lets go of the image here; each child opens it again in Boot.
    board.Close();

    // Mapped before the children start and shared, so that the records outlive the child that
    // wrote them; a private mapping would keep them in that child.
    void* shared = ::mmap(
        nullptr, sizeof(SharedArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return ::testing::AssertionFailure() << what << "no shared memory: " << strerror(errno);
    gArea = new (shared) SharedArea{};
    // Releases the mapping on every return below and clears gArea, so no pointer to it is left for
    // the next scenario.
    struct Unmap {
        void* at;
        ~Unmap()
        {
            ::munmap(at, sizeof(SharedArea));
            gArea = nullptr;
        }
    } unmap{shared};

    // Child 1: boot, arm the cut, run the script.
    const ChildResult run = RunInChild([&](ChildReport& report) {
        gReport = &report;
        ::testing::AssertionResult booted = Boot(scenario, board);
        if (!booted)
            return report.Fail(std::string("boot before the script: ") + booted.message());
        // Armed only after the boot, so the cut cannot hit the programs and erases of the
        // start-up.
        if (scenario.cut.arm)
            scenario.cut.arm(board);
        ScenarioRun ctx(board);
        scenario.script(ctx);
        // Assertion failures are recorded in the child's own memory, so they must go through the
        // report to reach the parent.
        if (::testing::Test::HasFailure())
            ctx.Fail("an assertion of the script failed (see the output above)");
    });
    // Both endings are accepted: a script that finishes before its cut position is still checked,
    // with powerCut false in the shadow.
    if (!run.cut() && !run.ok())
        return ::testing::AssertionFailure() << what << "the script's child " << run.Describe();

    // Child 2: boot what the cut left and check it against the shadow.
    const Shadow shadow = Replay(run.cut());
    // No cut is armed in this child, and it has to end normally to pass.
    const ChildResult check = RunInChild([&](ChildReport& report) {
        ::testing::AssertionResult booted = Boot(scenario, board);
        if (!booted)
            return report.Fail(std::string("boot after the cut: ") + booted.message());
        ::testing::AssertionResult held = scenario.check(board, shadow);
        if (!held)
            return report.Fail(held.message());
        if (::testing::Test::HasFailure())
            report.Fail("an assertion of the check failed (see the output above)");
    });
    if (!check.ok())
        return ::testing::AssertionFailure()
            << what << (run.cut() ? "after the cut" : "without a cut") << " (" << shadow.acks
            << " acknowledgements), the check's child " << check.Describe();
    return ::testing::AssertionSuccess();
}

std::vector<Scenario> SweepCuts(
    const Scenario& base, Cut (*cut)(uint64_t), const std::vector<uint64_t>& positions)
{
    std::vector<Scenario> rows;
    for (uint64_t n : positions) {
        Scenario s = base;
        // Whatever cut the base scenario carries is replaced, so NoCut() serves as a placeholder
        // there.
        s.cut = cut(n);
        rows.push_back(std::move(s));
    }
    return rows;
}

std::vector<Scenario> SweepCuts(const Scenario& base, Cut (*cut)(uint64_t), uint64_t count)
{
    std::vector<uint64_t> positions;
    // Positions count from 1: a count of 3 gives rows for 1, 2 and 3, a count of 0 gives none.
    for (uint64_t n = 1; n <= count; n++)
        positions.push_back(n);
    return SweepCuts(base, cut, positions);
}

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info)
{
    // gtest needs distinct names within a suite, so rows sharing a scenario name must differ in
    // their cut's name.
    return TestName(info.param.name + "_" + info.param.cut.name);
}

} // namespace cxtest
