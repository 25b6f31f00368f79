// Key schedule, block function and ECB loops of the image cipher.
#include "des_variant.h"

#include <array>
#include <utility>

#include "des_tables.h"

DesForm gDesForm = kDesVariantForm;

namespace {

using des_tables::kBitMask;
using des_tables::kNone;

constexpr uint64_t kHalfMask = (uint64_t{1} << 28) - 1;
constexpr uint64_t kRegisterMask = (uint64_t{1} << 56) - 1;

// Output bit i is input bit table[i]; kNone entries stay 0.
template <std::size_t N>
uint64_t Permute(uint64_t in, const std::array<int8_t, N>& table)
{
    uint64_t out = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const int8_t source = table[i];
        if (source != kNone && (in & kBitMask[static_cast<uint32_t>(source)]) != 0) {
            out |= kBitMask[i];
        }
    }
    return out;
}

// Rotates a width-bit value by s towards bit 0: bits move down by s, the s lowest wrap to the
// top.
uint64_t RotateDown(uint64_t value, uint32_t s, uint32_t width, uint64_t mask)
{
    return ((value >> s) | (value << (width - s))) & mask;
}

// One round's rotation of C (bits 0..27) and D (bits 28..55). FIPS rotates each half on its
// own; the variant rotates the whole 56-bit register, so the s lowest bits (the wrap mask,
// C's lowest) re-enter at the top of D and D's lowest bits move down into the top of C.
uint64_t RotateKey(uint64_t cd, uint32_t s)
{
    if (gDesForm.keyHalvesApart) {
        const uint64_t c = RotateDown(cd & kHalfMask, s, 28, kHalfMask);
        const uint64_t d = RotateDown(cd >> 28, s, 28, kHalfMask);
        return c | d << 28;
    }
    return RotateDown(cd, s, 56, kRegisterMask);
}

// Reverses the order of the four bits of a box value.
uint32_t Reverse4(uint32_t v)
{
    return (v & 1u) << 3 | (v & 2u) << 1 | (v & 4u) >> 1 | (v & 8u) >> 3;
}

// The expansion of the current form.
std::array<int8_t, 64> Expansion()
{
    std::array<int8_t, 64> expansion = des_tables::kE;
    expansion[des_tables::kELastSelection] = gDesForm.expansionLastSource;
    return expansion;
}

// The round function: expansion, subkey, boxes, P.
uint32_t Feistel(uint32_t r, uint64_t subkey, const std::array<int8_t, 64>& expansion)
{
    const uint64_t groups = Permute(r, expansion) ^ subkey;

    uint64_t boxed = 0;
    for (uint32_t j = 0; j < 8; ++j) {
        const uint32_t v = static_cast<uint32_t>(groups >> (8 * j)) & 0x3Fu;
        uint32_t value = des_tables::kBox[j][v];
        if (gDesForm.boxValueMsbFirst) {
            value = Reverse4(value);
        }
        boxed |= static_cast<uint64_t>(value) << (4 * j);
    }
    return static_cast<uint32_t>(Permute(boxed, des_tables::kP));
}

uint64_t LoadBlock(const uint8_t* p)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

void StoreBlock(uint64_t v, uint8_t* p)
{
    for (uint32_t i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

std::size_t RunBlocks(const uint8_t* in, uint8_t* out, std::size_t length, uint32_t keyLow,
    uint32_t keyHigh, int32_t reverse)
{
    uint64_t subkeys[16];
    DESSubKeys(keyLow, keyHigh, subkeys, reverse);
    const std::size_t blocks = length / 8;
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint64_t v = LoadBlock(in + 8 * b);
        StoreBlock(
            DES64(subkeys, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)), out + 8 * b);
    }
    return blocks;
}

} // namespace

void DESSubKeys(uint32_t keyLow, uint32_t keyHigh, uint64_t subkeys[16], int32_t reverse)
{
    uint64_t cd = Permute(static_cast<uint64_t>(keyHigh) << 32 | keyLow, des_tables::kPc1);
    for (uint32_t round = 0; round < 16; ++round) {
        cd = RotateKey(cd, des_tables::kShifts[round]);
        subkeys[round] = Permute(cd, des_tables::kPc2);
    }
    if (reverse != 0) {
        for (uint32_t i = 0; i < 8; ++i) {
            std::swap(subkeys[i], subkeys[15 - i]);
        }
    }
}

uint64_t DES64(const uint64_t subkeys[16], uint32_t low, uint32_t high)
{
    const uint64_t permuted = Permute(static_cast<uint64_t>(high) << 32 | low, des_tables::kIp);
    uint32_t l = static_cast<uint32_t>(permuted);
    uint32_t r = static_cast<uint32_t>(permuted >> 32);
    const std::array<int8_t, 64> expansion = Expansion();
    for (uint32_t round = 0; round < 16; ++round) {
        l ^= Feistel(r, subkeys[round], expansion);
        std::swap(l, r);
    }
    std::swap(l, r); // the last round does not exchange the halves
    return Permute(static_cast<uint64_t>(r) << 32 | l, des_tables::kIpInverse);
}

std::size_t DES_encrypt(
    const uint8_t* in, uint8_t* out, std::size_t length, uint32_t keyLow, uint32_t keyHigh)
{
    return RunBlocks(in, out, length, keyLow, keyHigh, 0);
}

std::size_t DES_decrypt(
    const uint8_t* in, uint8_t* out, std::size_t length, uint32_t keyLow, uint32_t keyHigh)
{
    return RunBlocks(in, out, length, keyLow, keyHigh, 1);
}
