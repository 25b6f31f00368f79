// Running cx41board as a user does, for the board's command tests: one command line, its exit
// code and its output (standard output and error apart and together), in a folder of its own.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace boardtest {

struct CommandResult {
    int status;         // exit code, or 128 + signal
    std::string output; // standard output, then standard error
    std::string out, err;
};

inline std::string file_bytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The image and the files beside it, to compare before and after a command.
struct BoardFiles {
    std::string image, settings, ledger;
    explicit BoardFiles(const std::string& path)
        : image(file_bytes(path)), settings(file_bytes(path + ".board")),
          ledger(file_bytes(path + ".stats"))
    { }
    bool operator==(const BoardFiles&) const = default;
};

// Runs a command line through the shell (it may redirect).
inline CommandResult run_command(const std::string& command)
{
    const std::string err_file
        = std::filesystem::temp_directory_path() / ("cx41board-stderr-" + std::to_string(getpid()));
    std::string cmd = command + " 2>" + err_file;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    int st = pclose(p);
    std::string err = file_bytes(err_file);
    std::filesystem::remove(err_file);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), out + err, out, err};
}

// Runs `cx41board ARGS` through the shell (ARGS may redirect).
inline CommandResult run(const std::string& args)
{
    return run_command(std::string(CX41BOARD_PATH) + " " + args);
}

class BoardCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path()
            / ("cx41board-test-" + std::to_string(getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

} // namespace boardtest
