// The boot loader's host access: geometry and rows as the chip decodes them, and clear errors
// (never a crash) for requests the controller could not have made.
#include <gtest/gtest.h>

#include "nand_chip.h"
#include "nand_host_access.h"
#include "nandc_driver.h"

namespace cx::hw::test {
namespace {

// Exercises the host access functions on a freshly created image of one Samsung chip with a
// generation 3 board. Tests address pages by chip select, block and page, and translate between
// that form and the row number a chip decodes. Where stored data matter, NandcDriver reads them
// back through the controller registers, so both paths must agree on layout and check bytes. A
// refused request comes back as a result with ok false and a message, and TearDown drops the
// system before deleting its image.
class HostAccess : public ::testing::Test {
protected:
    std::string path = temp_image_path("host");
    std::unique_ptr<NandSystem> system;
    void SetUp() override
    {
        NandBoardConfig board;
        board.controller_generation = 3;
        auto r = NandSystem::create(path, "samsung-k9gbg08-d7-small", board);
        ASSERT_TRUE(r) << r.error;
        system = std::move(r.system);
    }
    void TearDown() override
    {
        system.reset();
        std::filesystem::remove(path);
    }
};

TEST_F(HostAccess, GeometryAndRowsFollowTheChip)
{
    NandHostGeometry g = nand_host_geometry(*system);
    EXPECT_EQ(g.profile, &system->profile());
    EXPECT_EQ(g.chip_selects, 1u);
    EXPECT_EQ(g.page_size, 8192u);
    EXPECT_EQ(g.spare_size, 640u);
    EXPECT_EQ(g.pages_per_block, 128u);
    EXPECT_EQ(g.blocks, 512u);
    EXPECT_EQ(g.dies, 2u);
    EXPECT_EQ(g.controller_generation, 3u);
    // Each die holds 256 blocks, so block 300 is block 44 of die 1. Rows of die 1 start at 2 * 256
    // * 128 = 65536 and not at 32768, which gives 65536 + 5632 + 9 = 71177.
    EXPECT_EQ(nand_row_of(*system, {0, 300, 9}), 2u * 256 * 128 + 44 * 128 + 9)
        << "die 1 after the gap";
    NandPageAddress a;
    ASSERT_TRUE(nand_page_of_row(*system, 0, 2u * 256 * 128 + 44 * 128 + 9, &a));
    EXPECT_EQ(a.block, 300u);
    EXPECT_EQ(a.page, 9u);
    // Row 32768 is one past the last page of die 0 and well before die 1 begins at 65536.
    EXPECT_FALSE(nand_page_of_row(*system, 0, 256u * 128, &a)) << "inside the gap";
    EXPECT_FALSE(nand_page_of_row(*system, 1, 0, &a)) << "no chip select 1";
}

TEST_F(HostAccess, SectorsOfOnePageMayBeWrittenInSeparateCalls)
{
    auto first = pattern(4 * 512, 1), second = pattern(4 * 512, 2);
    ASSERT_TRUE(nand_host_program_sectors(*system, {0, 2, 0}, 0, 4, first, {}, 3, 24).ok);
    // The page already holds sectors 0 to 3, so this call must add to it without being refused as
    // a second program.
    ASSERT_TRUE(nand_host_program_sectors(*system, {0, 2, 0}, 4, 4, second, {}, 3, 24).ok);
    NandcDriver d(*system);
    d.init();
    d.bch(24);
    ChunkRead r = d.read_page(0, nand_row_of(*system, {0, 2, 0}), 8);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 2048), first);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 2048, r.data.end()), second);
    // No words were passed to either call, and the spare words then read as erased.
    EXPECT_EQ(r.words, std::vector<uint16_t>(8, 0xFFFF));
}

TEST_F(HostAccess, RequestsTheControllerCannotMakeAreRefused)
{
    const std::vector<uint8_t> data(16 * 512, 0x5A);
    struct Case {
        const char* name;
        NandPageAddress at;
        unsigned first, count, generation, level;
        const char* message;
    };
    // The generation is an argument of the call, so one case can ask for generation 4 on this
    // board. The limits are tried one past the end: block 512 of 512, page 128 of 128, and sectors
    // 14 to 17 of a 16-sector page.
    const Case cases[] = {
        {"level of another generation", {0, 1, 0}, 0, 2, 3, 14, "cannot be selected"},
        {"level 8 on generation 3", {0, 1, 0}, 0, 2, 3, 8, "cannot be selected"},
        {"odd first sector", {0, 1, 0}, 1, 2, 3, 24, "even"},
        {"beyond the page", {0, 1, 0}, 14, 4, 3, 24, "beyond the page"},
        {"no such chip", {2, 1, 0}, 0, 2, 3, 24, "not fitted"},
        {"no such block", {0, 512, 0}, 0, 2, 3, 24, "beyond the chip"},
        {"no such page", {0, 1, 128}, 0, 2, 3, 24, "beyond the block"},
        {"does not fit the spare", {0, 1, 0}, 0, 16, 4, 60, "do not fit"},
        {"no such generation", {0, 1, 0}, 0, 2, 1, 0, "generation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NandHostResult r = nand_host_program_sectors(
            *system, c.at, c.first, c.count, data, {}, c.generation, c.level);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    }
    // Most cases above aimed at this page, so its first program succeeding also shows that no
    // refusal wrote anything.
    ASSERT_TRUE(nand_host_program_sectors(*system, {0, 1, 0}, 0, 2, data, {}, 3, 24).ok);
    NandHostResult again = nand_host_program_sectors(*system, {0, 1, 0}, 0, 2, data, {}, 3, 24);
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.error.find("already programmed"), std::string::npos);
    // Four sectors need 2048 bytes. Page 1 is still unwritten, so an earlier program cannot be the
    // cause of the refusal.
    EXPECT_FALSE(nand_host_program_sectors(
        *system, {0, 1, 1}, 0, 4, std::span<const uint8_t>(data).first(512), {}, 3, 24)
                     .ok)
        << "data shorter than the sectors";
    std::vector<uint8_t> raw(100);
    EXPECT_FALSE(nand_host_read_raw(*system, {0, 1, 0}, raw).ok);
    // A failed decode is a property of the page, reported in uncorrectable, while ok says only
    // that the request could be carried out.
    NandHostReadResult other_level
        = nand_host_read_sectors(*system, {0, 1, 0}, 0, 2, {}, {}, 3, 40);
    EXPECT_TRUE(other_level.ok);
    EXPECT_TRUE(other_level.uncorrectable) << "written at 24, read at 40";
}

} // namespace
} // namespace cx::hw::test
