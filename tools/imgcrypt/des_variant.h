// The image cipher: a 64-bit block cipher of the DES family, used in ECB mode.
//
// It follows FIPS 46 DES in structure, tables and round count, numbers bits from the least
// significant end (bit k of a block is FIPS bit k + 1; a block is 8 bytes read little-endian),
// and differs from the standard in three places, collected in DesForm:
//
//   1. Expansion. The last selection of the last group (position 5 of group 7, which feeds
//      box 7) takes bit 16 of R instead of FIPS's bit 0 (FIPS bit 32 ... 1 wrap-around).
//   2. Key rotation. FIPS rotates the 28-bit halves C (bits 0..27) and D (bits 28..55) each on
//      its own. Here the wrapping bits are picked by the mask of the s lowest bits of the whole
//      56-bit register and re-enter at its top, so C and D rotate as one register: the lowest
//      bits of D cross into the top of C and the lowest bits of C into the top of D.
//   3. Box placement. FIPS puts the most significant bit of box j's 4-bit value at the lowest
//      of its four positions (bit 4j in this numbering). Here the value goes in the other way
//      round, least significant bit at bit 4j (that is, value << 4j).
//
// With the three places in their FIPS form the cipher is FIPS 46 DES on blocks and keys whose
// bytes are each bit-reversed. The programs that read the enciphered images expect the
// variant, so the two forms are not interchangeable.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the cipher departs from FIPS 46; see the file comment.
struct DesForm {
    int8_t expansionLastSource; // source bit of R for the expansion's last selection
    bool keyHalvesApart;        // rotate C and D each on its own (FIPS) or as one register
    bool boxValueMsbFirst;      // box value's MSB at bit 4j (FIPS) or its LSB there
};

// The form the images are enciphered with.
inline constexpr DesForm kDesVariantForm{16, false, false};

// FIPS 46 in all three places; for checking the cipher against a reference implementation.
inline constexpr DesForm kDesStandardForm{0, true, true};

// The form DESSubKeys and DES64 use; kDesVariantForm unless a test switches it.
extern DesForm gDesForm;

// Key schedule: fills subkeys[0..15] (48 bits each, as eight 6-bit groups in the low bits of
// each byte) from the key whose bits 0..31 are keyLow and bits 32..63 keyHigh. With reverse
// non-zero the subkeys come in reverse order, which turns enciphering into deciphering.
void DESSubKeys(uint32_t keyLow, uint32_t keyHigh, uint64_t subkeys[16], int32_t reverse);

// Enciphers one block given as its low and high 32-bit words; returns the 64-bit result.
uint64_t DES64(const uint64_t subkeys[16], uint32_t low, uint32_t high);

// Enciphers length / 8 whole blocks from in to out (in == out is allowed); a remainder of fewer
// than 8 bytes is not touched. Returns the number of blocks.
std::size_t DES_encrypt(
    const uint8_t* in, uint8_t* out, std::size_t length, uint32_t keyLow, uint32_t keyHigh);

// Inverts DES_encrypt under the same key; returns the number of blocks.
std::size_t DES_decrypt(
    const uint8_t* in, uint8_t* out, std::size_t length, uint32_t keyLow, uint32_t keyHigh);
