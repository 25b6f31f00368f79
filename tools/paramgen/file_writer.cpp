/*
 * Writes lists of in-memory files to a directory. Both public functions go through WriteAll, which
 * calls WriteFile for each entry and turns its result into a message; the file kind selects the
 * wording. Files written before a failure stay on disk.
 */
#include "file_writer.h"

#include <cstdio>

namespace {

enum class WriteResult { kOk, kCannotCreate, kShortWrite };

WriteResult WriteFile(const std::string& path, const std::string& content)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return WriteResult::kCannotCreate;
    const size_t written = std::fwrite(content.data(), 1, content.size(), file);
    // The close runs even after a short write, so the stream is released in either case. Empty
    // content succeeds, since 0 bytes written equals size 0.
    const bool closed = std::fclose(file) == 0;
    return written == content.size() && closed ? WriteResult::kOk : WriteResult::kShortWrite;
}

enum class FileKind { kParameter, kScript };

// Writes files in order until one fails, with the message of their kind for a file that
// cannot be created.
bool WriteAll(const std::string& dir, const std::vector<OutputFile>& files, FileKind kind)
{
    for (const OutputFile& file : files) {
        const std::string path = dir + "/" + file.name;
        switch (WriteFile(path, file.content)) {
        case WriteResult::kOk:
            // Moves the enclosing for loop on to the next file; a break would leave just the
            // switch.
            continue;
        case WriteResult::kCannotCreate:
            if (kind == FileKind::kParameter) {
                std::printf("Can't open file: %s\n", path.c_str());
            } else {
                std::printf("Can't open/create file %s", path.c_str());
            }
            return false;
        case WriteResult::kShortWrite:
            std::printf("Write failed!\n");
            return false;
        }
    }
    return true;
}

} // namespace

bool WriteParameterFiles(const std::string& dir, const std::vector<OutputFile>& files)
{
    return WriteAll(dir, files, FileKind::kParameter);
}

bool WriteScripts(const std::string& dir, const std::vector<OutputFile>& files)
{
    return WriteAll(dir, files, FileKind::kScript);
}
