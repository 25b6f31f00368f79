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

// A formatted image (CopyFormattedImage) at a path of its own in the temporary folder, removed
// with the object: what a test boots, in its own process or in children (child_run.h).
class FormattedImage {
public:
    // `stem` starts the file's name (the test area, for a look at a left-over file).
    explicit FormattedImage(const BoardSpec& spec, const std::string& stem = "cx_image");
    ~FormattedImage();
    FormattedImage(const FormattedImage&) = delete;
    FormattedImage& operator=(const FormattedImage&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    const cxloader::LoaderImageReport& report() const { return report_; }

private:
    std::string path_;
    cxloader::LoaderImageReport report_;
    std::string error_;
};

// Copies the file at `from` to `to`, only its data ranges (holes stay holes). Returns an empty
// string or the error.
std::string CopySparseFile(const std::string& from, const std::string& to);

} // namespace cxtest
