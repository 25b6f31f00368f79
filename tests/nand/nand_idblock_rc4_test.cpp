// RC4 of the ID-block sectors: the published test vectors, the stream carried across calls, and
// agreement with the boot loader's own cipher and settings.
//
// The loader and the module implement RC4 separately and each keep their own copy of the
// ID-block key and tag, so these tests are what tells a one-sided change of either.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "loader_rc4.h"
#include "loader_settings.h"
#include "nand/idblock_settings.h"
#include "nand/nand_rc4.h"

namespace {

struct Rc4Vector {
    const char* key;
    const char* plaintext;
    std::vector<u8> ciphertext;
};

// Published vectors of the RC4 description (key, plaintext, ciphertext).
const Rc4Vector kVectors[] = {
    {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
    {"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
    {"Secret", "Attack at dawn",
        {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
};

std::vector<u8> Bytes(const char* s) { return std::vector<u8>(s, s + strlen(s)); }

TEST(NandRc4, EnciphersThePublishedVectors)
{
    for (const Rc4Vector& v : kVectors) {
        std::vector<u8> key = Bytes(v.key);
        std::vector<u8> buf = Bytes(v.plaintext);
        NandRc4State st;
        NAND_RC4_KeySetup(&st, (u32)key.size(), key.data());
        NAND_RC4_Cipher(&st, (u32)buf.size(), buf.data());
        EXPECT_EQ(buf, v.ciphertext) << "key " << v.key;
    }
}

TEST(NandRc4, DeciphersWhatItEnciphered)
{
    for (const Rc4Vector& v : kVectors) {
        std::vector<u8> key = Bytes(v.key);
        std::vector<u8> buf = v.ciphertext;
        NandRc4State st;
        NAND_RC4_KeySetup(&st, (u32)key.size(), key.data());
        NAND_RC4_Cipher(&st, (u32)buf.size(), buf.data());
        EXPECT_EQ(buf, Bytes(v.plaintext)) << "key " << v.key;
    }
}

TEST(NandRc4, ConsecutiveCallsContinueTheKeyStream)
{
    const Rc4Vector& v = kVectors[0];
    std::vector<u8> key = Bytes(v.key);
    std::vector<u8> buf = Bytes(v.plaintext);
    NandRc4State st;
    NAND_RC4_KeySetup(&st, (u32)key.size(), key.data());
    NAND_RC4_Cipher(&st, 1, buf.data());
    NAND_RC4_Cipher(&st, 3, buf.data() + 1);
    NAND_RC4_Cipher(&st, (u32)buf.size() - 4, buf.data() + 4);
    EXPECT_EQ(buf, v.ciphertext);
}

TEST(NandRc4, AnEmptyKeyIsTheOneByteZeroKeyAsTheLoaderReadsIt)
{
    const u8 zero = 0;
    std::array<u8, 32> mine{}, zeroKey{}, loaders{};
    NandRc4State st;
    NAND_RC4_KeySetup(&st, 0, nullptr);
    NAND_RC4_Cipher(&st, (u32)mine.size(), mine.data());
    NAND_RC4_KeySetup(&st, 1, &zero);
    NAND_RC4_Cipher(&st, (u32)zeroKey.size(), zeroKey.data());
    cxloader::Rc4State lst;
    cxloader::LoaderRc4KeySetup(lst, nullptr, 0);
    cxloader::LoaderRc4Cipher(lst, loaders.data(), loaders.size());
    EXPECT_EQ(mine, zeroKey);
    EXPECT_EQ(mine, loaders);
}

TEST(NandIdBlockSettings, KeyAndTagAreTheLoaders)
{
    ASSERT_EQ(sizeof(kIdBlockKey), cxloader::kIdBlockKey.size());
    EXPECT_EQ(0, memcmp(kIdBlockKey, cxloader::kIdBlockKey.data(), sizeof(kIdBlockKey)));
    EXPECT_EQ(kIdBlockTag, cxloader::kIdBlockTag);
}

TEST(NandIdBlockSettings, SectorDecipheringMatchesTheLoadersEncipherment)
{
    std::array<u8, 512> plain{};
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = (u8)(i * 7 + 3);
    std::array<u8, 512> buf = plain;
    cxloader::LoaderIdBlockCipher(buf.data(), buf.size());
    ASSERT_NE(buf, plain);
    GetIdblockDataNoRc4(buf.data(), (u32)buf.size());
    EXPECT_EQ(buf, plain);
}

} // namespace
