// The image cipher against FIPS 46 DES (OpenSSL's, as the reference): equal in its standard
// form on bit-reversed bytes, different in its variant form under every byte and bit order.
#include <gtest/gtest.h>

// DES_* of OpenSSL 3 are deprecated but are the reference here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "des_variant.h"

namespace {

using Block = std::array<uint8_t, 8>;

// Switches the cipher's form for one test and puts the variant back afterwards.
class FormGuard {
public:
    explicit FormGuard(const DesForm& form) { gDesForm = form; }
    ~FormGuard() { gDesForm = kDesVariantForm; }
    FormGuard(const FormGuard&) = delete;
    FormGuard& operator=(const FormGuard&) = delete;
};

struct Key {
    uint32_t low;
    uint32_t high;
};

Block KeyBytes(const Key& key)
{
    Block b{};
    for (uint32_t i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(key.low >> (8 * i));
        b[4 + i] = static_cast<uint8_t>(key.high >> (8 * i));
    }
    return b;
}

Block Encipher(const Block& in, const Key& key)
{
    Block out{};
    DES_encrypt(in.data(), out.data(), out.size(), key.low, key.high);
    return out;
}

Block Decipher(const Block& in, const Key& key)
{
    Block out{};
    DES_decrypt(in.data(), out.data(), out.size(), key.low, key.high);
    return out;
}

// FIPS 46 DES on one block, bytes in the standard's order (bit 1 = MSB of the first byte).
Block ReferenceDes(const Block& key, const Block& in, bool encipher)
{
    DES_cblock keyBlock;
    std::memcpy(keyBlock, key.data(), key.size());
    DES_key_schedule schedule;
    DES_set_key_unchecked(&keyBlock, &schedule);
    DES_cblock input;
    DES_cblock output;
    std::memcpy(input, in.data(), in.size());
    DES_ecb_encrypt(&input, &output, &schedule, encipher ? DES_ENCRYPT : DES_DECRYPT);
    Block out{};
    std::memcpy(out.data(), output, out.size());
    return out;
}

uint8_t ReverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        r = static_cast<uint8_t>(r | (((b >> i) & 1u) << (7 - i)));
    }
    return r;
}

// A way to map the cipher's bytes onto the standard's: a byte permutation (each one its own
// inverse) and whether the bits of each byte are reversed.
struct Order {
    const char* name;
    std::array<uint8_t, 8> byteAt; // output byte i is input byte byteAt[i]
    bool reverseBits;
};

Block Apply(const Order& order, const Block& in)
{
    Block out{};
    for (uint32_t i = 0; i < 8; ++i) {
        const uint8_t b = in[order.byteAt[i]];
        out[i] = order.reverseBits ? ReverseBits(b) : b;
    }
    return out;
}

// DES seen through `order`: the block and key are mapped to the standard's bytes, and the
// result mapped back.
Block DesUnder(const Order& order, const Block& in, const Key& key, bool encipher)
{
    return Apply(order, ReferenceDes(Apply(order, KeyBytes(key)), Apply(order, in), encipher));
}

constexpr std::array<uint8_t, 8> kSame = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::array<uint8_t, 8> kReversed = {7, 6, 5, 4, 3, 2, 1, 0};
constexpr std::array<uint8_t, 8> kHalvesSwapped = {4, 5, 6, 7, 0, 1, 2, 3};
constexpr std::array<uint8_t, 8> kHalvesReversed = {3, 2, 1, 0, 7, 6, 5, 4};

const Order kBitReversedBytes{"bit-reversed bytes", kSame, true};

const Order kAllOrders[] = {
    {"as is", kSame, false},
    kBitReversedBytes,
    {"big-endian", kReversed, false},
    {"big-endian, bit-reversed", kReversed, true},
    {"halves swapped", kHalvesSwapped, false},
    {"halves swapped, bit-reversed", kHalvesSwapped, true},
    {"big-endian halves", kHalvesReversed, false},
    {"big-endian halves, bit-reversed", kHalvesReversed, true},
};

Block RandomBlock(std::mt19937& rng)
{
    Block b{};
    for (auto& byte : b) {
        byte = static_cast<uint8_t>(rng());
    }
    return b;
}

Key RandomKey(std::mt19937& rng)
{
    const uint32_t low = rng();
    return Key{low, static_cast<uint32_t>(rng())};
}

TEST(ImgcryptCipher, StandardFormIsFipsDesOnBitReversedBytes)
{
    const FormGuard standard(kDesStandardForm);
    std::mt19937 rng(46);
    std::vector<std::pair<Key, Block>> samples = {
        {{0, 0}, {}},
        {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0x01234567u, 0x89ABCDEFu}, {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74}},
    };
    for (uint32_t i = 0; i < 200; ++i) {
        const Key key = RandomKey(rng);
        samples.emplace_back(key, RandomBlock(rng));
    }
    for (const auto& [key, block] : samples) {
        EXPECT_EQ(Encipher(block, key), DesUnder(kBitReversedBytes, block, key, true))
            << std::hex << key.low << ':' << key.high;
        EXPECT_EQ(Decipher(block, key), DesUnder(kBitReversedBytes, block, key, false))
            << std::hex << key.low << ':' << key.high;
    }
}

struct FormCase {
    const char* name;
    DesForm form;
};

class ImgcryptNonStandardForm : public testing::TestWithParam<FormCase> { };

// Every form that departs from the standard in at least one place, the variant included,
// matches DES under none of the byte and bit orders.
TEST_P(ImgcryptNonStandardForm, DiffersFromDesUnderEveryOrder)
{
    const FormGuard form(GetParam().form);
    std::mt19937 rng(1977);
    for (uint32_t sample = 0; sample < 16; ++sample) {
        const Key key = RandomKey(rng);
        const Block block = RandomBlock(rng);
        const Block ours = Encipher(block, key);
        for (const Order& order : kAllOrders) {
            EXPECT_NE(ours, DesUnder(order, block, key, true)) << order.name;
        }
    }
}

constexpr DesForm kOnlyExpansion{kDesVariantForm.expansionLastSource, true, true};
constexpr DesForm kOnlyRotation{0, kDesVariantForm.keyHalvesApart, true};
constexpr DesForm kOnlyBoxOrder{0, true, kDesVariantForm.boxValueMsbFirst};

INSTANTIATE_TEST_SUITE_P(Forms, ImgcryptNonStandardForm,
    testing::Values(FormCase{"Variant", kDesVariantForm}, FormCase{"OnlyExpansion", kOnlyExpansion},
        FormCase{"OnlyRotation", kOnlyRotation}, FormCase{"OnlyBoxOrder", kOnlyBoxOrder}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// Images already enciphered must stay readable: these values pin the variant.
TEST(ImgcryptCipher, VariantKeepsItsKnownOutput)
{
    const Block plain = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    EXPECT_EQ(Encipher(plain, {0x01234567u, 0x89ABCDEFu}),
        (Block{0xA2, 0x41, 0xC3, 0x3A, 0x46, 0x06, 0xF8, 0x4A}));
    EXPECT_EQ(Encipher(Block{}, {0, 0}), (Block{0x18, 0xA9, 0x99, 0xDA, 0x30, 0xAD, 0x2E, 0xDE}));
}

TEST(ImgcryptCipher, DecryptInvertsEncryptForRandomKeys)
{
    std::mt19937 rng(5);
    for (uint32_t trial = 0; trial < 64; ++trial) {
        const Key key = RandomKey(rng);
        const std::size_t length = rng() % 80;
        const std::size_t whole = length / 8 * 8;
        std::vector<uint8_t> plain(length);
        for (auto& b : plain) {
            b = static_cast<uint8_t>(rng());
        }
        std::vector<uint8_t> cipher(length, 0xA5);
        ASSERT_EQ(DES_encrypt(plain.data(), cipher.data(), length, key.low, key.high), length / 8);
        for (std::size_t i = whole; i < length; ++i) {
            EXPECT_EQ(cipher[i], 0xA5) << "remainder byte " << i << " was written";
        }
        if (whole > 0) {
            EXPECT_NE(std::memcmp(cipher.data(), plain.data(), whole), 0);
        }

        std::copy(plain.begin() + static_cast<std::ptrdiff_t>(whole), plain.end(),
            cipher.begin() + static_cast<std::ptrdiff_t>(whole));
        // Deciphering in place: in == out is allowed.
        ASSERT_EQ(DES_decrypt(cipher.data(), cipher.data(), length, key.low, key.high), length / 8);
        EXPECT_EQ(cipher, plain) << std::hex << key.low << ':' << key.high;
    }
}

} // namespace
