// Reads a hardware-definition file one line at a time and trims each line.
//
// A line is returned without its line end (a line feed, and a carriage return before it, so
// that files written on Windows read the same). Lines longer than kMaxLineLength are refused
// instead of being split: the rest of a split line would be read as a line of its own and
// could open or close a block or define a partition that was never written.
#pragma once

#include <cstdio>
#include <string>

enum class LineResult {
    kLine,      // *line holds the next line, trimmed
    kEnd,       // end of the file
    kReadError, // reading failed before the end of the file
    kTooLong,   // the line is longer than kMaxLineLength
    kNulByte,   // the line holds a NUL byte: not a text file
};

struct LineReader {
    std::FILE* file = nullptr;
    int line_number = 0; // number of the line last returned, from 1
};

LineResult ReadLine(LineReader& reader, std::string* line);

// Trims a line the way the file format defines it: leading and trailing spaces first, then
// leading and trailing tabs. A space after a leading tab therefore stays.
std::string TrimLine(const std::string& raw);
