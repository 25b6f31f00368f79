// Device, maker, command and lower-page tables (see loader_id_tables.h).
#include "loader_id_tables.h"

namespace cxloader {

namespace {

// Constant tables and stateless lookups turn ID bytes into a maker index, a capacity and a bus
// width, and then a maker index into commands and lower pages. The maker index links them, since
// it picks both the command overrides and the page pairing. A failed lookup is reported in the
// returned value, so callers have to test for it. Row positions are returned too, so reordering
// the device table changes results.
struct DeviceCodeRow {
    uint8_t code;
    bool bus16;
    uint32_t sectors;
};

// Searched in order; rows 0 to 3 are the 512-byte-page devices, row 4 the one with two row cycles.
constexpr DeviceCodeRow kDeviceCodes[32] = {
    {0x75, false, 0x10000},
    {0x76, false, 0x20000},
    {0x79, false, 0x40000},
    {0x71, false, 0x80000},
    {0xF1, false, 0x40000},
    {0xD1, false, 0x40000},
    {0xDA, false, 0x80000},
    {0xDC, false, 0x100000},
    {0xD3, false, 0x200000},
    {0xD5, false, 0x400000},
    {0xAA, false, 0x80000},
    {0xAC, false, 0x100000},
    {0xA3, false, 0x200000},
    {0xA5, false, 0x400000},
    {0xD7, false, 0x800000},
    {0xD9, false, 0x1000000},
    {0x48, false, 0x400000},
    {0x68, false, 0x800000},
    {0x88, false, 0x1000000},
    {0xA8, false, 0x2000000},
    {0xDE, false, 0x1000000},
    {0x3A, false, 0x1000000},
    {0x3C, false, 0x2000000},
    {0x46, true, 0x20000},
    {0x72, true, 0x40000},
    {0xB1, true, 0x40000},
    {0xBA, true, 0x80000},
    {0xBC, true, 0x100000},
    {0xB3, true, 0x200000},
    {0xB5, true, 0x400000},
    {0xB7, true, 0x800000},
    {0xB9, true, 0x1000000},
};

// The position is the maker index, so the order must agree with the kManuf constants; only the
// last entry is remapped.
constexpr uint8_t kMakerCodes[8] = {0xEC, 0x98, 0xAD, 0xC1, 0x2C, 0x07, 0x20, 0x89};

} // namespace

uint8_t LoaderManufIndex(uint8_t makerCode)
{
    for (uint8_t i = 0; i < 8; ++i) {
        if (kMakerCodes[i] == makerCode)
            return i == 7 ? kManufMicron : i;
    }
    return kManufUnknown;
}

DeviceRow LoaderFindDevice(uint8_t makerCode, uint8_t deviceCode)
{
    // The first match wins, even over a later exact one: 0xBA is 0xAA + 16 and returns row 10, not
    // its own row 26, with the same capacity and bus width.
    for (int r = 0; r < 32; ++r) {
        const DeviceCodeRow& d = kDeviceCodes[r];
        // The 16-bit variant is the code plus 16 without wrapping past 0xFF, as the module matches
        // it: a code below 16 is no variant of a code near 0xFF.
        const bool plus16 = uint32_t(d.code) + 16 == uint32_t(deviceCode);
        if (d.code != deviceCode && !plus16)
            continue;
        DeviceRow out{r, d.bus16 || plus16, d.sectors};
        // Only the capacity is halved for this maker; the row number stays that of the table.
        if (makerCode == 0x98 && deviceCode == 0xDE)
            out.chipSectors = 0x800000;
        return out;
    }
    return DeviceRow{-1, false, 0};
}

void LoaderCmdTable(uint8_t manufIndex, uint16_t (&cmd)[kCmdCount])
{
    constexpr uint16_t kDefault[kCmdCount] = {0x0030, 0x8010, 0x60D0, 0x0070, 0x6030, 0x8111,
        0x60D0, 0x0070, 0x8080, 0x0070, 0x0070, 0x8015, 0x0085, 0x05E0, 0x0030, 0x8510, 0x0035};
    // Every entry is written first, so a maker without overrides, or an unknown one, ends with the
    // full default set.
    for (uint32_t i = 0; i < kCmdCount; ++i)
        cmd[i] = kDefault[i];
    if (manufIndex == kManufToshiba) {
        cmd[kCmdProgTwoPlane] = 0x8010;
        cmd[kCmdStatusTwoPlane] = 0x0071;
        cmd[kCmdStatusPlane0] = 0x00F1;
        cmd[kCmdStatusPlane1] = 0x00F2;
    } else if (manufIndex == kManufMicron) {
        cmd[kCmdProgTwoPlane] = 0x8010;
        cmd[kCmdStatusPlane0] = 0x0078;
        cmd[kCmdStatusPlane1] = 0x0078;
        cmd[kCmdDataOutPlane] = 0x06E0;
    }
}

uint8_t LoaderLowerPage(
    uint32_t k, bool largePage, uint8_t cellType, uint8_t manufIndex, uint32_t secPerPhyPage)
{
    if (!largePage || cellType == 0)
        return uint8_t(k);
    if (k < 2)
        return uint8_t(k);
    if (cellType == 1) {
        const bool pairedByTwo
            = manufIndex == kManufHynix || (manufIndex == kManufSamsung && secPerPhyPage <= 15);
        // Index 2 gives page 3 and index 3 gives page 5.
        if (!pairedByTwo)
            return uint8_t(2 * k - 1);
        if (k < 4)
            return uint8_t(k);
        // Lower pages come in twos: indexes 4, 5, 6 and 7 give pages 6, 7, 10 and 11.
        return uint8_t(k % 2 == 0 ? 2 * k - 2 : 2 * k - 3);
    }
    // Cell types 2 and 3 step by three pages: index 2 gives 3, index 3 gives 6. Index 87 gives
    // 258, which the 8-bit result wraps to 2.
    return uint8_t(3 * k - 3);
}

} // namespace cxloader
