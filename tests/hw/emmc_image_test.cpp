// The card image file: contents and the card's persistent state survive the process, fresh
// images are sparse, and files that are not card images are refused with a message.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <fstream>

#include "emmc_card_fixture.h"

namespace cx::hw::test {
namespace {

TEST(EmmcImage, ContentsAndCardStateSurviveAReopen)
{
    // The second argument sizes the boot partitions. With 2 each has 512 sectors, so sector 7 used
    // below lies well inside.
    CardBench b(emmc_identity(8192, 2));
    identify_mmc(b.d());
    std::array<uint8_t, 512> block{};
    block.fill(0x3C);
    b.d().write_data(wr(24), 100, 512, block);
    // Device time has to pass so that the card can finish programming before the next command. The
    // same holds after each switch below.
    b.system().clock().advance(1000000);
    // Boot from partition 2 with acknowledge, boot bus 8 bits kept after boot, then access boot 1.
    b.d().command(r1(6) | (1u << 16), 0x03B35100);
    b.system().clock().advance(1000000);
    // The argument writes one EXT_CSD byte: index 0xB1 gets the value 0x06, which is read back
    // after the reopen.
    b.d().command(r1(6) | (1u << 16), 0x03B10600);
    b.system().clock().advance(1000000);
    b.d().command(r1(6) | (1u << 16), 0x03B35900);
    b.system().clock().advance(1000000);
    // The sector number names a place in whichever area is being accessed. The checks below expect
    // this block in boot 1 and sector 7 of the user area still zero.
    b.d().write_data(wr(24), 7, 512, block);
    b.system().clock().advance(1000000);

    b.reopen();
    EXPECT_EQ(b.card().ext_csd(ext_csd::kPartitionConfig), 0x50)
        << "boot settings kept, partition access back to the user area";
    EXPECT_EQ(b.card().ext_csd(ext_csd::kBootBusWidth), 0x06);
    EXPECT_EQ(b.card().access_area(), CardArea::user);
    std::array<uint8_t, 512> out{};
    // The contents are read from the image itself, so the reopened card need not be identified
    // first.
    ASSERT_TRUE(b.system().image().read(CardArea::user, 100 * 512, out));
    EXPECT_EQ(out, block);
    ASSERT_TRUE(b.system().image().read(CardArea::boot1, 7 * 512, out));
    EXPECT_EQ(out, block);
    ASSERT_TRUE(b.system().image().read(CardArea::user, 7 * 512, out));
    EXPECT_EQ(out, (std::array<uint8_t, 512>{}));
    EXPECT_EQ(b.system().image().identity().cid, emmc_identity(8192, 2).cid);
}

TEST(EmmcImage, FreshImageIsSparseAndSizedByItsRegisters)
{
    const std::string path = temp_card_path("sparse");
    std::string error;
    auto image = CardImage::create(path, emmc_identity(1u << 20, 4), &error); // 512 MiB
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->sectors(CardArea::user), 1u << 20);
    // The argument 4 gives 1024 sectors of 512 bytes, which is 512 KiB for each boot partition, or
    // 128 KiB per unit.
    EXPECT_EQ(image->sectors(CardArea::boot1), 1024u);
    EXPECT_EQ(image->sectors(CardArea::boot2), 1024u);
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_blocks counts the 512-byte units really allocated, whereas st_size would show the full
    // length. The limit is 1 MiB for a 512 MiB card.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20) << "nothing but the header is allocated";
    std::array<uint8_t, 16> past{};
    // The 16 bytes start 8 bytes before the end of boot 1. A write that fits only in part is
    // refused.
    EXPECT_FALSE(image->write(CardArea::boot1, 1024 * 512 - 8, past));
    // The image is closed before its file is removed.
    image.reset();
    std::filesystem::remove(path);
}

TEST(EmmcImage, FilesThatAreNotCardImagesAreRefused)
{
    const std::string path = temp_card_path("refuse");
    std::string error;
    // The returned image is a temporary that is gone at the end of this statement, so the file is
    // closed before it is copied and damaged.
    ASSERT_TRUE(CardImage::create(path, sd2_identity(4096, false), &error)) << error;
    struct Damage {
        const char* name;
        size_t offset;
        // A std::string can carry zero bytes. The table gives the length 4 explicitly, since
        // building from the literal alone would stop at its first zero and write one byte.
        std::string bytes;
        const char* why;
    };
    // The header fields damaged here are little-endian: the bytes 07 00 00 00 at offset 8 read as
    // version 7.
    const Damage damages[] = {
        {"magic", 0, "NOTACARD", "not a card image"},
        {"version", 8, std::string("\x07\0\0\0", 4), "format version 7"},
        {"kind", 16, std::string("\x09\0\0\0", 4), "unknown card kind"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        // Each case damages a new copy of the good file, so only one field is wrong at a time and
        // the message can be tied to it.
        const std::string copy = path + ".damaged";
        std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
        {
            // Opening for both input and output keeps the existing contents. The inner scope
            // closes the stream, so the damage is in the file before open() reads it.
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(std::streamoff(d.offset));
            f.write(d.bytes.data(), std::streamsize(d.bytes.size()));
        }
        EXPECT_FALSE(CardImage::open(copy, &error));
        EXPECT_NE(error.find(d.why), std::string::npos) << error;
        std::filesystem::remove(copy);
    }
    // Cutting the file leaves the first header fields intact, so the refusal has to come from the
    // size.
    std::filesystem::resize_file(path, 8192);
    EXPECT_FALSE(CardImage::open(path, &error));
    EXPECT_NE(error.find("size"), std::string::npos) << error;
    EXPECT_FALSE(CardImage::open(path + ".missing", &error));
    std::filesystem::remove(path);
}

TEST(EmmcImage, IdentitiesThatNoCardCouldHaveAreRefused)
{
    struct Bad {
        const char* name;
        CardIdentity id;
    };
    CardIdentity eight_bit_sd = sd2_identity(4096, true);
    eight_bit_sd.bus_lines = 8;
    // 8u << 20 sectors of 512 bytes are 4 GiB, twice what byte addressing may cover here.
    CardIdentity big_byte_mmc = emmc_identity(8u << 20, 1, true);
    CardIdentity no_rca = sd1_identity(4096);
    no_rca.rca_count = 0;
    const Bad bad[]
        = {{"8-bit SD", eight_bit_sd}, {"byte mode over 2 GiB", big_byte_mmc}, {"no RCA", no_rca}};
    for (const Bad& b : bad) {
        // A new string for each case, so a message left by an earlier one cannot satisfy the
        // check.
        std::string error;
        EXPECT_FALSE(CardImage::create(temp_card_path("bad"), b.id, &error)) << b.name;
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace cx::hw::test
