// crcappend FILE: appends the CRC-32 trailer of FILE to FILE and reports OK or Failed.
//
// The exit status is 0 in every case, usage included: callers tell the outcome from the
// printed OK or Failed.
#include <cstdio>

#include "crc32_file.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::printf("USAGE: %s File\n", argc > 0 && argv[0] != nullptr ? argv[0] : "crcappend");
        return 0;
    }
    std::printf("%s\n", add_crc32(argv[1]) == 0 ? "OK" : "Failed");
    return 0;
}
