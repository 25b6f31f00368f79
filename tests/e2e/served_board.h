// The end-to-end tests' board: `cx41board serve` running as a child, reached over its Unix
// socket, stopped the way a user stops it (SIGINT, SIGTERM) or by a power cut (SIGKILL); and the
// shell tools the tests drive against it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

// A fresh folder for one test, removed afterwards unless the test failed.
class Workdir {
public:
    Workdir();
    ~Workdir();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

struct ToolResult {
    int status;         // exit code, or 128 + signal
    std::string output; // stdout and stderr together
};

// Runs a shell command line.
ToolResult run_tool(const std::string& command);
// Runs cx41board with `args`.
ToolResult run_board(const std::string& args);

class ServedBoard {
public:
    // `extra`: more options of `serve` (e.g. "--pace", "1").
    ServedBoard(std::string image, std::string socket, std::vector<std::string> extra = {});
    ~ServedBoard(); // kills a server still running

    // Starts serving and waits until the export answers (false, with the server's output in
    // `log()`, when it does not).
    bool start();
    // Sends `signal` and waits for the server to end; returns its exit code (128 + signal when
    // a signal ended it).
    int stop(int signal);
    std::string uri() const { return "nbd+unix:///?socket=" + socket_; }
    std::string log() const;
    pid_t pid() const { return pid_; }

private:
    std::string image_, socket_, log_;
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
};

} // namespace e2e
