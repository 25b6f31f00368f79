// Enciphering the head of a system image in place.
//
// The file is opened for update without creating or truncating it, its size taken from its
// end, its head read whole, enciphered into a second buffer and written back over itself. The
// head is the only part touched. Should writing it back fail part-way, the bytes already
// written are put back from the first buffer, so a failed run does not leave a head that is
// partly enciphered (which nothing could tell from a whole one); and the write is flushed to
// the device before success is reported, so that a late write error is still caught while
// the original head is at hand.
#include "image_head.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "des_variant.h"

const ImageIo kPosixImageIo{pread, pwrite};

namespace {

// Reads up to count bytes at offset, retrying partial reads; returns the bytes read.
size_t ReadFully(const ImageIo& io, int fd, uint8_t* buffer, size_t count, off_t offset)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t got
            = io.readAt(fd, buffer + done, count - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

// Writes up to count bytes at offset, retrying partial writes; returns the bytes written.
size_t WriteFully(const ImageIo& io, int fd, const uint8_t* buffer, size_t count, off_t offset)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t put
            = io.writeAt(fd, buffer + done, count - done, offset + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

// Reports a failed write-back after putting the first `written` bytes of the original head
// back; says whether the file is as it was.
int32_t FailWrite(
    const ImageIo& io, int fd, const char* path, const uint8_t* original, size_t written)
{
    std::printf("file write error!\n");
    const bool restored = WriteFully(io, fd, original, written, 0) == written && fsync(fd) == 0;
    if (restored) {
        std::printf("Can not write the head of %s; the file is unchanged\n", path);
    } else {
        std::printf("Can not write the head of %s; it is left partly enciphered\n", path);
    }
    close(fd);
    return kImgcryptWriteError;
}

} // namespace

int32_t EncipherImageHead(const char* path, ImageKey key, const ImageIo& io)
{
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("Can not open file: %s\n", path);
        return kImgcryptCannotOpen;
    }

    // Not a seekable file (lseek fails) counts as too small.
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || static_cast<uint64_t>(size) <= kImageMaxRefusedSize) {
        std::printf("Invalid file: %s\n", path);
        close(fd);
        return kImgcryptInvalidFile;
    }

    std::vector<uint8_t> head(kImageHeadSize);
    if (ReadFully(io, fd, head.data(), head.size(), 0) < head.size()) {
        std::printf("file read error!\n");
        close(fd);
        return kImgcryptReadError;
    }

    std::vector<uint8_t> enciphered(kImageHeadSize);
    DES_encrypt(head.data(), enciphered.data(), enciphered.size(), key.low, key.high);

    const size_t written = WriteFully(io, fd, enciphered.data(), enciphered.size(), 0);
    if (written < enciphered.size() || fsync(fd) != 0) {
        return FailWrite(io, fd, path, head.data(), written);
    }
    if (close(fd) != 0) {
        std::printf("file write error!\n");
        std::printf("Can not write the head of %s; it may be left partly enciphered\n", path);
        return kImgcryptWriteError;
    }
    return kImgcryptOk;
}
