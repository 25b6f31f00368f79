// File side of the CRC trailer.
//
// The file is read in blocks; the CRC is the same as feeding it one byte at a time. The
// trailer is then appended through a second descriptor. A file that cannot be opened for
// reading counts as empty only when it does not exist: it is then created exclusively and
// gets the trailer of an empty file. A file that exists but cannot be read, or whose reading
// fails part-way, is refused, since its trailer would be the CRC of other bytes than its own.
// A trailer that cannot be written whole is cut off again, so a failed run leaves the file as
// it was.
#include "crc32_file.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "crc32.h"

namespace {

constexpr std::size_t kReadBlockSize = 64 * 1024;

// Writes all `length` bytes or fails; returns false on an error or a write that stops early.
bool WriteAll(int32_t fd, const uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t done = write(fd, data, length);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        data += done;
        length -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

FileCrcStatus CRC_32_FILE_Read(const char* path, uint32_t* crc)
{
    *crc = 0;
    const int32_t fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return FileCrcStatus::kCannotOpen;
    }
    std::vector<uint8_t> block(kReadBlockSize);
    uint32_t running = 0;
    FileCrcStatus status = FileCrcStatus::kOk;
    for (;;) {
        const ssize_t got = read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            status = FileCrcStatus::kReadError;
            break;
        }
        if (got == 0) {
            break;
        }
        running = CRC_32_Update(running, block.data(), static_cast<std::size_t>(got));
    }
    close(fd);
    if (status == FileCrcStatus::kOk) {
        *crc = running;
    }
    return status;
}

uint32_t CRC_32_FILE(const char* path)
{
    uint32_t crc = 0;
    CRC_32_FILE_Read(path, &crc);
    return crc;
}

int32_t add_crc32(const char* path)
{
    uint32_t crc = 0;
    const FileCrcStatus status = CRC_32_FILE_Read(path, &crc);
    if (status == FileCrcStatus::kReadError) {
        std::printf("Can't read file: %s\n", path);
        return -1;
    }

    int32_t fd = -1;
    const bool created = status != FileCrcStatus::kOk;
    if (!created) {
        fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    } else {
        // Unreadable: create it if it is missing, refuse it if it exists.
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) {
            std::printf("Can't read file: %s\n", path);
            return -1;
        }
    }
    if (fd < 0) {
        std::printf("Can't open/create file: %s\n", path);
        return -1;
    }
    struct stat before { };
    const bool sized = fstat(fd, &before) == 0;
    const uint8_t trailer[kCrc32TrailerSize]
        = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
            static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    if (!WriteAll(fd, trailer, sizeof trailer)) {
        // A partial trailer would make the file look damaged to its reader: remove it, and
        // the file too if this run created it.
        if (sized) {
            (void)ftruncate(fd, before.st_size);
        }
        close(fd);
        if (created) {
            (void)unlink(path);
        }
        std::printf("Can't write file: %s\n", path);
        return -1;
    }
    if (close(fd) != 0) {
        std::printf("Can't write file: %s\n", path);
        return -1;
    }
    return 0;
}
