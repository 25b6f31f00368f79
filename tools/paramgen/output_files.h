// The contents of the eight output files, built in memory before anything is written so that
// an input that would exceed an output limit is refused with no file touched.
//
// Parameter files (read by the boot loader): a header of "KEY: value" lines and the kernel
// command line. Download scripts (read by the loader's download tool): one command a line.
// Lines of both end in CR LF, and the last line of a file has no line end.
#pragma once

#include <string>
#include <vector>

#include "hwdef.h"
#include "input_error.h"

struct OutputFile {
    std::string name; // file name inside the target directory
    std::string content;
};

struct OutputPlan {
    std::vector<OutputFile> parameter_files; // in writing order
    bool scripts_possible = false;           // the partitions "parameter" and "kernel" exist
    std::vector<OutputFile> scripts;         // in writing order; empty if !scripts_possible
    bool boot_found = false;                 // a partition is named "boot"
    bool root_found = false;                 // ... and it is listed to the kernel
};

// Builds all output files for hwdef. Returns false with *error set when a command line or a
// script would exceed its limit.
bool PlanOutputs(const HwDef& hwdef, OutputPlan* plan, InputError* error);
