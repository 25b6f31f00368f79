/*
 * Delivers one cleaned line per call. ReadLine fetches it with getline, strips the line end,
 * applies the length and NUL checks, and trims it last, so surrounding blanks count towards the
 * limit.
 */
#include "line_reader.h"

#include <cstdlib>
#include <cstring>

#include "hwdef.h"

namespace {

// Removes characters equal to c from both ends of text.
std::string TrimChar(const std::string& text, char c)
{
    const size_t first = text.find_first_not_of(c);
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(c);
    return text.substr(first, last - first + 1);
}

} // namespace

LineResult ReadLine(LineReader& reader, std::string* line)
{
    char* buffer = nullptr;
    size_t capacity = 0;
    const ssize_t length = getline(&buffer, &capacity, reader.file);
    if (length < 0) {
        std::free(buffer);
        // getline returns -1 both at the end and on an error; ferror tells them apart.
        return std::ferror(reader.file) ? LineResult::kReadError : LineResult::kEnd;
    }
    ++reader.line_number;
    std::string raw(buffer, static_cast<size_t>(length));
    std::free(buffer);

    // The line feed must go first, because only then is a carriage return the last character.
    if (!raw.empty() && raw.back() == '\n')
        raw.pop_back();
    if (!raw.empty() && raw.back() == '\r')
        raw.pop_back();
    if (raw.size() > kMaxLineLength)
        return LineResult::kTooLong;
    if (raw.find('\0') != std::string::npos)
        return LineResult::kNulByte;
    *line = TrimLine(raw);
    return LineResult::kLine;
}

std::string TrimLine(const std::string& raw) { return TrimChar(TrimChar(raw, ' '), '\t'); }
