// The trailer CRC: its defining values, agreement with an independent implementation, and the
// buffer check.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "crc32.h"
#include "crc32_file.h"
#include "tool_process.h"

namespace {

using tooltest::Bytes;
using tooltest::RandomBytes;
using tooltest::ScratchDir;

uint32_t CrcOf(const std::string& text)
{
    // The length comes from the string, so the terminating zero is not part of the input.
    return CRC_32(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(CrcappendCrc, GivesTheDefiningTestValues)
{
    const struct {
        std::string input;
        uint32_t crc;
    } cases[] = {{"", 0x00000000u}, {"abc", 0x3A06543Eu}, {"123456789", 0x889A9615u}};
    for (const auto& c : cases) {
        EXPECT_EQ(CrcOf(c.input), c.crc) << '"' << c.input << '"';
    }
}

TEST(CrcappendCrc, TableStartsWithThePolynomialAndItsShift)
{
    // Entry 1 starts as bit 24: seven shifts bring it to bit 31 and the eighth shifts it out,
    // leaving the polynomial. Entry 2 gets there one step earlier, so its last step doubles the
    // polynomial.
    EXPECT_EQ(gTable_Crc32[0], 0u);
    EXPECT_EQ(gTable_Crc32[1], 0x04C10DB7u);
    EXPECT_EQ(gTable_Crc32[2], 0x09821B6Eu); // bit 31 of the polynomial is clear: no reduction
}

// The CRC of random inputs agrees with crcmod set up with the same parameters, both over memory
// and over files read in blocks (lengths around the block size included).
TEST(CrcappendCrc, AgreesWithCrcmodOverRandomInputs)
{
    ScratchDir dir;
    // The fixed seed gives the same inputs on every run, so a failing length can be reproduced.
    std::mt19937 rng(20260412);
    const std::size_t lengths[]
        = {0, 1, 2, 3, 4, 7, 8, 9, 255, 256, 1000, 4095, 65535, 65536, 65537, 131072, 200003};
    std::vector<std::string> paths;
    std::vector<Bytes> inputs;
    for (const std::size_t length : lengths) {
        inputs.push_back(RandomBytes(rng, length));
        paths.push_back(dir.File("in" + std::to_string(length)));
        tooltest::WriteFile(paths.back(), inputs.back());
    }

    // The reference script prints one line of eight hex digits per file, in argument order. crcmod
    // wants the polynomial with its leading x^32 bit, hence 0x104C10DB7 where the table test has
    // 0x04C10DB7.
    std::vector<std::string> args{"-c",
        "import sys, crcmod\n"
        "crc = crcmod.mkCrcFun(0x104C10DB7, initCrc=0, rev=False, xorOut=0)\n"
        "for p in sys.argv[1:]:\n"
        "    print('%08x' % crc(open(p, 'rb').read()))\n"};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto reference = tooltest::RunProgram("/usr/bin/python3", args);
    ASSERT_EQ(reference.exitStatus, 0) << "python3-crcmod is needed for this test";

    std::istringstream lines(reference.out);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string line;
        // Line i belongs to input i; missing output stops the test here, before stoul sees an
        // empty line.
        ASSERT_TRUE(std::getline(lines, line));
        const uint32_t expected = static_cast<uint32_t>(std::stoul(line, nullptr, 16));
        EXPECT_EQ(CRC_32(inputs[i].data(), inputs[i].size()), expected) << lengths[i] << " bytes";
        EXPECT_EQ(CRC_32_FILE(paths[i].c_str()), expected) << lengths[i] << " bytes";
    }
}

TEST(CrcappendCrc, FileThatCannotBeOpenedCountsAsZero)
{
    // The folder is new and nothing is written to it, so the name cannot exist. An empty input has
    // the CRC 0 too, so the value alone does not tell the two apart.
    ScratchDir dir;
    EXPECT_EQ(CRC_32_FILE(dir.File("absent").c_str()), 0u);
}

// Appends the CRC low byte first: for "abc", 0x3A06543E becomes 3E 54 06 3A.
Bytes WithTrailer(Bytes data)
{
    const uint32_t crc = CRC_32(data.data(), data.size());
    for (uint32_t i = 0; i < 4; ++i) {
        data.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    }
    return data;
}

TEST(CrcappendCrc, CheckBufferAcceptsATrailerAndRefusesAnyChangedByte)
{
    std::mt19937 rng(7);
    const Bytes payload = RandomBytes(rng, 61);
    const Bytes block = WithTrailer(payload);
    const uint32_t crc = CRC_32(payload.data(), payload.size());
    // The check returns the CRC on success and 0 on refusal, so a payload whose CRC is 0 would
    // make the two results look alike.
    ASSERT_NE(crc, 0u);
    EXPECT_EQ(CRC_32CheckBuffer(block.data(), block.size()), crc);

    // Covers the 61 payload bytes and the 4 trailer bytes, each with four flips: 260 damaged
    // blocks. Each starts from a fresh copy, so exactly one byte differs.
    for (std::size_t at = 0; at < block.size(); ++at) {
        for (const uint8_t flip : {0x01, 0x80, 0xFF, 0x5A}) {
            Bytes changed = block;
            changed[at] ^= flip;
            EXPECT_EQ(CRC_32CheckBuffer(changed.data(), changed.size()), 0u)
                << "byte " << at << " xor " << static_cast<uint32_t>(flip);
        }
    }
}

TEST(CrcappendCrc, CheckBufferOfFourBytesOrFewerIsZeroWithoutReading)
{
    for (std::size_t length = 0; length <= 4; ++length) {
        // Reading through the null pointer would crash the test, so passing shows that the length
        // is tested first. Four bytes would be a trailer with no payload.
        EXPECT_EQ(CRC_32CheckBuffer(nullptr, length), 0u) << length;
    }
}

} // namespace
