// Enciphering the head of a system image in place.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "key_setting.h"

// Bytes at the start of the image that are enciphered; the rest is never read or written.
inline constexpr uint32_t kImageHeadSize = 0x20000;

// Images of this size or smaller are refused.
inline constexpr uint64_t kImageMaxRefusedSize = 0xFFFFF;

// Positioned reads and writes on the image, as pread and pwrite; tests put in failing ones.
struct ImageIo {
    ssize_t (*readAt)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*writeAt)(int fd, const void* buffer, size_t count, off_t offset);
};

// pread and pwrite.
extern const ImageIo kPosixImageIo;

// Exit codes of imgcrypt.
enum ImgcryptExit : int32_t {
    kImgcryptOk = 0,
    kImgcryptBadArguments = -1,
    kImgcryptCannotOpen = -2,
    kImgcryptInvalidFile = -3,
    kImgcryptReadError = -4,
    kImgcryptWriteError = -5,
    kImgcryptBadKeySetting = -6,
};

// Enciphers the first kImageHeadSize bytes of the file at `path` in place under `key`, printing
// what went wrong on failure. Returns one of the exit codes above.
int32_t EncipherImageHead(const char* path, ImageKey key, const ImageIo& io);
