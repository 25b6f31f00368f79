// Files of the image models (see image_file.h).
#include "image_file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cx::hw {

// Names the file and the system's reason in error texts and creates zero-filled image files that
// carry a header; errno must still be that of the failed call when the text is built.
std::string image_errno_text(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// Truncating first drops old contents, so after ftruncate the bytes beyond the header read as
// zero. The descriptor is closed again; callers reopen the file by path.
bool create_image_file(const std::string& path, uint64_t file_size, const void* header,
    size_t header_size, const char* kind, std::string* error)
{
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

} // namespace cx::hw
