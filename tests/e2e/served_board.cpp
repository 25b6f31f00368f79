// The end-to-end tests' board and tools (served_board.h).
#include "served_board.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <libnbd.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {

// Gives a test a private folder, runs shell commands with their output captured, and controls a
// `cx41board serve` child process. start() forks the child and polls its socket with libnbd until
// a handshake succeeds; stop() signals the child and reaps it. Both share pid_: a value above 0
// means there is a child still to be reaped, and the destructor relies on that to kill a server
// the test left running.
Workdir::Workdir()
{
    // Short, so that a Unix socket inside fits the 107 bytes a socket path may have.
    static int made = 0;
    dir_ = (std::filesystem::temp_directory_path()
        / ("cx41e2e-" + std::to_string(getpid()) + "-" + std::to_string(++made)))
               .string();
    // A folder left by an earlier process with the same pid would otherwise bring its files into
    // this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
}

Workdir::~Workdir()
{
    if (::testing::Test::HasFailure()) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "kept %s for inspection (%s.%s)\n", dir_.c_str(),
            test->test_suite_name(), test->name());
        return;
    }
    // With an error code passed in, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

ToolResult run_tool(const std::string& command)
{
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return {127, "cannot run: " + command};
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), out};
}

ToolResult run_board(const std::string& args)
{
    return run_tool(std::string(CX41BOARD_PATH) + " " + args);
}

ServedBoard::ServedBoard(std::string image, std::string socket, std::vector<std::string> extra)
    : image_(std::move(image)), socket_(std::move(socket)), log_(socket_ + ".log"),
      extra_(std::move(extra))
{ }

ServedBoard::~ServedBoard()
{
    if (pid_ > 0)
        stop(SIGKILL);
}

std::string ServedBoard::log() const
{
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ServedBoard::start()
{
    pid_ = ::fork();
    if (pid_ == 0) {
        // Appending keeps the output of earlier starts on the same socket path, so log() returns
        // all of it.
        int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
#ifdef CX_E2E_PRELOAD
        // nbdkit itself is no sanitizer build: it must not report its own leaks at exit.
        ::setenv("LD_PRELOAD", CX_E2E_PRELOAD, 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
        std::vector<const char*> argv
            = {CX41BOARD_PATH, "serve", image_.c_str(), "--socket", socket_.c_str()};
        for (const std::string& arg : extra_)
            argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        ::execv(CX41BOARD_PATH, const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    // The export is up once a client completes the handshake; a server that ended is not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG makes waitpid return 0 while the child runs. When it returns the pid, the child
        // is already reaped, so pid_ is cleared to keep stop() from signalling a number the system
        // may reuse.
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        // Each attempt takes a new handle, because libnbd does not let a handle reconnect after a
        // failed connection.
        struct nbd_handle* nbd = nbd_create();
        bool up = nbd != nullptr && nbd_connect_uri(nbd, uri().c_str()) == 0;
        if (nbd != nullptr) {
            if (up)
                nbd_shutdown(nbd, 0);
            nbd_close(nbd);
        }
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After a timeout pid_ stays set, so the destructor still ends the child.
    return false;
}

int ServedBoard::stop(int signal)
{
    // kill() with 0 or a negative pid would signal a whole group of processes.
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A server ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace e2e
