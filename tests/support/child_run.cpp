// The child-process runner (child_run.h): fork, a pipe of report lines, the wait.
#include "child_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "nand_faults.h"

namespace cxtest {

namespace {

// Exit code of a child whose check failed.
constexpr int kCheckFailed = 1;

// Writes straight to the descriptor, unbuffered, so a line is in the pipe before the child's next
// step. A short write goes on from where it stopped, an interrupted one is retried, and other
// errors drop the rest of the line.
void WriteLine(int fd, std::string line)
{
    line += "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        left -= size_t(w);
    }
}

} // namespace

void ChildReport::Fail(const std::string& what)
{
    if (!failed_) {
        std::string one = what;
        // Wait splits the report at newlines, so a message of several lines must become one.
        for (char& c : one)
            if (c == '\n')
                c = ' ';
        WriteLine(fd_, "F " + one);
    }
    failed_ = true;
}

// The key must hold no whitespace, because Wait reads the key and the number back as two words.
void ChildReport::Put(const std::string& key, uint64_t value)
{
    WriteLine(fd_, "V " + key + " " + std::to_string(value));
}

int ChildResult::exitCode() const
{
    if (status == -1)
        return -1;
    // SIGKILL is signal 9, so a killed child gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ChildResult::cut() const
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == cx::hw::kPowerLossExitCode;
}

bool ChildResult::killed() const { return status != -1 && WIFSIGNALED(status); }

uint64_t ChildResult::Value(const std::string& key) const
{
    auto it = values.find(key);
    return it == values.end() ? ~0ull : it->second;
}

std::string ChildResult::Describe() const
{
    std::string how;
    if (status == -1)
        how = "no child process could be started";
    else if (WIFSIGNALED(status))
        how = std::string("died of signal ") + strsignal(WTERMSIG(status));
    else
        how = "exited with " + std::to_string(WEXITSTATUS(status));
    return failure.empty() ? how : how + ": " + failure;
}

Child::Child(const ChildBody& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending text
    // and its own flush would print it a second time.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        ChildReport report(fds[1]);
        body(report);
        if (::testing::Test::HasFailure())
            report.Fail("an expectation in the child failed (see the output above)");
        std::fflush(nullptr);
        // No destructors: the module may still be working; the process ends as the power does.
        ::_exit(report.failed() ? kCheckFailed : 0);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return;
    }
    // The parent's write end is closed by now, so reads reach the pipe's end when the child ends.
    fd_ = fds[0];
}

Child::~Child()
{
    // A child nobody waited for is killed and reaped here, so it doesn't outlive its object.
    if (pid_ > 0 && !waited_)
        Kill();
}

// Blocks until something arrives, then appends one chunk, which may stop in the middle of a line.
bool Child::ReadSome()
{
    char buf[4096];
    for (;;) {
        ssize_t got = ::read(fd_, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        text_.append(buf, size_t(got));
        return true;
    }
}

bool Child::WaitFor(const std::string& key)
{
    if (pid_ <= 0 || waited_)
        return false;
    // The trailing space keeps "n" from matching "n2", and the test for a line start keeps failure
    // text from matching.
    const std::string line = "V " + key + " ";
    for (;;) {
        if (text_.rfind(line, 0) == 0 || text_.find("\n" + line) != std::string::npos)
            return true;
        if (!ReadSome())
            return false;
    }
}

ChildResult Child::Wait()
{
    ChildResult result;
    if (pid_ <= 0 || waited_)
        return result;
    // Drains the pipe before waitpid: a child blocked on a full pipe could never exit.
    while (ReadSome()) { }
    ::close(fd_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
    waited_ = true;
    result.status = status;
    std::istringstream lines(text_);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("F ", 0) == 0 && result.failure.empty())
            result.failure = line.substr(2);
        if (line.rfind("V ", 0) == 0) {
            std::istringstream v(line.substr(2));
            std::string key;
            uint64_t value = 0;
            v >> key >> value;
            // Assignment lets the last value of a key win, whereas the first failure is kept
            // above.
            result.values[key] = value;
        }
    }
    return result;
}

ChildResult Child::Kill()
{
    // An unreaped child keeps its pid, so the signal can't reach a different process; if the child
    // had already ended, Wait returns its own exit status.
    if (pid_ > 0 && !waited_)
        ::kill(pid_, SIGKILL);
    return Wait();
}

ChildResult RunInChild(const ChildBody& body) { return Child(body).Wait(); }

} // namespace cxtest
