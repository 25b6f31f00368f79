// Tables of the image cipher, in its own bit numbering.
//
// Bit k of a block or key (value 2^k of the little-endian 64-bit word) is FIPS 46 bit k + 1, so
// every FIPS table appears here with its entries lowered by 1. Entry i of a permutation names
// the source bit of output bit i. 48-bit quantities (expansion output, subkeys) are kept as
// eight 8-bit groups, group j in bits 8j..8j+5 feeding box j; the two spare positions of each
// group are -1 and produce no bit.
#pragma once

#include <array>
#include <cstdint>

namespace des_tables {

// Spare position of a 48-bit quantity held as eight 8-bit groups.
inline constexpr int8_t kNone = -1;

// Entry k is the word with only bit k set; every permutation tests and sets bits through it.
inline constexpr std::array<uint64_t, 64> kBitMask = [] {
    std::array<uint64_t, 64> masks{};
    for (uint32_t k = 0; k < 64; ++k) {
        masks[k] = uint64_t{1} << k;
    }
    return masks;
}();

namespace detail {

// Lowers every entry of a 1-based FIPS table by one.
template <std::size_t N>
constexpr std::array<int8_t, N> ZeroBased(const std::array<int8_t, N>& fips)
{
    std::array<int8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = static_cast<int8_t>(fips[i] - 1);
    }
    return out;
}

// Spreads a 48-entry FIPS selection over eight groups of six, lowered by one.
constexpr std::array<int8_t, 64> Grouped(const std::array<int8_t, 48>& fips)
{
    std::array<int8_t, 64> out{};
    for (std::size_t j = 0; j < 8; ++j) {
        for (std::size_t i = 0; i < 8; ++i) {
            out[8 * j + i] = i < 6 ? static_cast<int8_t>(fips[6 * j + i] - 1) : kNone;
        }
    }
    return out;
}

inline constexpr std::array<int8_t, 64> kFipsIp
    = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6,
        64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
        61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

inline constexpr std::array<int8_t, 64> kFipsIpInverse
    = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22, 62, 30,
        37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
        34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25};

inline constexpr std::array<int8_t, 48> kFipsE
    = {32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13, 12, 13, 14, 15, 16, 17, 16, 17,
        18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

inline constexpr std::array<int8_t, 32> kFipsP = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5,
    18, 31, 10, 2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};

inline constexpr std::array<int8_t, 56> kFipsPc1 = {57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34,
    26, 18, 10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7, 62,
    54, 46, 38, 30, 22, 14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4};

inline constexpr std::array<int8_t, 48> kFipsPc2
    = {14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2, 41,
        52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The FIPS boxes as printed: box, row, column.
inline constexpr uint8_t kFipsBoxes[8][4][16]
    = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
           {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
           {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
           {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
        {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
            {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
            {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
            {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
        {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
            {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
            {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
            {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
        {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
            {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
            {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
            {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
        {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
            {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
            {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
            {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
        {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
            {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
            {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
            {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
        {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
            {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
            {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
            {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
        {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
            {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
            {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
            {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Every row of every box holds each 4-bit value once; catches a mistyped entry.
constexpr bool BoxRowsArePermutations()
{
    for (const auto& box : kFipsBoxes) {
        for (const auto& row : box) {
            uint32_t seen = 0;
            for (const uint8_t value : row) {
                seen |= 1u << value;
            }
            if (seen != 0xFFFFu) {
                return false;
            }
        }
    }
    return true;
}
static_assert(BoxRowsArePermutations());

} // namespace detail

inline constexpr std::array<int8_t, 64> kIp = detail::ZeroBased(detail::kFipsIp);
inline constexpr std::array<int8_t, 64> kIpInverse = detail::ZeroBased(detail::kFipsIpInverse);
inline constexpr std::array<int8_t, 64> kE = detail::Grouped(detail::kFipsE);
inline constexpr std::array<int8_t, 32> kP = detail::ZeroBased(detail::kFipsP);
inline constexpr std::array<int8_t, 56> kPc1 = detail::ZeroBased(detail::kFipsPc1);
inline constexpr std::array<int8_t, 64> kPc2 = detail::Grouped(detail::kFipsPc2);

// Position of the expansion's last selection: bit 5 of group 7.
inline constexpr uint32_t kELastSelection = 8 * 7 + 5;

// Boxes indexed directly by the 6-bit group value v: the FIPS row is bit 0 (high) and bit 5
// (low) of v, the column bits 1..4 of v with bit 1 most significant, as the group's bit 0 is
// the first bit FIPS feeds the box.
inline constexpr std::array<std::array<uint8_t, 64>, 8> kBox = [] {
    std::array<std::array<uint8_t, 64>, 8> boxes{};
    for (uint32_t j = 0; j < 8; ++j) {
        for (uint32_t v = 0; v < 64; ++v) {
            const uint32_t row = ((v & 1u) << 1) | ((v >> 5) & 1u);
            const uint32_t col = ((v >> 1) & 1u) << 3 | ((v >> 2) & 1u) << 2 | ((v >> 3) & 1u) << 1
                | ((v >> 4) & 1u);
            boxes[j][v] = detail::kFipsBoxes[j][row][col];
        }
    }
    return boxes;
}();

// Key-schedule rotation of each round, in bits.
inline constexpr std::array<uint8_t, 16> kShifts = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

} // namespace des_tables
