// imgcrypt [FILE]: enciphers the first 128 KiB of a system image (FILE, or system.img in the
// current directory) in place under the key setting IMGCRYPT_KEY or the built-in key.
//
// Both the arguments and the key setting are checked before the file is opened. Prints
// nothing on success.
#include <cstdio>
#include <cstdlib>

#include "image_head.h"
#include "key_setting.h"

int main(int argc, char** argv)
{
    if (argc > 2) {
        std::printf("error arg!\n");
        return kImgcryptBadArguments;
    }
    const char* path = argc == 2 ? argv[1] : "system.img";

    ImageKey key{};
    if (!ImageKeyFromSetting(std::getenv(kImageKeyVariable), &key)) {
        std::printf("Invalid %s setting: expected 0xHHHHHHHH:0xHHHHHHHH\n", kImageKeyVariable);
        return kImgcryptBadKeySetting;
    }
    return EncipherImageHead(path, key, kPosixImageIo);
}
