// paramgen: writes the boot loader's parameter files and the download tool's scripts for a
// board from its hardware-definition file.
//
//   paramgen [HWDEF file [target directory]]
//
// Defaults: input "HWDEF" in the current directory, target directory "corvdev". The whole input
// is read and checked, and all outputs are built in memory, before the first file is written:
// an input that is refused leaves the files of the target directory as they were (the
// directory itself is created first, before the input is opened). Once the input has been read
// the exit status is 0, whatever happened to the output files; see exit_status.h.
//
// The file names are held in std::string, so they have no limit of their own; a name too long
// for the system fails to open and is reported like any file that cannot be opened.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "exit_status.h"
#include "file_writer.h"
#include "hwdef.h"
#include "hwdef_reader.h"
#include "input_error.h"
#include "output_files.h"

namespace {

constexpr const char* kDefaultInput = "HWDEF";
constexpr const char* kDefaultTarget = "corvdev";

void PrintUsage(const char* program)
{
    std::printf("Userage: %s[ HWDEF file[ Target path]]\n\n", program);
}

void ReportRefusal(const char* input, const InputError& error)
{
    std::printf("%s:%d: %s\n", input, error.line, error.what.c_str());
    std::printf("Input refused, no file written\n");
}

void WarnAboutRoot(const OutputPlan& plan)
{
    if (!plan.boot_found) {
        std::printf("WARNING: no boot part: the command line names no root device and run-simp "
                    "writes no root file system\n");
    } else if (!plan.root_found) {
        std::printf("WARNING: boot part is hidden: the command line names no root device\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* program = argc > 0 ? argv[0] : "paramgen";
    if (argc > 3) {
        PrintUsage(program);
        return kExitUsage;
    }
    const char* input = argc >= 2 ? argv[1] : kDefaultInput;
    if (argc == 2 && (std::strcmp(input, "-h") == 0 || std::strcmp(input, "--help") == 0)) {
        PrintUsage(program);
        return kExitOk;
    }
    const std::string target = argc == 3 ? argv[2] : kDefaultTarget;

    // Usually the directory exists already; any real problem with it shows when the files
    // are created. The mode is narrowed by the user's umask as usual.
    mkdir(target.c_str(), 0755);

    std::FILE* file = std::fopen(input, "r");
    if (file == nullptr) {
        std::printf("Can't open file: %s\n", input);
        return kExitNoInput;
    }
    HwDef hwdef;
    InputError error;
    const ReadResult read = ReadHwDef(file, &hwdef, &error);
    std::fclose(file);
    if (read == ReadResult::kReadError) {
        std::printf("File read failed!\n");
        return kExitReadFailed;
    }
    if (read == ReadResult::kRefused) {
        ReportRefusal(input, error);
        return kExitInputRefused;
    }

    OutputPlan plan;
    if (!PlanOutputs(hwdef, &plan, &error)) {
        ReportRefusal(input, error);
        return kExitInputRefused;
    }
    WarnAboutRoot(plan);

    // A parameter file that fails stops the parameter files only; the scripts do not depend
    // on them being on disk.
    WriteParameterFiles(target, plan.parameter_files);
    if (!plan.scripts_possible) {
        std::printf("ERROR: no parameter or kernel part\n");
    } else {
        WriteScripts(target, plan.scripts);
    }
    return kExitOk;
}
