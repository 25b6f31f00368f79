// What the flash image and the card image share about their files: a message naming the file and
// the system's reason, the creation of a file of its full (sparse) size with its header, and the
// opening of one: its header read and judged, its size checked, the whole file mapped shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace cx::hw {

// "<what> <path>: <strerror(errno)>", for a failed file call just made.
std::string image_errno_text(const std::string& what, const std::string& path);

// Creates (or truncates) path as a sparse file of file_size bytes with header at offset 0.
// kind names the image in messages ("flash image"). Returns false with *error set on failure.
bool create_image_file(const std::string& path, uint64_t file_size, const void* header,
    size_t header_size, const char* kind, std::string* error);

// An image file open read-write and mapped shared over its whole size, or (private_copy) open
// read-only and mapped privately: changes then stay in this process's memory.
struct MappedImageFile {
    int fd = -1;
    uint8_t* map = nullptr;
    uint64_t size = 0;
};

// Judges a header just read: returns why the file is refused, or "" with *file_size set to the
// size the header states.
using ImageHeaderCheck = std::function<std::string(uint64_t* file_size)>;

// Opens path, reads header_size bytes of header from offset 0 (a file shorter than min_size, or
// than the header, is "too short to be a <kind>"), lets check judge it, checks that the file has
// the size the header states and maps it. kind names the image in messages ("flash image").
// Returns false with *error set ("<kind>: cannot open <path>: ...", "<kind> <path> refused: ...")
// and nothing left open on failure.
bool open_image_file(const std::string& path, void* header, size_t header_size, uint64_t min_size,
    const char* kind, const ImageHeaderCheck& check, MappedImageFile* out, std::string* error,
    bool private_copy = false);

} // namespace cx::hw
