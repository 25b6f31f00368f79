// CRC trailers on files: computing a file's CRC and appending it.
#pragma once

#include <cstdint>

// How reading a file for its CRC ended.
enum class FileCrcStatus : uint8_t {
    kOk,         // the whole content was read
    kCannotOpen, // the file cannot be opened for reading (it may not exist)
    kReadError,  // reading failed part-way
};

// Computes the CRC of the whole content of `path` into `*crc` (0 unless kOk) and says how
// reading ended, so that a caller can tell an empty file from one it could not read.
FileCrcStatus CRC_32_FILE_Read(const char* path, uint32_t* crc);

// CRC of the whole content of `path`; 0 when the file cannot be opened for reading.
uint32_t CRC_32_FILE(const char* path);

// Appends the CRC of the content of `path` to it as a 4-byte trailer, creating a missing file
// (which then holds the trailer of an empty file, four zero bytes). Returns 0, or -1 after
// printing what went wrong; on failure the file keeps its former content.
int32_t add_crc32(const char* path);
