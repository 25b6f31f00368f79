/*
 * Starts the built paramgen as a child process and gives the tests temporary directories,
 * whole-file reads and writes and sample input. A test makes a TempDir, writes an input file into
 * it, hands its path to RunParamgen as the working directory and then reads back what the program
 * left there. Failure to make a directory, pipe, process or file throws, while a file that cannot
 * be opened reads as an empty optional, so a test can report it as a failed expectation.
 */
#include "paramgen_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace paramgen_test {

TempDir::TempDir()
{
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and holds the real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "paramgen-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

const char* ParamgenPath() { return PARAMGEN_PATH; }

RunResult RunParamgen(const std::string& cwd, const std::vector<std::string>& args)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_text = {ParamgenPath()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text)
        argv.push_back(arg.data());
    // execv finds the end of the arguments by this null. The pointers refer to argv_text, which
    // must not change or go away before the exec.
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        umask(022);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent has to drop its write end, or the read below would never see end of file.
    close(pipe_fds[1]);
    RunResult result;
    char buffer[4096];
    // Draining the pipe before waitpid matters: a child blocked on a full pipe could not exit.
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.out.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    // A child ended by a signal keeps status -1; 127 can mean that chdir or execv failed.
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    return result;
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

std::optional<std::string> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> ListDir(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string>& OutputNames()
{
    static const std::vector<std::string> kNames = {"parameter-ram", "parameter-simp",
        "parameter-nfs", "parameter", "run-nfs", "run-simp", "run-ram", "run"};
    return kNames;
}

std::string WorkedExampleInput()
{
    return "BEGIN RAM\n"
           "size=512\n"
           "base_addr=0x60000000\n"
           "END\n"
           "BEGIN PARTITIONS\n"
           "mtd_id=nand\n"
           "parameter 0x00000000:0x00002000\n"
           "kernel 0x00002000:0x00004000:f\n"
           "boot 0x00006000:0x00002000:f\n"
           "system 0x00008000:0xFFFFFFFF:h\n"
           "END\n";
}

std::string WithCrLf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace paramgen_test
