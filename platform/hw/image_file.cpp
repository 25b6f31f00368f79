// Files of the image models (see image_file.h).
#include "image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cx::hw {

// Reads errno at the time of the call, so it has to run before close or any other call that could
// replace the reason.
std::string image_errno_text(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

bool create_image_file(const std::string& path, uint64_t file_size, const void* header,
    size_t header_size, const char* kind, std::string* error)
{
    // O_TRUNC drops old content, so after ftruncate extends the empty file, everything beyond the
    // header reads as zero.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = image_errno_text(std::string(kind) + ": cannot create", path);
        return false;
    }
    if (::ftruncate(fd, off_t(file_size)) != 0
        || ::pwrite(fd, header, header_size, 0) != ssize_t(header_size)) {
        *error = image_errno_text(std::string(kind) + ": cannot write", path);
        ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

bool open_image_file(const std::string& path, void* header, size_t header_size, uint64_t min_size,
    const char* kind, const ImageHeaderCheck& check, MappedImageFile* out, std::string* error,
    bool private_copy)
{
    // A private copy can do with a read-only descriptor because MAP_PRIVATE allows writable pages
    // over it; a shared writable mapping needs O_RDWR.
    int fd = ::open(path.c_str(), (private_copy ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        *error = image_errno_text(std::string(kind) + ": cannot open", path);
        return false;
    }
    // Common exit for failures after the open. The reason arrives as a finished string, so errno
    // has been read before close runs.
    auto refuse = [&](const std::string& why) {
        *error = std::string(kind) + " " + path + " refused: " + why;
        ::close(fd);
        return false;
    };
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return refuse(std::strerror(errno));
    if (uint64_t(st.st_size) < min_size
        || ::pread(fd, header, header_size, 0) != ssize_t(header_size))
        return refuse(std::string("too short to be a ") + kind);
    uint64_t file_size = 0;
    // check sees the header through the caller's own buffer, so it can only run once pread has
    // filled it.
    if (std::string why = check(&file_size); !why.empty())
        return refuse(why);
    // Must hold before mmap: a mapping longer than the file can succeed, yet touching pages wholly
    // past the file's end raises SIGBUS.
    if (uint64_t(st.st_size) != file_size)
        return refuse(
            "size " + std::to_string(st.st_size) + " bytes, expected " + std::to_string(file_size));
    // On success the descriptor and the mapping both pass to the caller through out.
    void* map = ::mmap(
        nullptr, file_size, PROT_READ | PROT_WRITE, private_copy ? MAP_PRIVATE : MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return refuse(std::string("cannot map: ") + std::strerror(errno));
    *out = MappedImageFile{fd, static_cast<uint8_t*>(map), file_size};
    return true;
}

} // namespace cx::hw
