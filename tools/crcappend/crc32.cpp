// The trailer CRC: table generation and the byte-at-a-time update.
#include "crc32.h"

namespace {

constexpr std::array<uint32_t, 256> BuildTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 24;
        for (uint32_t bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x80000000u) != 0 ? (reg << 1) ^ kCrc32Polynomial : reg << 1;
        }
        table[i] = reg;
    }
    return table;
}

// Built by the compiler, so the table cannot disagree with the polynomial above.
constexpr std::array<uint32_t, 256> kTable = BuildTable();
// Byte 1 starts at bit 24, reaches bit 31 after seven shifts, and the eighth drops it and XORs in
// the polynomial.
static_assert(kTable[1] == kCrc32Polynomial);

} // namespace

const std::array<uint32_t, 256> gTable_Crc32 = kTable;

uint32_t CRC_32_Update(uint32_t crc, const uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        // The register's outgoing top byte, XORed with the data byte, picks the entry; from crc 0,
        // byte 1 gives kTable[1].
        crc = (crc << 8) ^ kTable[(data[i] ^ (crc >> 24)) & 0xFFu];
    }
    return crc;
}

uint32_t CRC_32(const uint8_t* data, std::size_t length) { return CRC_32_Update(0, data, length); }

uint32_t CRC_32CheckBuffer(const uint8_t* data, std::size_t length)
{
    // Must come before the unsigned subtraction below, where a length of 3 would wrap to a huge
    // payload.
    if (length <= kCrc32TrailerSize) {
        return 0;
    }
    const std::size_t payload = length - kCrc32TrailerSize;
    const uint8_t* trailer = data + payload;
    const uint32_t stored = static_cast<uint32_t>(trailer[0])
        | static_cast<uint32_t>(trailer[1]) << 8 | static_cast<uint32_t>(trailer[2]) << 16
        | static_cast<uint32_t>(trailer[3]) << 24;
    const uint32_t crc = CRC_32(data, payload);
    // An all-zero payload has CRC 0, so with a zero trailer it matches and still returns 0.
    return crc == stored ? crc : 0;
}
