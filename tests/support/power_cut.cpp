// The power-cut scenario harness (see power_cut.h): two children per scenario and a shadow in
// shared memory between them.
#include "power_cut.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "nand_faults.h"

namespace cxtest {

namespace {

// Exit codes of the children besides the model's power cut.
constexpr int kChildDone = 0;
// The parent accepts only kChildDone and, from the script's child, the model's power-loss code.
// These other codes show up as the number in the failure text.
constexpr int kCheckFailed = 1;
constexpr int kScriptFailed = 2;
constexpr int kBootFailed = 3;

enum class RecordKind : uint32_t { begin = 1, ack = 2 };

// One step of the script, 24 bytes long. An ack carries no unit of its own (both numbers are 0),
// since it covers everything begun before it.
struct Record {
    uint64_t unit;
    uint64_t value;
    RecordKind kind;
    uint32_t reserved;
};

// 262144 records of 24 bytes, so the record array takes 6 MiB of the mapping.
constexpr size_t kRecordCapacity = size_t(1) << 18;
constexpr size_t kMessageBytes = 16384;

// The memory both children and the parent see. Records are written before the count that
// covers them, so a child killed at any instant leaves a consistent prefix.
struct SharedArea {
    std::atomic<uint64_t> count;
    char message[kMessageBytes];
    Record records[kRecordCapacity];
};

// Set by RunScenario before it forks, so both children inherit the same mapping at the same
// address. It is null outside a run, so Begin, Ack and Fail work only within one.
SharedArea* gArea = nullptr;

void SetMessage(const std::string& text)
{
    // Text beyond 16383 characters is cut off and the terminator kept. The "%s" keeps percent
    // signs in the message from being read as a format.
    std::snprintf(gArea->message, kMessageBytes, "%s", text.c_str());
}

void Append(RecordKind kind, uint64_t unit, uint64_t value)
{
    // Only the script's child appends, so a relaxed load of its own count is enough. The release
    // store at the end pairs with the acquire load in Replay.
    const uint64_t n = gArea->count.load(std::memory_order_relaxed);
    // A full area ends the run as a script failure; dropping records would hand the check a false
    // shadow. _exit does not flush stdio, hence the explicit flush here and before the other _exit
    // calls.
    if (n >= kRecordCapacity) {
        SetMessage("the shadow is full (" + std::to_string(kRecordCapacity) + " records)");
        std::fflush(nullptr);
        ::_exit(kScriptFailed);
    }
    gArea->records[n] = Record{unit, value, kind, 0};
    gArea->count.store(n + 1, std::memory_order_release);
}

// The shadow as the records describe it.
Shadow Replay(bool powerCut)
{
    Shadow shadow;
    shadow.powerCut = powerCut;
    std::vector<uint64_t> begun;
    const uint64_t n = gArea->count.load(std::memory_order_acquire);
    for (uint64_t i = 0; i < n; i++) {
        const Record& r = gArea->records[i];
        if (r.kind == RecordKind::begin) {
            shadow.units[r.unit].inFlight.push_back(r.value);
            begun.push_back(r.unit);
            continue;
        }
        // An ack settles each unit begun since the previous one, keeping its newest value.
        // Begin(5, 10), Begin(5, 11), Ack, Begin(5, 12) leaves unit 5 with acked 11 and inFlight
        // {12}. A unit begun twice is listed twice; the second visit finds inFlight empty and
        // changes nothing.
        for (uint64_t unit : begun) {
            Shadow::Unit& u = shadow.units[unit];
            if (!u.inFlight.empty()) {
                u.acked = u.inFlight.back();
                u.inFlight.clear();
            }
        }
        begun.clear();
        shadow.acks++;
    }
    return shadow;
}

::testing::AssertionResult Boot(const Scenario& scenario, Board& board)
{
    if (!board.Reopen())
        return ::testing::AssertionFailure() << "the image did not open: " << board.error();
    // A scenario's own boot replaces Start completely, so it has to bring the flash up itself.
    if (scenario.boot)
        return scenario.boot(board);
    s32 r = board.Start();
    if (r != 0)
        return ::testing::AssertionFailure() << "FlashInit returned " << r;
    return ::testing::AssertionSuccess();
}

// Runs `body` in a child process and returns its wait status.
template <class Body>
int InChild(Body body)
{
    // Output still buffered at the fork would be printed by both processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        ::_exit(kChildDone);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait; only then is it repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

std::string Describe(int status)
{
    // Must come first: -1 is InChild's mark for a failed fork, not a real wait status.
    if (status == -1)
        return "fork failed";
    if (WIFSIGNALED(status))
        return std::string("died of signal ") + strsignal(WTERMSIG(status));
    return "exited with " + std::to_string(WEXITSTATUS(status));
}

} // namespace

const Shadow::Unit& Shadow::at(uint64_t unit) const
{
    // Unknown units share this one empty object, so a lookup on the const shadow adds nothing to
    // the map.
    static const Unit none;
    auto found = units.find(unit);
    return found == units.end() ? none : found->second;
}

void ScenarioRun::Begin(uint64_t unit, uint64_t value) { Append(RecordKind::begin, unit, value); }
void ScenarioRun::Ack() { Append(RecordKind::ack, 0, 0); }

void ScenarioRun::Fail(const std::string& why)
{
    SetMessage(why);
    std::fflush(nullptr);
    ::_exit(kScriptFailed);
}

Cut NoCut() { return Cut{"nocut", {}}; }

// Builds the name from the position ("program" and 3 give "program3") and captures the plan by
// value. Nothing touches a board until child 1 calls `arm`.
static Cut PowerLossCut(const char* name, cx::hw::PowerLossOn on, uint64_t nth)
{
    return Cut{name + std::to_string(nth), [on, nth](Board& board) { board.CutPowerAt(on, nth); }};
}
Cut CutAtProgram(uint64_t nth)
{
    return PowerLossCut("program", cx::hw::PowerLossOn::program, nth);
}
Cut CutAtErase(uint64_t nth) { return PowerLossCut("erase", cx::hw::PowerLossOn::erase, nth); }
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
                   // A refused plan does not stop the script here; the HasFailure test after the
                   // script turns it into a failed scenario.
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
    // Now() is read when the cut is armed, after the boot, so the time the boot took does not
    // count towards `ns`.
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
    // The parent lets go of the image before forking; each child opens it for itself in Boot.
    board.Close();

    // MAP_SHARED is what lets the parent read what a child wrote; ordinary memory is copied at the
    // fork.
    void* shared = ::mmap(
        nullptr, sizeof(SharedArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return ::testing::AssertionFailure() << what << "no shared memory: " << strerror(errno);
    gArea = new (shared) SharedArea{};
    struct Unmap {
        void* at;
        // Runs on every return below, after the returned result has been built, so failure texts
        // can still read gArea->message.
        ~Unmap()
        {
            ::munmap(at, sizeof(SharedArea));
            gArea = nullptr;
        }
    } unmap{shared};

    // Child 1: boot, arm the cut, run the script.
    const int run = InChild([&] {
        ::testing::AssertionResult booted = Boot(scenario, board);
        if (!booted) {
            SetMessage(std::string("boot before the script: ") + booted.message());
            std::fflush(nullptr);
            ::_exit(kBootFailed);
        }
        // Armed only after the boot, so that the boot's own programs and erases are not the ones
        // cut.
        if (scenario.cut.arm)
            scenario.cut.arm(board);
        ScenarioRun ctx(board);
        scenario.script(ctx);
        // Gtest records failures in the child's own memory, which the parent never sees, so they
        // have to become an exit code.
        if (::testing::Test::HasFailure())
            ctx.Fail("an assertion of the script failed (see the output above)");
    });
    // Two endings are good: the cut landed, or the script finished first. In the second case the
    // check still runs, with powerCut false.
    const bool cut = WIFEXITED(run) && WEXITSTATUS(run) == cx::hw::kPowerLossExitCode;
    if (!cut && !(WIFEXITED(run) && WEXITSTATUS(run) == kChildDone))
        return ::testing::AssertionFailure()
            << what << "the script's child " << Describe(run) << ": " << gArea->message;

    // Child 2: boot what the cut left and check it against the shadow.
    const Shadow shadow = Replay(cut);
    // Clears the first child's text so that it cannot appear in a failure of the second.
    gArea->message[0] = '\0';
    const int check = InChild([&] {
        ::testing::AssertionResult booted = Boot(scenario, board);
        if (!booted) {
            SetMessage(std::string("boot after the cut: ") + booted.message());
            std::fflush(nullptr);
            ::_exit(kBootFailed);
        }
        ::testing::AssertionResult held = scenario.check(board, shadow);
        if (!held) {
            SetMessage(held.message());
            std::fflush(nullptr);
            ::_exit(kCheckFailed);
        }
        // A check can return success although an EXPECT inside it, or in a board helper, failed.
        if (::testing::Test::HasFailure()) {
            SetMessage("an assertion of the check failed (see the output above)");
            std::fflush(nullptr);
            ::_exit(kCheckFailed);
        }
    });
    if (!(WIFEXITED(check) && WEXITSTATUS(check) == kChildDone))
        return ::testing::AssertionFailure()
            << what << (cut ? "after the cut" : "without a cut") << " (" << shadow.acks
            << " acknowledgements), the check's child " << Describe(check) << ": "
            << gArea->message;
    return ::testing::AssertionSuccess();
}

std::vector<Scenario> SweepCuts(
    const Scenario& base, Cut (*cut)(uint64_t), const std::vector<uint64_t>& positions)
{
    std::vector<Scenario> rows;
    for (uint64_t n : positions) {
        Scenario s = base;
        s.cut = cut(n);
        rows.push_back(std::move(s));
    }
    return rows;
}

// Positions start at 1, as the cuts count them: a count of 6 gives rows 1 to 6, and 0 gives none.
std::vector<Scenario> SweepCuts(const Scenario& base, Cut (*cut)(uint64_t), uint64_t count)
{
    std::vector<uint64_t> positions;
    for (uint64_t n = 1; n <= count; n++)
        positions.push_back(n);
    return SweepCuts(base, cut, positions);
}

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info)
{
    return TestName(info.param.name + "_" + info.param.cut.name);
}

} // namespace cxtest
