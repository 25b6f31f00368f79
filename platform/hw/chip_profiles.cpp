// The profile table. ID bytes are chosen so that a reader decoding them the common way (device
// code table for the capacity, third byte for cell type, planes and dies, fourth byte for page
// size, block size and access time) arrives at the geometry given here, except where the chip's
// vendor encodes its ID bytes differently (the Hynix part) or where the profile is a "-small"
// test variant with fewer blocks. Timings are typical datasheet figures of each chip class.
#include "chip_profile.h"

#include <array>

namespace cx::hw {
namespace {

using PL = PlaneLayout;
using RF = RetryFamily;

// name, id, page, spare, pages/block, blocks, planes, dies, plane layout, cell, bus16,
// row cycles, die gap, retry, chip selects, {tR, tPROG, tBERS, cycle, tCBSY, upper tPROG},
// first two-plane address selects the plane only
constexpr std::array kProfiles = {
    // 64 MiB, 512-byte pages, 32 pages per 16 KiB block (the old small-page class).
    ChipProfile{"samsung-k9f1208-512", {0xEC, 0x76, 0x5A, 0x3F, 0x74}, 512, 16, 32, 4096, 1, 1,
        PL::even_odd_blocks, 0, false, 3, false, RF::none, 1, {12000, 200000, 2000000, 50, 0}},
    // 128 MiB SLC, 2 KiB pages, the one device with two row cycles.
    ChipProfile{"samsung-k9f1g08-f1", {0xEC, 0xF1, 0x00, 0x95, 0x40}, 2048, 64, 64, 1024, 1, 1,
        PL::even_odd_blocks, 0, false, 2, false, RF::none, 1, {25000, 200000, 1500000, 25, 3000}},
    // 256 MiB SLC, 2 KiB pages, two planes (even and odd blocks).
    ChipProfile{"samsung-k9f2g08-da", {0xEC, 0xDA, 0x10, 0x95, 0x44}, 2048, 64, 64, 2048, 2, 1,
        PL::even_odd_blocks, 0, false, 3, false, RF::none, 1, {25000, 200000, 1500000, 25, 3000},
        true},
    // 4 GiB MLC, 8 KiB pages, 128 pages per block, two dies with a row gap between them.
    ChipProfile{"samsung-k9gbg08-d7", {0xEC, 0xD7, 0x95, 0x83, 0x54}, 8192, 640, 128, 4096, 2, 2,
        PL::even_odd_blocks, 1, false, 3, true, RF::none, 1,
        {60000, 600000, 3500000, 20, 5000, 2000000}},
    // 4 GiB TLC, 8 KiB pages, 192 pages per block (row stride 256), Samsung read retry.
    ChipProfile{"samsung-tlc-d7-192", {0xEC, 0xD7, 0x88, 0x03, 0x54}, 8192, 1024, 192, 2732, 1, 1,
        PL::even_odd_blocks, 2, false, 3, false, RF::samsung, 1,
        {200000, 1000000, 5000000, 20, 0, 3500000}},
    // 8 GiB MLC, 8 KiB pages, 256 pages per block, two planes, Hynix read retry.
    ChipProfile{"hynix-h27ubg8t2b-de", {0xAD, 0xDE, 0x94, 0xD2, 0x04}, 8192, 640, 256, 4096, 2, 1,
        PL::even_odd_blocks, 1, false, 3, false, RF::hynix, 1,
        {90000, 600000, 5000000, 20, 5000, 2400000}},
    // 256 MiB SLC, 2 KiB pages, two planes as the lower and upper half of the die.
    ChipProfile{"toshiba-tc58nvg1s3e-da", {0x98, 0xDA, 0x90, 0x15, 0x76}, 2048, 64, 64, 2048, 2, 1,
        PL::die_halves, 0, false, 3, false, RF::none, 1, {25000, 300000, 3000000, 25, 7000}},
    // 512 MiB SLC, 2 KiB pages, two planes, two chip selects fitted.
    ChipProfile{"micron-mt29f4g08-dc", {0x2C, 0xDC, 0x90, 0x95, 0x56}, 2048, 64, 64, 4096, 2, 1,
        PL::even_odd_blocks, 0, false, 3, false, RF::none, 2, {25000, 200000, 700000, 20, 3000}},
    // 256 MiB SLC with a 16-bit bus (device code 0xBA + 16), 2 KiB pages.
    ChipProfile{"samsung-k9f2g16-ca", {0xEC, 0xCA, 0x00, 0xD5, 0x44}, 2048, 64, 64, 2048, 1, 1,
        PL::even_odd_blocks, 0, true, 3, false, RF::none, 1, {25000, 200000, 1500000, 25, 3000}},

    // Test variants: same chips, fewer blocks.
    ChipProfile{"samsung-k9f1208-512-small", {0xEC, 0x76, 0x5A, 0x3F, 0x74}, 512, 16, 32, 256, 1, 1,
        PL::even_odd_blocks, 0, false, 3, false, RF::none, 1, {12000, 200000, 2000000, 50, 0}},
    ChipProfile{"samsung-k9f1g08-f1-small", {0xEC, 0xF1, 0x00, 0x95, 0x40}, 2048, 64, 64, 256, 1, 1,
        PL::even_odd_blocks, 0, false, 2, false, RF::none, 1, {25000, 200000, 1500000, 25, 3000}},
    ChipProfile{"samsung-k9f2g08-da-small", {0xEC, 0xDA, 0x10, 0x95, 0x44}, 2048, 64, 64, 256, 2, 1,
        PL::even_odd_blocks, 0, false, 3, false, RF::none, 1, {25000, 200000, 1500000, 25, 3000},
        true},
    ChipProfile{"samsung-k9gbg08-d7-small", {0xEC, 0xD7, 0x95, 0x83, 0x54}, 8192, 640, 128, 512, 2,
        2, PL::even_odd_blocks, 1, false, 3, true, RF::none, 1,
        {60000, 600000, 3500000, 20, 5000, 2000000}},
    ChipProfile{"samsung-tlc-d7-192-small", {0xEC, 0xD7, 0x88, 0x03, 0x54}, 8192, 1024, 192, 256, 1,
        1, PL::even_odd_blocks, 2, false, 3, false, RF::samsung, 1,
        {200000, 1000000, 5000000, 20, 0, 3500000}},
    ChipProfile{"hynix-h27ubg8t2b-de-small", {0xAD, 0xDE, 0x94, 0xD2, 0x04}, 8192, 640, 256, 256, 2,
        1, PL::even_odd_blocks, 1, false, 3, false, RF::hynix, 2,
        {90000, 600000, 5000000, 20, 5000, 2400000}},
    ChipProfile{"toshiba-tc58nvg1s3e-da-small", {0x98, 0xDA, 0x90, 0x15, 0x76}, 2048, 64, 64, 256,
        2, 1, PL::die_halves, 0, false, 3, false, RF::none, 1, {25000, 300000, 3000000, 25, 7000}},
    ChipProfile{"micron-mt29f4g08-dc-small", {0x2C, 0xDC, 0x90, 0x95, 0x56}, 2048, 64, 64, 256, 2,
        1, PL::even_odd_blocks, 0, false, 3, false, RF::none, 4, {25000, 200000, 700000, 20, 3000}},
    ChipProfile{"samsung-k9f2g16-ca-small", {0xEC, 0xCA, 0x00, 0xD5, 0x44}, 2048, 64, 64, 256, 1, 1,
        PL::even_odd_blocks, 0, true, 3, false, RF::none, 1, {25000, 200000, 1500000, 25, 3000}},

    // Test variant with more blocks than the chip: four chip selects of 9216 blocks (4.5 GiB),
    // more logical blocks than the FTL's map slots hold map pages, and more physical blocks than
    // it counts reads for.
    ChipProfile{"micron-mt29f4g08-dc-large", {0x2C, 0xDC, 0x90, 0x95, 0x56}, 2048, 64, 64, 9216, 2,
        1, PL::even_odd_blocks, 0, false, 3, false, RF::none, 4, {25000, 200000, 700000, 20, 3000}},
};

} // namespace

std::span<const ChipProfile> chip_profiles() { return kProfiles; }

const ChipProfile* find_chip_profile(std::string_view name)
{
    for (const ChipProfile& profile : kProfiles) {
        if (profile.name == name)
            return &profile;
    }
    return nullptr;
}

} // namespace cx::hw
