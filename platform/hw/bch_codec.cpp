// Check-value codec of the emulated BCH engine (see bch_codec.h).
#include "bch_codec.h"

#include <bit>
#include <cstring>

#include "seeded_mix.h"

namespace cx::hw {
namespace {

// The copy allows an unaligned p. The word comes out in host byte order, so check values, and with
// them the parity bytes, depend on the host's endianness.
uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Check value over (level, data, spare): four lanes of multiply-mix over 8-byte words, so a
// codeword costs a few hundred multiplications rather than one per byte; any change of a byte,
// of the level or of the sizes changes it.
uint64_t check_value(const CodewordFormat& f, const uint8_t* data, const uint8_t* spare)
{
    uint64_t lane[4] = {0xCBF29CE484222325ull ^ (uint64_t(f.level) << 32) ^ f.data_bytes,
        0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull};
    uint32_t i = 0;
    for (; i + 32 <= f.data_bytes; i += 32) {
        for (unsigned k = 0; k < 4; ++k)
            lane[k] = (lane[k] ^ load64(data + i + 8 * k)) * 0x100000001B3ull;
    }
    uint64_t tail = lane[0] ^ mix_bits(lane[1]) ^ mix_bits(lane[2] + 1) ^ mix_bits(lane[3] + 2);
    for (; i < f.data_bytes; ++i)
        tail = (tail ^ data[i]) * 0x100000001B3ull;
    for (uint32_t k = 0; k < f.spare_bytes; ++k)
        tail = (tail ^ spare[k]) * 0x100000001B3ull;
    return mix_bits(tail);
}

// Bits set in `n` bytes (0 for a mask with no flips, the common case, at word speed).
uint32_t count_bits(const uint8_t* p, uint32_t n)
{
    uint64_t any = 0;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
        any |= load64(p + i);
    for (uint32_t k = i; k < n; ++k)
        any |= p[k];
    if (any == 0)
        return 0;
    uint32_t bits = 0;
    for (i = 0; i + 8 <= n; i += 8) {
        uint64_t v = load64(p + i);
        // The steps sum bits in pairs, then nibbles, then bytes: a byte 0xFF becomes 0xAA, 0x44
        // and finally 8. The multiplication adds the eight byte counts into the top byte, where
        // the largest sum, 64, still fits.
        v = v - ((v >> 1) & 0x5555555555555555ull);
        v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
        v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
        bits += uint32_t((v * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; ++i)
        bits += uint32_t(std::popcount(p[i]));
    return bits;
}

// Whether all `n` bytes are 0xFF.
bool all_erased(const uint8_t* p, uint32_t n)
{
    uint64_t all = ~0ull;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
        all &= load64(p + i);
    // The 56 high ones keep a single tail byte from clearing the rest of the accumulator.
    for (; i < n; ++i)
        all &= 0xFFFFFFFFFFFFFF00ull | p[i];
    return all == ~0ull;
}

void fill_parity(const CodewordFormat& f, uint64_t check, uint8_t* parity)
{
    uint32_t n = f.size - f.data_bytes - f.spare_bytes;
    uint64_t state = check;
    for (uint32_t i = 0; i < n; i += 8) {
        state = seeded_mix(state);
        for (uint32_t k = 0; k < 8 && i + k < n; ++k)
            parity[i + k] = uint8_t(state >> (8 * k));
    }
}

} // namespace

std::optional<CodewordFormat> chunk_format(uint32_t level)
{
    switch (level) {
    case 16:
        return CodewordFormat{1024, 4, 1056, 16, 16};
    case 24:
        return CodewordFormat{1024, 4, 1070, 24, 24};
    case 40:
        return CodewordFormat{1024, 4, 1098, 40, 40};
    case 60:
        return CodewordFormat{1024, 4, 1133, 60, 60};
    default:
        return std::nullopt;
    }
}

std::optional<CodewordFormat> sector_format(uint32_t level)
{
    switch (level) {
    case 8:
        return CodewordFormat{512, 2, 528, 8, 8};
    case 14:
        return CodewordFormat{512, 2, 538, 14, 14};
    default:
        return std::nullopt;
    }
}

// The full level stays in the format, and so in the check value, while correction stops at 8 bits.
// Level 24 gives a 528-byte codeword that corrects 8, yet it fails the check when read at level
// 40.
CodewordFormat small_page_format(uint32_t level)
{
    return CodewordFormat{512, 2, 528, level, level < 8 ? level : 8};
}

CodewordFormat raw_chunk_format(uint32_t spare_bytes)
{
    return CodewordFormat{1024, spare_bytes, 1024 + spare_bytes, 0, 0};
}

CodewordFormat raw_sector_format() { return CodewordFormat{512, 2, 514, 0, 0}; }

void encode_codeword(
    const CodewordFormat& f, const uint8_t* data, const uint16_t* spare_words, uint8_t* out)
{
    std::memcpy(out, data, f.data_bytes);
    uint8_t* spare = out + f.data_bytes;
    // Spare bytes that no sector word covers keep this 0xFF. A null spare_words stores 0xFFFF for
    // each sector.
    std::memset(spare, 0xFF, f.spare_bytes);
    for (uint32_t s = 0; s < f.sectors() && 2 * s + 1 < f.spare_bytes; ++s) {
        uint16_t w = spare_words ? spare_words[s] : 0xFFFF;
        spare[2 * s] = uint8_t(w);
        spare[2 * s + 1] = uint8_t(w >> 8);
    }
    if (!f.raw())
        fill_parity(f, check_value(f, out, spare), spare + f.spare_bytes);
}

DecodeResult decode_codeword(const CodewordFormat& f, const uint8_t* stored, const uint8_t* flips,
    uint8_t* data, uint16_t* spare_words)
{
    DecodeResult r;
    r.flipped_bits = count_bits(flips, f.size);
    const bool erased = all_erased(stored, f.size);

    bool deliver_flipped = false;
    // Raw is tested first, so a raw read reports neither erased nor uncorrectable, even when all
    // its bytes are 0xFF.
    if (f.raw()) {
        deliver_flipped = true;
    } else if (erased && r.flipped_bits <= f.correctable) {
        // The controller's erased rule: a chunk of all-ones cells with no more flipped bits than
        // the level corrects is erased (0xFF, no error); with more it is uncorrectable.
        r.erased = true;
    } else if (erased) {
        r.uncorrectable = true;
        deliver_flipped = true;
    } else {
        // The largest parity area among the formats above is 1133 - 1024 - 4 = 105 bytes. A format
        // with more than 128 would overrun this buffer.
        uint8_t parity[128];
        uint32_t parity_bytes = f.size - f.data_bytes - f.spare_bytes;
        // The parity is recomputed from the stored bytes, which never contain the flips. A
        // mismatch therefore points to how the codeword was programmed, not to bit errors. At
        // level 24, a matching codeword with 24 flips is corrected and one with 25 is not.
        fill_parity(f, check_value(f, stored, stored + f.data_bytes), parity);
        bool check_ok
            = std::memcmp(parity, stored + f.data_bytes + f.spare_bytes, parity_bytes) == 0;
        if (check_ok && r.flipped_bits <= f.correctable) {
            r.corrected = r.flipped_bits;
        } else {
            r.uncorrectable = true;
            deliver_flipped = true;
        }
    }

    uint8_t spare[4];
    if (r.erased) {
        std::memset(data, 0xFF, f.data_bytes);
        std::memset(spare, 0xFF, sizeof spare);
    } else {
        std::memcpy(data, stored, f.data_bytes);
        for (uint32_t i = 0; i < f.spare_bytes && i < 4; ++i)
            spare[i] = stored[f.data_bytes + i];
        if (deliver_flipped && r.flipped_bits) {
            for (uint32_t i = 0; i < f.data_bytes; ++i)
                data[i] ^= flips[i];
            for (uint32_t i = 0; i < f.spare_bytes && i < 4; ++i)
                spare[i] ^= flips[f.data_bytes + i];
        }
    }
    for (uint32_t s = 0; s < f.sectors(); ++s) {
        // A sector without stored spare bytes gets 0xFFFF, as the second sector of a raw chunk
        // with 2 spare bytes does. The test also keeps unset entries of spare from being read.
        spare_words[s] = 2 * s + 1 < f.spare_bytes
            ? uint16_t(spare[2 * s] | (spare[2 * s + 1] << 8))
            : uint16_t(0xFFFF);
    }
    return r;
}

} // namespace cx::hw
