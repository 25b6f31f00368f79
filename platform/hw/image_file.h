// What the flash image and the card image share about their files: a message naming the file and
// the system's reason, and the creation of a file of its full (sparse) size with its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cx::hw {

// "<what> <path>: <strerror(errno)>", for a failed file call just made.
std::string image_errno_text(const std::string& what, const std::string& path);

// Creates (or truncates) path as a sparse file of file_size bytes with header at offset 0.
// kind names the image in messages ("flash image"). Returns false with *error set on failure.
bool create_image_file(const std::string& path, uint64_t file_size, const void* header,
    size_t header_size, const char* kind, std::string* error);

} // namespace cx::hw
