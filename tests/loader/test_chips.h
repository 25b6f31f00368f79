// Chip descriptions for the loader's format tests, written out by hand (shape and ID bytes of
// the board's chip classes) so that these tests do not depend on the hardware model.
#pragma once

#include <cstring>

#include "loader_chip.h"

namespace cxloader::testing {

// Builds a LoaderChipDesc from one line of numbers, and the functions below call it to give each
// chip shape a name. The trailing parameters default to the common case, one chip select on an
// 8-bit bus with three row cycles, so a chip spells out only what departs from it.
inline LoaderChipDesc Chip(const char* name, std::initializer_list<uint8_t> id, uint32_t page,
    uint32_t ppb, uint32_t blocks, uint32_t planes, uint32_t dies, uint8_t cell,
    bool dieHalves = false, bool bus16 = false, uint32_t chipSelects = 1, uint8_t rowCycles = 3)
{
    LoaderChipDesc c;
    c.name = name;
    uint32_t i = 0;
    for (uint8_t b : id)
        c.id[i++] = b;
    c.pageBytes = page;
    c.pagesPerBlock = ppb;
    c.dies = dies;
    // The block count passed in covers all dies: SamsungMlc gives 4096 over 2 dies, so 2048 each.
    // dies must not be zero.
    c.blocksPerDie = blocks / dies;
    c.planes = planes;
    c.planesAreDieHalves = dieHalves;
    c.cellType = cell;
    c.bus16 = bus16;
    c.chipSelects = chipSelects;
    c.rowCycles = rowCycles;
    return c;
}

inline LoaderChipDesc Small512()
{
    return Chip("512", {0xEC, 0x76, 0x5A, 0x3F, 0x74}, 512, 32, 4096, 1, 1, 0);
}
inline LoaderChipDesc SlcF1()
{
    // 1024 blocks of 64 pages are 65536 rows, which just fit in 16 bits, hence two row cycles.
    return Chip("f1", {0xEC, 0xF1, 0x00, 0x95, 0x40}, 2048, 64, 1024, 1, 1, 0, false, false, 1, 2);
}
inline LoaderChipDesc SlcTwoPlane()
{
    return Chip("da", {0xEC, 0xDA, 0x10, 0x95, 0x44}, 2048, 64, 2048, 2, 1, 0);
}
inline LoaderChipDesc SamsungMlc()
{
    return Chip("d7", {0xEC, 0xD7, 0x95, 0x83, 0x54}, 8192, 128, 4096, 2, 2, 1);
}
inline LoaderChipDesc SamsungTlc()
{
    // Neither 192 pages nor 2732 blocks is a power of two, unlike in the other chips here.
    return Chip("tlc", {0xEC, 0xD7, 0x88, 0x03, 0x54}, 8192, 192, 2732, 1, 1, 2);
}
inline LoaderChipDesc HynixMlc()
{
    return Chip("hynix", {0xAD, 0xDE, 0x94, 0xD2, 0x04}, 8192, 256, 4096, 2, 1, 1);
}
inline LoaderChipDesc ToshibaHalves()
{
    // Same shape as SlcTwoPlane, except that the planes are die halves.
    return Chip("toshiba", {0x98, 0xDA, 0x90, 0x15, 0x76}, 2048, 64, 2048, 2, 1, 0, true);
}
inline LoaderChipDesc MicronTwoCs()
{
    return Chip("micron", {0x2C, 0xDC, 0x90, 0x95, 0x56}, 2048, 64, 4096, 2, 1, 0, false, false, 2);
}
inline LoaderChipDesc Bus16()
{
    return Chip("x16", {0xEC, 0xCA, 0x00, 0xD5, 0x44}, 2048, 64, 2048, 1, 1, 0, false, true);
}

} // namespace cxloader::testing
