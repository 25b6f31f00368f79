// The loader's eMMC image: the ID sectors in boot partition 1, as the module reads them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "card_image.h"
#include "loader_emmc.h"
#include "loader_formats.h"
#include "loader_rc4.h"

namespace cxloader {
namespace {

// The process id keeps parallel test runs apart and the tag keeps the tests of one process apart.
// Only the name is built here; no file is created.
std::string temp_path(const char* tag)
{
    return (std::filesystem::temp_directory_path()
        / ("cx_loader_emmc_" + std::to_string(::getpid()) + "_" + tag + ".img"))
        .string();
}

// The top byte is widened before its shift, because as a promoted int a value of 0x80 or more
// would reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

TEST(LoaderEmmc, MadeImageCarriesTheIdSectorsAtTheStartOfBootPartitionOne)
{
    const std::string path = temp_path("made");
    LoaderEmmcOptions options;
    options.serialNumber = "EMMC-SERIAL-42";
    // An empty string means success. The size is in MiB: 16 gives 16 x 2048 = 32768 sectors of 512
    // bytes.
    ASSERT_EQ(LoaderMakeEmmcImage(path, 16, options), "");
    std::string error;
    auto image = cx::hw::CardImage::open(path, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->sectors(cx::hw::CardArea::user), 16u * 2048);
    // One read covers sectors 0 to 3: the tag, the parameters, the chip information and the serial
    // number.
    std::array<uint8_t, 4 * 512> id{};
    ASSERT_TRUE(image->read(cx::hw::CardArea::boot1, 0, id));
    EXPECT_EQ(le32(id.data()), kIdBlockTag) << "the tag as stored";
    EXPECT_EQ(id[512 + offsetof(IdParamSector, magic)], 'C');
    EXPECT_EQ(id[512 + offsetof(IdParamSector, magic) + 1], 'X');
    // Sectors 2 and 3 decipher, each from the start of the key stream.
    uint8_t chip[512], serial[512];
    std::memcpy(chip, id.data() + 1024, 512);
    std::memcpy(serial, id.data() + 1536, 512);
    // The cipher works in place, so it runs on copies, with one call per sector; a single call
    // over 1024 bytes would not restart the key stream for the second.
    LoaderIdBlockCipher(chip, 512);
    LoaderIdBlockCipher(serial, 512);
    EXPECT_EQ(std::memcmp(chip, "CXCI", 4), 0);
    EXPECT_EQ(le32(chip + offsetof(ChipInfoSector, totalSectors)), 16u * 2048);
    EXPECT_EQ(std::memcmp(serial, "CXSN", 4), 0);
    // The text starts at byte 8, and the string ends at the first zero byte after it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial + 8)), "EMMC-SERIAL-42");
    // The user area is left erased.
    std::array<uint8_t, 512> user{};
    ASSERT_TRUE(image->read(cx::hw::CardArea::user, 0, user));
    EXPECT_EQ(user, (std::array<uint8_t, 512>{}));
    image.reset();
    std::filesystem::remove(path);
}

TEST(LoaderEmmc, RefusesWhatItCannotFormat)
{
    const std::string path = temp_path("refused");
    EXPECT_NE(LoaderMakeEmmcImage(path, 0), "");
    LoaderEmmcOptions long_serial;
    long_serial.serialNumber = std::string(100, 'S');
    // Matching the word in the message shows that the 100-character serial caused the refusal, not
    // the size of 4.
    EXPECT_NE(LoaderMakeEmmcImage(path, 4, long_serial).find("serial"), std::string::npos);
    std::string error;
    auto sd = cx::hw::CardImage::create(path, cx::hw::sd2_identity(8192, true), &error);
    ASSERT_TRUE(sd) << error;
    // The formatter takes an image that is already open, so an SD identity can be handed to it
    // directly.
    EXPECT_NE(LoaderFormatEmmc(*sd).find("no boot partition"), std::string::npos);
    sd.reset();
    std::filesystem::remove(path);
}

} // namespace
} // namespace cxloader
