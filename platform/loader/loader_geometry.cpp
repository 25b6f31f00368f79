// Prediction of the module's geometry and its address forms (see loader_geometry.h).
#include "loader_geometry.h"

#include <algorithm>

#include "loader_id_tables.h"
#include "loader_settings.h"

namespace cxloader {

namespace {

// Access time the ID bytes announce (fourth ID byte, bits 7 and 3).
uint8_t AccessTimeFromId(uint8_t id3)
{
    // Only bits 7 and 3 take part: 0x95 masks to 0x80 and gives 25.
    switch (id3 & 0x88) {
    case 0x80:
        return 25;
    case 0x08:
        return 20;
    case 0x88:
        return 60;
    default:
        return 50;
    }
}

// The module's limits on the access time.
uint8_t LimitAccessTime(uint8_t t, uint8_t manufIndex)
{
    if (t > 60)
        t = 60;
    // The floor for this maker raises an announced 25 to 40; values from 40 to 60 pass unchanged.
    if (manufIndex == kManufHynix && t < 40)
        t = 40;
    return t;
}

// Logical pages hold at least 8 sectors: L physical pages make one logical page.
uint32_t PagesPerLogicalPage(uint32_t planeNum, uint32_t secPerPhyPage)
{
    // Small pages are grouped until they reach 8 sectors: two planes of 2-sector pages give 8 / 2
    // = 4 pages. Two planes of 4-sector pages already reach 8, so one page per plane is enough.
    if (planeNum * secPerPhyPage <= 7)
        return 8 / secPerPhyPage;
    return planeNum;
}

// Rounds down, so 3 gives 1; both 0 and 1 give 0.
uint32_t Log2Floor(uint32_t v)
{
    uint32_t s = 0;
    while (v > 1) {
        v >>= 1;
        ++s;
    }
    return s;
}

// Rounds the chip selects to whole FTL blocks and checks what the module's 16-bit fields hold.
bool Finish(LoaderGeometry& g, std::string& error)
{
    const uint32_t ftlBlk = g.SecPerFtlBlock();
    if (g.secPerPage < 8 || g.secPerPage > 32) {
        error = "logical page of " + std::to_string(g.secPerPage)
            + " sectors (the FTL needs 8 to 32)";
        return false;
    }
    // The zero tests come first because both values serve as divisors, here and in the rounding
    // below.
    if (ftlBlk == 0 || ftlBlk > 0xFFFF || g.secPerPhyBlock == 0 || ftlBlk % g.secPerPhyBlock != 0) {
        error = "FTL block of " + std::to_string(ftlBlk) + " sectors is not usable";
        return false;
    }
    // The total is rebuilt from the trimmed chip selects, so each one starts on an FTL block
    // boundary. With FTL blocks of 256 sectors, a chip select of 1000 sectors keeps 768.
    g.totalSec = 0;
    for (uint32_t& c : g.chipSec) {
        c -= c % ftlBlk;
        g.totalSec += c;
    }
    const uint32_t blocks = g.TotalFtlBlocks();
    if (blocks < 16 || blocks > 0xFFFF) {
        error = "flash of " + std::to_string(blocks)
            + " FTL blocks (16-bit block numbers, at least 16)";
        return false;
    }
    return true;
}

bool CheckChip(const LoaderChipDesc& chip, std::string& error)
{
    if (chip.chipSelects < 1 || chip.chipSelects > 4) {
        error = "chip selects must be 1 to 4";
        return false;
    }
    // The module runs physical pages of a power of two from 2 to 16 sectors (1 to 8 KiB), and
    // ignores stated sizes or a record with any other.
    const bool small = chip.pageBytes == 512;
    // Zero also passes this bit test; the lower bound of 1024 is what refuses it.
    const bool powerOfTwo = (chip.pageBytes & (chip.pageBytes - 1)) == 0;
    if (!small && (chip.pageBytes < 1024 || chip.pageBytes > 8192 || !powerOfTwo)) {
        error = "page size " + std::to_string(chip.pageBytes) + " is not 512 or 1, 2, 4 or 8 KiB";
        return false;
    }
    if (chip.pagesPerBlock < 2 || chip.pagesPerBlock > 512 || chip.blocksPerDie == 0
        || chip.dies == 0 || chip.planes == 0) {
        error = "chip shape out of range (pages per block, blocks, dies, planes)";
        return false;
    }
    if (LoaderManufIndex(chip.id[0]) == kManufUnknown) {
        error = "maker code unknown to the module";
        return false;
    }
    return true;
}

} // namespace

bool LoaderGeometryFromChip(
    const LoaderChipDesc& chip, uint8_t eccBits, LoaderGeometry& g, std::string& error)
{
    if (!CheckChip(chip, error))
        return false;
    // Clears whatever the caller passed in, including a reserved count from an earlier
    // LoaderSetReserved, which therefore has to be called after this function.
    g = LoaderGeometry{};
    g.nandcGeneration = chip.nandcGeneration;
    g.manufIndex = LoaderManufIndex(chip.id[0]);
    g.largePage = chip.pageBytes != 512;
    g.cellType = chip.cellType;
    g.bus16 = chip.bus16;
    g.rowCycle3 = (!g.largePage || chip.rowCycles >= 3) ? 1 : 0;
    g.secPerPhyPage = uint8_t(chip.pageBytes / 512);
    g.planeNum = g.largePage ? uint8_t(std::min<uint32_t>(chip.planes, 2)) : 1;
    // Two planes with 4-sector pages and 64 pages per block give l = 2: a logical page of 8
    // sectors, a physical block of 256 and a secPerBlock of 512.
    const uint32_t l = PagesPerLogicalPage(g.planeNum, g.secPerPhyPage);
    g.secPerPage = uint8_t(g.secPerPhyPage * l);
    g.pagePerBlock = chip.pagesPerBlock;
    g.secPerPhyBlock = chip.pagesPerBlock * g.secPerPhyPage;
    g.secPerBlock = g.secPerPhyBlock * l;
    g.pagePerDie = chip.blocksPerDie * chip.pagesPerBlock;
    g.dieShift = Log2Floor(chip.dies);
    g.dieHalfPlane = (g.planeNum == 2 && chip.planesAreDieHalves) ? 1 : 0;
    g.planeFullAddr
        = (g.manufIndex == kManufMicron || g.manufIndex == kManufToshiba || g.secPerPhyPage > 15)
        ? 1
        : 0;
    g.accessTime = LimitAccessTime(AccessTimeFromId(chip.id[3]), g.manufIndex);
    // The module uses the cache confirm only on large pages, and only when this record allows it.
    g.cacheProgEn = (g.largePage && chip.cacheProgram) ? 1 : 0;
    g.eccBits = eccBits;
    LoaderCmdTable(g.manufIndex, g.cmd);
    g.statusCmd = uint8_t(g.cmd[kCmdStatus]);
    // The product is taken in 64 bits, and the limit is divided by the chip selects so that their
    // sum fits too: with four fitted, each may hold at most 0x3FFFFFFF sectors.
    const uint64_t perChip = uint64_t(chip.dies) * g.pagePerDie * g.secPerPhyPage;
    if (perChip > 0xFFFFFFFFu / chip.chipSelects) {
        error = "flash larger than 32-bit sector numbers";
        return false;
    }
    for (uint32_t c = 0; c < chip.chipSelects; ++c)
        g.chipSec[c] = uint32_t(perChip);
    return Finish(g, error);
}

// Works out the geometry the module reaches without a flash-info record: capacity from the device
// table, shape from the ID bytes, then the sizes stated in the clear ID sector. It can differ from
// LoaderGeometryFromChip for the same chip, for instance in planes or pages per die.
bool LoaderGeometryFromIdBytes(
    const LoaderChipDesc& chip, uint8_t eccBits, LoaderGeometry& g, std::string& error)
{
    if (!CheckChip(chip, error))
        return false;
    const DeviceRow dev = LoaderFindDevice(chip.id[0], chip.id[1]);
    if (dev.row < 0) {
        error = "device code unknown to the module: the module needs a flash-info record";
        return false;
    }
    g = LoaderGeometry{};
    g.nandcGeneration = chip.nandcGeneration;
    g.manufIndex = LoaderManufIndex(chip.id[0]);
    g.bus16 = dev.bus16;
    for (uint32_t c = 0; c < chip.chipSelects; ++c)
        g.chipSec[c] = dev.chipSectors;
    g.planeNum = 1;
    g.rowCycle3 = 1;
    g.accessTime = AccessTimeFromId(chip.id[3]);
    // The row number carries the chip class: rows 0 to 3 have 512-byte pages, later rows large
    // ones, and row 4 alone takes two row cycles.
    g.largePage = dev.row > 3 ? 1 : 0;
    if (dev.row == 4)
        g.rowCycle3 = 0;
    if (g.largePage) {
        g.cellType = (chip.id[2] >> 2) & 3;
        // A fourth ID byte of 0x95 has low bits 1, giving 2 << 1 = 4 sectors per page, and block
        // bits 1, giving 128 << 1 = 256 sectors per block. Block bits of 0 select the formula
        // based on cell type instead.
        g.secPerPhyPage = uint8_t(2u << (chip.id[3] & 3));
        const uint32_t blockBits = (chip.id[3] >> 4) & 3;
        g.secPerPhyBlock
            = blockBits ? (128u << blockBits) : (g.cellType + 1u) * g.secPerPhyPage * 64u;
        g.planeNum = g.manufIndex == kManufToshiba
            ? 2
            : uint8_t(std::min<uint32_t>(1u << ((chip.id[2] >> 4) & 3), 2));
        g.dieShift = chip.id[2] & 3;
    } else {
        g.secPerPhyPage = 1;
        g.secPerPhyBlock = 32;
        g.dieShift = 0;
    }
    // Must be computed before the stated sizes replace the ID values. With one plane, an ID page
    // of 4 sectors gives l = 2; if the real page has 8 sectors, the logical page becomes 16,
    // whereas computing l afterwards would give 8.
    const uint32_t l = PagesPerLogicalPage(g.planeNum, g.secPerPhyPage);
    if (g.largePage) {
        // The clear ID sector states the real page and block sizes; the module takes them over
        // with the same pages per logical page.
        g.secPerPhyPage = uint8_t(chip.pageBytes / 512);
        g.secPerPhyBlock = chip.pagesPerBlock * g.secPerPhyPage;
    }
    g.secPerPage = uint8_t(g.secPerPhyPage * l);
    g.secPerBlock = g.secPerPhyBlock * l;
    g.pagePerBlock = g.secPerPhyBlock / g.secPerPhyPage;
    g.pagePerDie = (g.chipSec[0] / g.secPerPhyPage) >> g.dieShift;
    // Vendor defaults the module applies when no record is found.
    if (g.manufIndex == kManufSamsung && g.cellType == 2) {
        // These values belong together: 3072 sectors per block over 16 per page make 192 pages.
        // They override the stated sizes, while pagePerDie keeps the value computed above.
        g.planeNum = 1;
        g.secPerBlock = g.secPerPhyBlock = 3072;
        g.accessTime = 40;
        g.secPerPage = g.secPerPhyPage = 16;
        g.pagePerBlock = 192;
    }
    g.planeFullAddr
        = (g.manufIndex == kManufMicron || g.manufIndex == kManufToshiba || g.secPerPhyPage > 15)
        ? 1
        : 0;
    g.dieHalfPlane
        = (g.manufIndex == kManufToshiba && g.secPerPhyPage <= 8 && chip.id[1] != 0xD1) ? 1 : 0;
    g.eccBits = eccBits;
    g.accessTime = LimitAccessTime(g.accessTime, g.manufIndex);
    LoaderCmdTable(g.manufIndex, g.cmd);
    g.statusCmd = uint8_t(g.cmd[kCmdStatus]);
    return Finish(g, error);
}

// Uses the ID bytes alone and ignores the real page and block sizes in `chip`, because
// LoaderIdBlockProbeOf needs the block size the module assumes while it is still searching.
uint32_t LoaderIdBytesBlockSectors(const LoaderChipDesc& chip)
{
    const DeviceRow dev = LoaderFindDevice(chip.id[0], chip.id[1]);
    // No matching row leaves the module at the table's last row, a large-page one.
    if (dev.row >= 0 && dev.row <= 3)
        return 32;
    const uint32_t cellType = (chip.id[2] >> 2) & 3;
    const uint32_t spp = 2u << (chip.id[3] & 3);
    const uint32_t blockBits = (chip.id[3] >> 4) & 3;
    return blockBits ? (128u << blockBits) : (cellType + 1) * spp * 64;
}

int32_t LoaderIdBlockProbeOf(const LoaderChipDesc& chip, uint32_t row)
{
    const DeviceRow dev = LoaderFindDevice(chip.id[0], chip.id[1]);
    const bool small = dev.row >= 0 && dev.row <= 3;
    const uint32_t spb = LoaderIdBytesBlockSectors(chip);
    const uint32_t spp = small ? 1u : 2u << (chip.id[3] & 3);
    const uint32_t ppb = spb / spp;
    // Rounds the pages per block up to a power of two: 64 stays 64, while 192 gives (191 | 96) + 1
    // = 256.
    const uint32_t stride = ((ppb - 1) | (ppb / 2)) + 1;
    // Without a matching row the module assumes a chip select of 0x40000000 sectors.
    const uint64_t capacity = dev.row >= 0 ? dev.chipSectors : 0x40000000u;
    // Only the first page of a block is probed. With a stride of 64, row 128 is probe 2 and row
    // 130 is none.
    if (row % stride != 0)
        return -1;
    const uint32_t k = row / stride;
    if (k >= kIdBlockSearchLimit || uint64_t(k) * spb >= capacity)
        return -1;
    return int32_t(k);
}

// Returns the count to store, which is doubled for planes on even and odd blocks: 5 reserved FTL
// blocks are stored as 10. LoaderPsnToAddr depends on the count kept in `g`.
uint16_t LoaderSetReserved(LoaderGeometry& g, uint16_t rsvdBlkNum)
{
    g.rsvdBlkNum = rsvdBlkNum;
    if (g.planeNum > 1 && !g.dieHalfPlane)
        return uint16_t(rsvdBlkNum * 2);
    return rsvdBlkNum;
}

uint16_t LoaderReservedFromStored(const LoaderGeometry& g, uint16_t stored)
{
    // Undoes the doubling and rounds up, so a stored 9 still reserves 5 blocks.
    if (g.planeNum > 1 && !g.dieHalfPlane)
        return uint16_t((stored + 1) / 2);
    return stored;
}

namespace {

// The die gap: on some chips die d starts at row 2 * d * pagePerDie.
uint32_t ApplyDieGap(const LoaderGeometry& g, uint32_t row)
{
    const bool gapChip = (g.manufIndex == kManufToshiba && !g.dieHalfPlane)
        || (g.manufIndex == kManufSamsung && g.secPerPhyPage > 15 && g.cellType == 1);
    if (!gapChip || g.pagePerDie == 0)
        return row;
    // A chip select no larger than one die has no gap to skip.
    if (uint64_t(g.chipSec[0]) <= uint64_t(g.pagePerDie) * g.secPerPhyPage)
        return row;
    // Adds one empty die's worth of rows for each die passed: with 65536 pages per die, row 65541
    // becomes 131077.
    return row + g.pagePerDie * (row / g.pagePerDie);
}

} // namespace

bool LoaderPsnToAddr(const LoaderGeometry& g, uint32_t psn, FlashAddr& out)
{
    uint32_t r = psn;
    uint32_t cs = 0;
    // Leaves r relative to the chip select found. The test on cs comes first, so chipSec is not
    // read past its end when the sector lies beyond the flash.
    while (cs < 4 && r >= g.chipSec[cs]) {
        r -= g.chipSec[cs];
        ++cs;
    }
    if (cs == 4)
        return false;
    const uint32_t p = r / g.secPerPhyPage;
    const uint32_t ppb = g.pagePerBlock;
    const uint32_t stride = g.RowStride();
    uint32_t row;
    // Compares the flash-wide psn, not r, so the system area is counted from the start of the
    // first chip select and the later ones do not get one of their own.
    const bool beyondSystem = uint64_t(psn) >= uint64_t(g.secPerBlock) * g.rsvdBlkNum;
    if (beyondSystem && g.planeNum > 1) {
        const uint32_t s = g.pageAddrShift;
        // Pages p and p + 1 of an even/odd pair share this page offset when s is 0; the plane is
        // added to the row separately through a0.
        const uint32_t c0 = ((p / 2) >> s) % ppb;
        uint32_t b0;
        uint32_t a0;
        if (!g.dieHalfPlane) {
            // Takes the pair of blocks holding the page. With 64 pages per block, a stride of 64,
            // s = 0 and the first die, p = 130 gives b0 = 128 and c0 = 1, so row 129; p = 131
            // lands one block higher, at row 193.
            b0 = ((p >> s) % g.pagePerDie) / (2 * ppb) * (((2 * ppb - 1) | ppb) + 1);
            a0 = stride;
        } else {
            // Here the planes are half a die apart. With 4096 pages per die and the same p = 130,
            // b0 is 64 and the row 65; p = 131 goes to 65 + 2048 = 2113.
            b0 = (((p >> (s + 1)) % (g.pagePerDie / 2)) / ppb) * stride;
            a0 = g.pagePerDie / 2;
        }
        const uint32_t d = g.pagePerDie * (p / g.pagePerDie);
        row = d + b0 + c0 + a0 * (p % 2);
    } else {
        // The system area is laid out one plane at a time, in plain block order. With 192 pages
        // per block and a stride of 256, p = 200 is page 8 of block 1, row 264.
        row = stride * (p / ppb) + p % ppb;
    }
    out.cs = cs;
    out.row = ApplyDieGap(g, row);
    out.sectorInPage = r % g.secPerPhyPage;
    return true;
}

// Gives the same row as the linear branch of LoaderPsnToAddr, so system blocks can be addressed by
// block and page; `page` must stay below pagePerBlock.
uint32_t LoaderSystemRow(const LoaderGeometry& g, uint32_t block, uint32_t page)
{
    return ApplyDieGap(g, g.RowStride() * block + page);
}

} // namespace cxloader
