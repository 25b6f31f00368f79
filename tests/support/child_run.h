// One boot in a child process: the runner every test that boots the module in a child uses.
//
// A boot starts the module with zeroed statics, so a test that boots more than once (before and
// after a power cut, or a clean restart) runs each boot in a child of its own; the flash and
// eMMC files persist between them. The child tells the parent what it saw through a pipe, one
// line per fact, written at once so that a child the power cut ends mid-way still reports
// everything before it: named numbers (Put) and the first failed check (Fail). A failed gtest
// expectation in the child counts as a failed check too (its text is in the test output).
//
// A child ends in one of three ways, and the result says which:
//   - its body returned: exit code 0 (the process leaves without destructors, so the flash stays
//     exactly as the last operation left it: returning without a clean shutdown is a power loss
//     after the last operation);
//   - the model's power cut ended it at an injected operation: cx::hw::kPowerLossExitCode (cut());
//   - the parent killed it (Kill, an abrupt cut at whatever instant): killed().
//
//     cxtest::ChildResult r = cxtest::RunInChild([&](cxtest::ChildReport& report) {
//         ... boot, work ...
//         report.Put("programs", n);
//         if (bad) report.Fail("sector 7 holds old data");
//     });
//     EXPECT_TRUE(r.ok()) << r.Describe();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace cxtest {

// The child's side of the pipe.
class ChildReport {
public:
    explicit ChildReport(int fd) : fd_(fd) { }
    // Records a failed check (the first one is reported) and keeps going.
    void Fail(const std::string& what);
    bool failed() const { return failed_; }
    // Reports a named number to the parent (a later Put of the same name replaces it).
    void Put(const std::string& key, uint64_t value);

private:
    int fd_;
    bool failed_ = false;
};

// What the parent learned of one child.
struct ChildResult {
    int status = -1;     // the wait status; -1 when no child could be started
    std::string failure; // the first failed check the child reported; empty when none
    std::map<std::string, uint64_t> values;

    // Exit code, or 128 + the signal that ended the child, or -1 when none was started.
    int exitCode() const;
    // The model's power cut ended the child.
    bool cut() const;
    // A signal ended the child (Kill).
    bool killed() const;
    // The body ran to its end and reported no failure.
    bool ok() const { return exitCode() == 0 && failure.empty(); }
    // A named number the child put, or ~0 when it put none of that name.
    uint64_t Value(const std::string& key) const;
    // "exited with 3: <failure>", "died of signal Killed", ...
    std::string Describe() const;
};

using ChildBody = std::function<void(ChildReport&)>;

// A child process running one body.
class Child {
public:
    // Forks; the child runs body and leaves with _exit (0 unless a check failed: then 1).
    explicit Child(const ChildBody& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until the child has put `key` (true), or has ended without it (false); the child
    // goes on running.
    bool WaitFor(const std::string& key);
    // Waits for the child's end and collects its report.
    ChildResult Wait();
    // Cuts the power at this instant (SIGKILL), then Wait.
    ChildResult Kill();

private:
    pid_t pid_ = -1;
    // Reads what the child wrote so far into text_; false at the pipe's end.
    bool ReadSome();

    int fd_ = -1;      // the parent's end of the pipe
    std::string text_; // the report lines read so far
    bool waited_ = false;
};

// Runs body in a child and waits for it.
ChildResult RunInChild(const ChildBody& body);

} // namespace cxtest
