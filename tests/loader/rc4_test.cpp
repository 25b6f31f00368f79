// RC4 against the published test vectors, and the properties the ID block relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loader_rc4.h"
#include "loader_settings.h"

namespace cxloader {
namespace {

// Checks the loader's RC4 against known key and text pairs, then checks how its key stream is
// carried along. The cipher works in place on the caller's buffer and advances the Rc4State it is
// given, so LoaderRc4KeySetup has to run before the first byte and again before each independent
// message. LoaderIdBlockCipher is compared with those same two calls made by hand.
struct Rc4Vector {
    const char* key;
    const char* plain;
    std::vector<uint8_t> cipher;
};

class Rc4VectorTest : public ::testing::TestWithParam<Rc4Vector> { };

TEST_P(Rc4VectorTest, EnciphersToThePublishedBytes)
{
    const Rc4Vector& v = GetParam();
    // strlen leaves out the closing zero, so "Plaintext" gives nine bytes to match its nine cipher
    // bytes. A key or text with a zero byte inside would be cut short there.
    std::vector<uint8_t> buf(v.plain, v.plain + std::strlen(v.plain));
    Rc4State st;
    LoaderRc4KeySetup(st, reinterpret_cast<const uint8_t*>(v.key), std::strlen(v.key));
    LoaderRc4Cipher(st, buf.data(), buf.size());
    EXPECT_EQ(buf, v.cipher);
}

INSTANTIATE_TEST_SUITE_P(Published, Rc4VectorTest,
    ::testing::Values(
        Rc4Vector{"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
        Rc4Vector{"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
        Rc4Vector{"Secret", "Attack at dawn",
            {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}}));

TEST(Rc4, ConsecutiveCallsContinueTheKeyStream)
{
    const std::string key = "Key";
    std::vector<uint8_t> whole(300, 0x5A);
    std::vector<uint8_t> pieces = whole;
    Rc4State a;
    LoaderRc4KeySetup(a, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    LoaderRc4Cipher(a, whole.data(), whole.size());
    Rc4State b;
    LoaderRc4KeySetup(b, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // The pieces are 7, 256 and 37 bytes, 300 in all. RC4's eight-bit index stands at 7 after the
    // first, wraps past 255 during the second and is back at 7, so a state not fully kept between
    // calls would show.
    LoaderRc4Cipher(b, pieces.data(), 7);
    LoaderRc4Cipher(b, pieces.data() + 7, 256);
    LoaderRc4Cipher(b, pieces.data() + 263, 37);
    EXPECT_EQ(whole, pieces);
}

TEST(Rc4, IdBlockCipherUsesTheSixteenByteKeyFromTheStartOfTheStream)
{
    std::vector<uint8_t> sector(512);
    for (size_t i = 0; i < sector.size(); ++i)
        sector[i] = uint8_t(i * 7);
    std::vector<uint8_t> expected = sector;
    Rc4State st;
    LoaderRc4KeySetup(st, kIdBlockKey.data(), 16);
    LoaderRc4Cipher(st, expected.data(), expected.size());

    std::vector<uint8_t> first = sector;
    LoaderIdBlockCipher(first.data(), first.size());
    EXPECT_EQ(first, expected);
    // A second sector is enciphered from a fresh schedule, not from where the first stopped.
    std::vector<uint8_t> second = sector;
    LoaderIdBlockCipher(second.data(), second.size());
    EXPECT_EQ(second, first);
    // RC4 XORs the data with the key stream, so a second pass with the same stream cancels the
    // first and gives the plain sector back.
    LoaderIdBlockCipher(second.data(), second.size());
    EXPECT_EQ(second, sector);
}

TEST(Rc4, EmptyKeyDoesNotCrash)
{
    uint8_t buf[4] = {1, 2, 3, 4};
    Rc4State st;
    // A key schedule that takes its index modulo the key length would divide by zero here. Only
    // the return is tested, not the bytes produced.
    LoaderRc4KeySetup(st, nullptr, 0);
    LoaderRc4Cipher(st, buf, sizeof buf);
    SUCCEED();
}

} // namespace
} // namespace cxloader
