// Loader-formatted flash images, made once per process and copied for every board.
//
// Formatting a flash with the boot loader costs far more than copying the result, and most tests
// start from the same few (profile, controller generation, loader options). The cache keeps one
// formatted image per such key in a private folder of the process (removed when the process that
// made it ends; forked children use the parent's copies and leave them alone), together with the
// loader's report. A copy keeps the image sparse: only the written ranges of the file are copied.
//
// The key covers every loader option; adding an option to cxloader::LoaderOptions breaks the
// build here until the key names it too, so that two different formats never share an entry.
#pragma once

#include <string>

#include "loader_image.h"

namespace cxtest {

struct BoardSpec;

// Puts a flash image for `spec`, formatted by the loader, at `path` (replacing any file there)
// and its loader report into `report`. Returns an empty string, or why the image could not be
// made (the loader's refusal included).
std::string CopyFormattedImage(
    const BoardSpec& spec, const std::string& path, cxloader::LoaderImageReport& report);

// Copies the file at `from` to `to`, only its data ranges (holes stay holes). Returns an empty
// string or the error.
std::string CopySparseFile(const std::string& from, const std::string& to);

} // namespace cxtest
