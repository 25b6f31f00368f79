// Runs the built paramgen as a user would: in a directory of its own, with arguments, and
// with its standard output captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace paramgen_test {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int status = -1; // exit status as the shell sees it (0..255), -1 if it did not exit
    std::string out; // everything written to standard output
};

// Runs paramgen in directory cwd with the given arguments (after argv[0]) and umask 022.
RunResult RunParamgen(const std::string& cwd, const std::vector<std::string>& args);

// Path of the program under test, as passed in argv[0] by RunParamgen.
const char* ParamgenPath();

void WriteFile(const std::string& path, const std::string& content);
std::optional<std::string> ReadFile(const std::string& path);
// Names of the entries of a directory, sorted.
std::vector<std::string> ListDir(const std::string& path);

// The eight output files in the order they are written.
const std::vector<std::string>& OutputNames();

// The input of the worked example: a RAM block and a partition table with a hidden partition
// that reaches to the end of the device.
std::string WorkedExampleInput();

// Replaces every "\n" in text with "\r\n".
std::string WithCrLf(const std::string& text);

} // namespace paramgen_test
