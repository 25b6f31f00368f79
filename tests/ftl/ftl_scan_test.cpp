// The full scan's rules, on blocks written with chosen spare words before a power loss: of two
// data blocks claiming one logical block the larger age wins (the first found on a tie), and the
// cache block ring keeps only the newest run of consecutive versions, a copy of one of its blocks
// not counting as a break.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ftl/ftl.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};
constexpr u16 kLogic = 20;

// Programs the first and last page of block b as a complete data block of kLogic with `age`.
void WriteDataBlock(u16 b, u32 age)
{
    const FtlInfo& f = gFtlInfo;
    std::vector<uint8_t> data = Pattern(kLogic * f.secPerBlk, f.secPerPage, age);
    uint8_t spare[FTL_SPARE_BYTES];
    std::memset(spare, 0xFF, sizeof spare);
    FtlSpareData(spare, age, kLogic, b, b, 0);
    Ftl2FlashProg((u32)b * f.secPerBlk, data.data(), spare, 0);
    FtlSpareData(spare, age, kLogic, b, b, (u16)(f.secPerBlk / f.secPerPage - 1));
    Ftl2FlashProg((u32)(b + 1) * f.secPerBlk - f.secPerPage, nullptr, spare, 0);
}

void WriteCacheBlock(u16 b, u32 version)
{
    const FtlInfo& f = gFtlInfo;
    uint8_t spare[FTL_SPARE_BYTES];
    std::memset(spare, 0xFF, sizeof spare);
    FtlSpareCache(spare, version, 0, 0); // a tombstone: nothing to rebuild
    Ftl2FlashProg((u32)b * f.secPerBlk, nullptr, spare, 0);
}

struct ClaimCase {
    const char* name;
    u32 ageLow, ageHigh; // ages of the lower and the higher numbered block
    bool lowWins;
};

class FtlScanClaims : public ::testing::TestWithParam<ClaimCase> { };

TEST_P(FtlScanClaims, TheLargerAgeWins)
{
    const ClaimCase& c = GetParam();
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult a = Boot(image, [&](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        u16 x = QueueOut(), y = QueueOut();
        if (x > y)
            std::swap(x, y);
        ctx.Put("low", x);
        ctx.Put("high", y);
        WriteDataBlock(x, c.ageLow);
        WriteDataBlock(y, c.ageHigh);
    });
    ASSERT_TRUE(a.ok()) << a.failure;
    const u16 low = (u16)a.Value("low"), high = (u16)a.Value("high");
    BootResult b = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        ctx.Put("mapped", GetRemapBlk(kLogic, 0));
        const bool lowQueued = FreeQueueHolds(low), highQueued = FreeQueueHolds(high);
        ctx.Put("loserQueued", c.lowWins ? highQueued : lowQueued);
        ctx.Put("winnerQueued", c.lowWins ? lowQueued : highQueued);
        std::vector<uint8_t> buf(f.secPerPage * 512);
        FtlRead(0, kLogic * f.secPerBlk, f.secPerPage, buf.data());
        const u32 age = c.lowWins ? c.ageLow : c.ageHigh;
        if (FirstDifference(buf, Pattern(kLogic * f.secPerBlk, f.secPerPage, age)) != -1)
            ctx.Fail("the logical block does not read the winner's data");
    });
    ASSERT_TRUE(b.ok()) << b.failure;
    EXPECT_EQ(b.Value("mapped"), c.lowWins ? low : high);
    EXPECT_EQ(b.Value("loserQueued"), 1u);
    EXPECT_EQ(b.Value("winnerQueued"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlScanClaims,
    ::testing::Values(ClaimCase{"newer_found_second", 7, 8, false},
        ClaimCase{"newer_found_first", 8, 7, true}, ClaimCase{"tie_keeps_first", 9, 9, true},
        ClaimCase{"age_beyond_16_bits", 0x10001, 0xFFFF, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A program without spare words would leave a page FFFPage takes for erased: it stops the module.
TEST(FtlProgram, APageWithoutSpareWordsIsRefusedLoudly)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult a = Boot(image, [&](BootContext&) {
        const FtlInfo& f = gFtlInfo;
        const u16 b = QueueOut();
        std::vector<uint8_t> data = Pattern(kLogic * f.secPerBlk, f.secPerPage, 1);
        Ftl2FlashProg((u32)b * f.secPerBlk + f.secPerPage, data.data(), nullptr, 0);
    });
    EXPECT_NE(a.exitCode, 0);
    EXPECT_NE(a.exitCode, cx::hw::kPowerLossExitCode);
}

TEST(FtlScanCache, KeepsTheNewestRunOfConsecutiveVersions)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    const u32 versions[] = {6, 3, 7, 4};
    BootResult a = Boot(image, [&](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        for (u32 i = 0; i < 4; i++) {
            const u16 b = QueueOut();
            ctx.Put("blk" + std::to_string(versions[i]), b);
            WriteCacheBlock(b, versions[i]);
        }
    });
    ASSERT_TRUE(a.ok()) << a.failure;
    BootResult b = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        ctx.Put("ver", f.cacheVer);
        for (u32 i = 0; i < 3; i++)
            ctx.Put("ring" + std::to_string(i), f.cacheBlk[i]);
        ctx.Put("oldQueued",
            FreeQueueHolds((u16)a.Value("blk3")) + FreeQueueHolds((u16)a.Value("blk4")));
    });
    ASSERT_TRUE(b.ok()) << b.failure;
    EXPECT_EQ(b.Value("ver"), 7u);
    EXPECT_EQ(b.Value("ring0"), a.Value("blk6"));
    EXPECT_EQ(b.Value("ring1"), a.Value("blk7"));
    EXPECT_EQ(b.Value("ring2"), 0u);
    EXPECT_EQ(b.Value("oldQueued"), 2u);
}

// Two cache blocks of one version are one block and its copy (the staging copy of an in-place
// refresh stays unerased in the free queue): the ring keeps the one with more pages written and
// frees the other, and the run of versions goes on below them. Counted as a break in the run, the
// copy freed every older block with the pages logged there.
TEST(FtlScanCache, ACopyOfABlockDoesNotEndTheRun)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult a = Boot(image, [&](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        const FtlInfo& f = gFtlInfo;
        u16 b[4];
        for (u16& x : b)
            x = QueueOut();
        std::sort(b, b + 4);
        // Scan order: version 3, the short copy of version 4, version 4 itself, version 5.
        const u32 versions[] = {3, 4, 4, 5};
        for (u32 i = 0; i < 4; i++)
            WriteCacheBlock(b[i], versions[i]);
        uint8_t spare[FTL_SPARE_BYTES];
        std::memset(spare, 0xFF, sizeof spare);
        FtlSpareCache(spare, 4, 0, 0);
        Ftl2FlashProg((u32)b[2] * f.secPerBlk + f.secPerPage, nullptr, spare, 0);
        ctx.Put("v3", b[0]);
        ctx.Put("copy", b[1]);
        ctx.Put("v4", b[2]);
        ctx.Put("v5", b[3]);
    });
    ASSERT_TRUE(a.ok()) << a.failure;
    BootResult b = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        ctx.Put("ver", f.cacheVer);
        for (u32 i = 0; i < 4; i++)
            ctx.Put("ring" + std::to_string(i), f.cacheBlk[i]);
        ctx.Put("copyQueued", FreeQueueHolds((u16)a.Value("copy")));
    });
    ASSERT_TRUE(b.ok()) << b.failure;
    EXPECT_EQ(b.Value("ver"), 5u);
    EXPECT_EQ(b.Value("ring0"), a.Value("v3")) << "the oldest block stays in the ring";
    EXPECT_EQ(b.Value("ring1"), a.Value("v4")) << "the block with more pages";
    EXPECT_EQ(b.Value("ring2"), a.Value("v5"));
    EXPECT_EQ(b.Value("ring3"), 0u);
    EXPECT_EQ(b.Value("copyQueued"), 1u);
}

// A data block whose first page cannot be read when the power-on scan reads it: the scan takes
// the block's kind and owner from its next readable page, so the logical block keeps it and
// every other page of it reads back. Taken for free, the block would be handed out and erased
// with the pages it holds.
TEST(FtlScanUnreadable, AFirstPageThatDoesNotReadKeepsItsBlock)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    constexpr u16 kLb = 4;
    BootResult first = Boot(image, [&](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk;
        FtlDelayWriteCacheEn(0);
        if (FtlWrite(0, kLb * spb, spb, Pattern(kLb * spb, spb, 1).data()) != 0)
            ctx.Fail("the write");
        ctx.Put("blk", GetRemapBlk(kLb, 0));
        ctx.Put("spb", spb);
        ctx.Put("perBlock", spb / gFlashInfo.secPerPhyBlock);
        // No close: the next start-up scans.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    const u16 blk = (u16)first.Value("blk");
    const uint32_t spb = (uint32_t)first.Value("spb");
    BootOptions damaged;
    damaged.beforeStartUp = [&](cx::hw::NandSystem& nand) {
        nand.faults().add_bit_flips({0, blk * (uint32_t)first.Value("perBlock"), 0, 0, 1024, 100});
    };
    BootResult second = Boot(image, damaged, [&](BootContext& ctx) {
        const uint32_t S = gFtlInfo.secPerPage;
        ctx.Put("mapped", GetRemapBlk(kLb, 0) == blk);
        ctx.Put("queued", FreeQueueHolds(blk));
        std::vector<uint8_t> buf(spb * 512);
        FtlRead(0, kLb * spb, spb, buf.data());
        const auto want = Pattern(kLb * spb, spb, 1);
        // The first chip page of the block is damaged; everything from the second FTL page on
        // reads exactly.
        if (std::memcmp(buf.data() + S * 512, want.data() + S * 512, (spb - S) * 512) != 0)
            ctx.Fail("the block's other pages do not read back");
    });
    ASSERT_EQ(second.initResult, 0);
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("mapped"), 1u);
    EXPECT_EQ(second.Value("queued"), 0u);
}

} // namespace
} // namespace ftltest
