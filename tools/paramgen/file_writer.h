// Writes the output files into the target directory, stopping at the first file that fails.
//
// Each file is created or truncated and written whole. A failed write is detected through the
// write and through the close, because the C library may hold the last bytes until the close
// (a full disk shows up only there).
#pragma once

#include <string>
#include <vector>

#include "output_files.h"

// Parameter files: "Can't open file: <path>" when a file cannot be created, "Write failed!"
// when it cannot be written whole. Returns true if every file was written.
bool WriteParameterFiles(const std::string& dir, const std::vector<OutputFile>& files);

// Download scripts: "Can't open/create file <path>" (this message has no line end) or
// "Write failed!". Returns true if every file was written.
bool WriteScripts(const std::string& dir, const std::vector<OutputFile>& files);
