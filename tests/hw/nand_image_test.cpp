// The flash image file: an image reopens with its own chip and contents, a file of another kind,
// size or version is refused with a message, and a power cut (a child process ending at the
// Nth program or erase) leaves the interrupted page or block unreadable and everything before
// it intact.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "flash_image.h"
#include "nand_chip.h"
#include "nand_faults.h"
#include "nand_host_access.h"
#include "nandc_driver.h"

namespace cx::hw::test {
namespace {

// The members are public because the damage functions in RefusesWhatIsNotItsImage reach them
// through an ImageFile reference, which C++ does not allow for protected members even inside a
// derived test class. Each test gets its own path, and TearDown removes whatever file the test
// left there.
class ImageFile : public ::testing::Test {
public:
    std::string path = temp_image_path("img");
    void TearDown() override { std::filesystem::remove(path); }

    // Overwrites n bytes in place. Opening with both in and out keeps the rest of the file, where
    // out alone would truncate it to nothing, and it fails rather than creating a missing file.
    void patch(uint64_t offset, const void* bytes, size_t n)
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(offset));
        f.write(static_cast<const char*>(bytes), std::streamsize(n));
    }
    // Expects the open to fail and hands back its message. It uses EXPECT, not ASSERT, because a
    // fatal assertion can only sit in a function that returns void.
    std::string open_error()
    {
        auto r = NandSystem::open(path);
        EXPECT_FALSE(r);
        return r.error;
    }
};

TEST_F(ImageFile, ReopensWithItsOwnChipAndContents)
{
    auto bytes = pattern(2048, 5);
    {
        auto r = NandSystem::create(path, "micron-mt29f4g08-dc-small", {}, 3);
        ASSERT_TRUE(r) << r.error;
        // The address is chip select 2, block 9, page 4. The inner scope then destroys this
        // system, so the open below has only the file to go by.
        ASSERT_TRUE(nand_host_program_sectors(*r.system, {2, 9, 4}, 0, 4, bytes, {}, 4, 16).ok);
    }
    NandBoardConfig board;
    // The host program above laid the page out for generation 4 at BCH level 16, so the controller
    // must run with the same pair to decode it.
    board.controller_generation = 4;
    auto r = NandSystem::open(path, board);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.system->profile().name, "micron-mt29f4g08-dc-small");
    EXPECT_EQ(r.system->chip_selects(), 3u);
    NandcDriver d(*r.system);
    d.init();
    d.bch(16);
    // The driver takes a row rather than a block and page: with 64 pages a block, 9 * 64 + 4 is
    // row 580.
    EXPECT_EQ(d.read_page(2, 9 * 64 + 4, 4).data, bytes);
}

TEST_F(ImageFile, RefusesWhatIsNotItsImage)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough since the lambdas capture nothing; the fixture comes
        // in as the argument.
        void (*damage)(ImageFile&);
        const char* message;
    };
    const Case cases[] = {
        {"not a flash image", [](ImageFile& t) { t.patch(0, "NOTFLASH", 8); }, "not a flash image"},
        {"other version",
            [](ImageFile& t) {
                uint32_t v = 99;
                t.patch(8, &v, 4);
            },
            "format version 99"},
        {"unknown profile", [](ImageFile& t) { t.patch(16, "no-such-chip\0", 13); },
            "unknown chip profile"},
        {"wrong size",
            [](ImageFile& t) {
                std::filesystem::resize_file(t.path, std::filesystem::file_size(t.path) - 4096);
            },
            "size"},
        {"too short", [](ImageFile& t) { std::filesystem::resize_file(t.path, 100); }, "too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh image at the same path, so damage does not add up. The
        // result is a temporary that is gone before the damage is done.
        ASSERT_TRUE(NandSystem::create(path, "samsung-k9f1g08-f1-small"));
        c.damage(*this);
        // The second open_error call runs only when the check fails, to print the message that was
        // actually given.
        EXPECT_NE(open_error().find(c.message), std::string::npos) << open_error();
    }
    std::filesystem::remove(path);
    EXPECT_NE(open_error().find("cannot open"), std::string::npos);
    EXPECT_NE(NandSystem::create(path, "no-such-chip").error.find("unknown chip profile"),
        std::string::npos);
    NandBoardConfig board;
    board.controller_generation = 1;
    EXPECT_NE(NandSystem::create(path, "samsung-k9f1g08-f1-small", board).error.find("generation"),
        std::string::npos);
}

TEST_F(ImageFile, PowerCutAtTheNthProgramLeavesThatPageUncorrectable)
{
    ASSERT_TRUE(NandSystem::create(path, "samsung-k9f1g08-f1-small"));
    // The body runs in a child process, so a failed open is reported through exit code 2, which
    // the parent's check for 77 tells apart from the cut.
    const int code = run_until_power_cut([&] {
        auto r = NandSystem::open(path);
        if (!r)
            ::_exit(2);
        NandcDriver d(*r.system);
        d.init();
        d.bch(16);
        // The third program ends the child with code 77. Pages 64 and 65 are complete by then, 66
        // is cut, and 67 and 68 are not reached.
        r.system->faults().power_loss_at(PowerLossOn::program, 3, 77);
        for (uint32_t page = 0; page < 5; ++page) {
            d.program_page(0, 64 + page, pattern(2048, page), words_for(4, uint16_t(page)));
            d.wait_ready();
        }
    });
    EXPECT_EQ(code, 77);
    auto r = NandSystem::open(path);
    ASSERT_TRUE(r) << r.error;
    NandcDriver d(*r.system);
    d.init();
    d.bch(16);
    for (uint32_t page = 0; page < 2; ++page)
        EXPECT_EQ(d.read_page(0, 64 + page, 4).data, pattern(2048, page));
    ChunkRead cut = d.read_page(0, 64 + 2, 4);
    EXPECT_TRUE((cut.status[0] & 4) || (cut.status[1] & 4));
    // page_state takes a flat page index: block 1, page 2 is 64 + 2 = 66.
    EXPECT_TRUE(r.system->image().page_state(0, 66) & kPageInterrupted);
    NandHostReadResult untouched
        = nand_host_read_sectors(*r.system, {0, 1, 3}, 0, 4, {}, {}, 4, 16);
    EXPECT_TRUE(untouched.erased);
}

TEST_F(ImageFile, PowerCutDuringAnEraseLeavesTheBlockPartlyErased)
{
    {
        auto r = NandSystem::create(path, "samsung-k9f1g08-f1-small");
        ASSERT_TRUE(r);
        // Every page is filled first, so an erased page after the cut can only be the work of the
        // interrupted erase.
        for (uint32_t page = 0; page < 64; ++page)
            ASSERT_TRUE(nand_host_program_sectors(
                *r.system, {0, 4, page}, 0, 4, pattern(2048, page), {}, 4, 16)
                            .ok);
    }
    const int code = run_until_power_cut([&] {
        auto r = NandSystem::open(path);
        if (!r)
            ::_exit(2);
        NandcDriver d(*r.system);
        d.init();
        r.system->faults().power_loss_at(PowerLossOn::program_or_erase, 1);
        // Row 4 * 64 = 256 is the first page of block 4.
        d.erase_block(0, 4 * 64);
    });
    EXPECT_EQ(code, kPowerLossExitCode);
    auto r = NandSystem::open(path);
    ASSERT_TRUE(r);
    NandHostReadResult first = nand_host_read_sectors(*r.system, {0, 4, 0}, 0, 4, {}, {}, 4, 16);
    NandHostReadResult last = nand_host_read_sectors(*r.system, {0, 4, 63}, 0, 4, {}, {}, 4, 16);
    // The front of the block is already erased while its last page is neither erased nor readable,
    // so the erase stopped part of the way through.
    EXPECT_TRUE(first.erased);
    EXPECT_FALSE(last.erased);
    EXPECT_TRUE(last.uncorrectable);
}

TEST_F(ImageFile, FaultsRepeatFromTheSeed)
{
    // Builds a new image at the same path on each call, so two lists can differ only through the
    // seed.
    auto bad_blocks = [&](uint64_t seed) {
        NandBoardConfig board;
        board.fault_seed = seed;
        auto r = NandSystem::create(path, "samsung-k9f1g08-f1-small", board);
        r.system->faults().mark_factory_bad_random(4);
        std::vector<uint32_t> bad;
        for (uint32_t b = 0; b < r.system->profile().blocks; ++b)
            if (nand_host_block_is_factory_bad(*r.system, 0, b))
                bad.push_back(b);
        return bad;
    };
    EXPECT_EQ(bad_blocks(5), bad_blocks(5));
    EXPECT_NE(bad_blocks(5), bad_blocks(6));
    // Four distinct blocks must be marked: a block drawn twice would leave the list shorter.
    EXPECT_EQ(bad_blocks(5).size(), 4u);
}

} // namespace
} // namespace cx::hw::test

namespace cx::hw::test {
namespace {

// A large image (its arrays beyond the resident window) reads through the file rather than the
// mapping: what a program just stored there, an erase's hole and a block never written read as
// the flash holds them, before and after the image is opened again.
TEST_F(ImageFile, ALargeImageReadsWhatItsProgramsAndErasesLeft)
{
    std::string error;
    auto image = FlashImage::create(path, *find_chip_profile("hynix-h27ubg8t2b-de"), 1, &error);
    ASSERT_NE(image, nullptr) << error;
    const uint32_t size = image->profile().page_register_size();
    const std::vector<uint8_t> data = pattern(size, 9);
    std::vector<uint8_t> back(size);
    const std::vector<uint8_t> erased(size, 0xFF);
    image->program_and(0, image->page_index(7, 3), 0, data);
    image->read(0, image->page_index(7, 3), 0, back);
    EXPECT_EQ(back, data);
    // A read from the middle of a page: bytes 100 to 149 land at the start of the buffer.
    image->read(0, image->page_index(7, 3), 100, std::span(back).first(50));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 50, data.begin() + 100));
    // A hole in a file yields zero bytes by itself, but a block never written must read 0xFF. The
    // buffer still holds pattern bytes, so a read that did nothing would fail too.
    image->read(0, image->page_index(4000, 0), 0, back);
    EXPECT_EQ(back, erased);

    image = FlashImage::open(path, &error);
    ASSERT_NE(image, nullptr) << error;
    image->read(0, image->page_index(7, 3), 0, back);
    EXPECT_EQ(back, data);
    image->erase_block(0, 7);
    image->read(0, image->page_index(7, 3), 0, back);
    EXPECT_EQ(back, erased);
    image->erase_block(0, 4000); // in a hole already
    image->read(0, image->page_index(4000, 0), 0, back);
    EXPECT_EQ(back, erased);
}

// An image opened as a private copy works as usual (a large one too: its reads and erases see
// the copy's changes, not the file's), while the file keeps every byte, its boot count included.
TEST_F(ImageFile, APrivateCopyChangesNothingOfItsFile)
{
    std::string error;
    auto image = FlashImage::create(path, *find_chip_profile("hynix-h27ubg8t2b-de"), 1, &error);
    ASSERT_NE(image, nullptr) << error;
    const uint32_t size = image->profile().page_register_size();
    const std::vector<uint8_t> data = pattern(size, 5), erased(size, 0xFF);
    image->program_and(0, image->page_index(9, 0), 0, data);
    // Closes the image before the header is sampled, so anything written at close is already in
    // the sample.
    image.reset();
    // Samples the first 64 KiB only; the page contents are checked by reading them after the final
    // reopen.
    auto file_head = [&] {
        std::ifstream in(path, std::ios::binary);
        std::string head(1 << 16, '\0');
        in.read(head.data(), std::streamsize(head.size()));
        return head;
    };
    const std::string head_before = file_head();

    image = FlashImage::open(path, &error, FlashOpenMode::private_copy);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_TRUE(image->private_copy());
    std::vector<uint8_t> back(size);
    image->program_and(0, image->page_index(4000, 1), 0, data); // in a hole of the file
    image->read(0, image->page_index(4000, 1), 0, back);
    EXPECT_EQ(back, data);
    // Block 9 holds data in the file, so the copy's erase has to hide it from reads without
    // touching the file.
    image->erase_block(0, 9);
    image->read(0, image->page_index(9, 0), 0, back);
    EXPECT_EQ(back, erased);
    image->erase_block(0, 4000);
    image->read(0, image->page_index(4000, 1), 0, back);
    EXPECT_EQ(back, erased) << "an erase over a hole of the file left the copy's program";
    // The copy is closed before the file is compared, so a write made at close would be caught as
    // well.
    image.reset();

    // Comparing inside EXPECT_TRUE keeps a failure from printing two 64 KiB strings.
    EXPECT_TRUE(file_head() == head_before) << "the header (boot count) changed";
    image = FlashImage::open(path, &error);
    ASSERT_NE(image, nullptr) << error;
    // Both changes must be gone: block 9, erased in the copy, has its data, and block 4000,
    // programmed in the copy, reads erased.
    image->read(0, image->page_index(9, 0), 0, back);
    EXPECT_EQ(back, data);
    image->read(0, image->page_index(4000, 1), 0, back);
    EXPECT_EQ(back, erased);
}

} // namespace
} // namespace cx::hw::test
