// Full-size chips: every full-size profile keeps its writes in the boot that wrote them, across a
// power cut after the whole disk was read, and across a clean restart.
//
// A full-size pool holds thousands of free blocks, more than the free queue can name; reading a
// never-written block maps a fresh one, so one read of the whole disk takes a block for every
// logical block, far more blocks than the free queue holds. Writes then go into one page of every
// k-th logical block over the whole disk, k growing with the disk and the block size, so that
// their cost (each closed exchange copies a whole block) stays small on every profile. The large
// test variant is left to the map tests (its whole-disk read alone maps 17499 blocks).
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "chip_profile.h"
#include "ftl/ftl.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_queue_refill.h"
#include "ftl/ftl_self_check.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"

namespace ftltest {
namespace {

std::vector<Profile> FullSizeProfiles()
{
    std::vector<Profile> out;
    for (const auto& p : cx::hw::chip_profiles())
        if (!p.test_variant())
            out.push_back({p.name.data(), 4});
    return out;
}

// The page of logical block lb that the test writes: a different page per block, so that the
// exchanges see pages out of order too.
u32 PageLba(u32 lb)
{
    const FtlInfo& f = gFtlInfo;
    const u32 pages = f.secPerBlk / f.secPerPage;
    return lb * f.secPerBlk + (lb % 3 == 0 ? 0 : (lb * 7 % pages) * f.secPerPage);
}

// Logical blocks between two written ones: about 128 blocks per boot spread over the whole disk,
// and fewer for large blocks (each closed exchange copies a whole block).
u32 Stride()
{
    const FtlInfo& f = gFtlInfo;
    u32 stride = f.totalLogicBlk / 128u;
    if (stride < f.secPerBlk / 64u)
        stride = f.secPerBlk / 64u;
    return stride < 2 ? 2 : stride;
}

// Writes generation gen into every Stride()-th block from first.
void WriteBlocks(BootContext& ctx, u32 first, u32 gen)
{
    const FtlInfo& f = gFtlInfo;
    for (u32 lb = first; lb < f.totalLogicBlk; lb += Stride()) {
        const u32 lba = PageLba(lb);
        if (FtlWrite(0, lba, f.secPerPage, Pattern(lba, f.secPerPage, gen).data()) != 0) {
            ctx.Fail("write of logical block " + std::to_string(lb));
            return;
        }
    }
}

// Checks every Stride()-th block from first holds generation gen.
void CheckBlocks(BootContext& ctx, u32 first, u32 gen, const char* when)
{
    const FtlInfo& f = gFtlInfo;
    std::vector<uint8_t> buf(f.secPerPage * 512u);
    for (u32 lb = first; lb < f.totalLogicBlk; lb += Stride()) {
        const u32 lba = PageLba(lb);
        if (FtlRead(0, lba, f.secPerPage, buf.data()) != 0
            || FirstDifference(buf, Pattern(lba, f.secPerPage, gen)) != -1) {
            ctx.Fail(std::string(when) + ": logical block " + std::to_string(lb) + " of "
                + std::to_string(f.totalLogicBlk));
            return;
        }
    }
}

// Every block has one owner, none is lost.
void SelfCheck(BootContext& ctx, const char* when)
{
    FtlCheckProblem p[1];
    if (FtlSelfCheck(p, 1) != 0)
        ctx.Fail(std::string(when) + ": self-check: " + p[0].what);
}

// One sector of every logical block: maps each block not yet written.
void ReadWholeDisk(BootContext& ctx)
{
    const FtlInfo& f = gFtlInfo;
    std::vector<uint8_t> buf(512);
    for (u32 lb = 0; lb < f.totalLogicBlk; lb++)
        if (FtlRead(0, lb * f.secPerBlk + f.secPerBlk - 1, 1, buf.data()) != 0)
            ctx.Fail("read of logical block " + std::to_string(lb));
}

class FtlFullSize : public ::testing::TestWithParam<Profile> { };

TEST_P(FtlFullSize, EveryLogicalBlockHoldsItsWriteAcrossACutAndARestart)
{
    FtlImage image(GetParam());
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        ReadWholeDisk(ctx);
        WriteBlocks(ctx, 0, 1);
        CheckBlocks(ctx, 0, 1, "same boot");
        SelfCheck(ctx, "first boot");
        // Returning without FtlClose is the power cut: every write above was acknowledged whole.
    });
    ASSERT_EQ(first.initResult, 0);
    ASSERT_TRUE(first.ok()) << first.failure;

    BootResult second = Boot(image, [](BootContext& ctx) {
        CheckBlocks(ctx, 0, 1, "after a cut");
        WriteBlocks(ctx, 1, 2);
        CheckBlocks(ctx, 1, 2, "same boot");
        SelfCheck(ctx, "second boot");
        FtlClose();
    });
    ASSERT_TRUE(second.ok()) << second.failure;

    BootResult third = Boot(image, [](BootContext& ctx) {
        CheckBlocks(ctx, 0, 1, "after a clean restart");
        CheckBlocks(ctx, 1, 2, "after a clean restart");
        SelfCheck(ctx, "after a clean restart");
    });
    ASSERT_TRUE(third.ok()) << third.failure;
}

// Older copies of more than 1024 logical blocks lie in free blocks (as every closed exchange
// leaves one until its block is reused), and an exchange that a power loss cut lies in blocks the
// scan reaches after all of them: the scan still reopens the exchange, and the pages it had not
// rewritten yet stay readable from its source.
TEST(FtlFullSizeScan, AnExchangeCutAfterMoreThan1024OlderCopiesIsReopened)
{
    FtlImage image({"micron-mt29f4g08-dc", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    const u32 kOlder = 1100, kLb = 3000;
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk, S = f.secPerPage;
        // Logical blocks 0 .. kOlder - 1 get a block each (a read maps a fresh one, age 1), and a
        // free block each an older copy of them (age 0) in its first page.
        std::vector<uint8_t> sector(512);
        std::vector<uint8_t> page(S * 512);
        for (u32 lb = 0; lb < kOlder; lb++) {
            FtlRead(0, lb * spb, 1, sector.data());
            if (f.freeCount < 64)
                QueueRefill();
            const u16 b = QueueOut();
            u8 spare[FTL_SPARE_BYTES];
            memset(spare, 0xFF, sizeof spare);
            FtlSpareData(spare, 0, (u16)lb, b, b, 0);
            if (b == 0 || Ftl2FlashProg((u32)b * spb, page.data(), spare, 0) != 0)
                ctx.Fail("older copy of " + std::to_string(lb));
        }
        // The exchange takes blocks above all of those: the queue holds only such blocks now.
        std::vector<u8> roles(f.totalPhyBlk);
        FtlBlockRoles(roles.data(), f.totalPhyBlk);
        u32 top = 0;
        for (u32 b = 0; b < f.totalPhyBlk; b++)
            if (roles[b] != FTL_BLK_UNKNOWN && roles[b] != FTL_BLK_FREE)
                top = b;
        while (QueueOut() != 0) { }
        for (u32 b = top + 1; b < f.totalPhyBlk; b++)
            QueueIn((u16)b);
        ctx.Put("above", f.freeCount);
        // A whole block of generation 1, then two pages of generation 2 over it, and the cut.
        const u32 lba = kLb * spb;
        if (FtlWrite(0, lba, spb, Pattern(lba, spb, 1).data()) != 0
            || FtlWrite(0, lba, 2 * S, Pattern(lba, 2 * S, 2).data()) != 0)
            ctx.Fail("write");
        ctx.Put("low", top);
        ctx.Put("block", GetRemapBlk((u16)kLb, 0));
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    ASSERT_GT(first.Value("above"), 512u); // no refill mixes lower blocks in
    ASSERT_GT(first.Value("block"), first.Value("low"));

    BootResult second = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk, S = f.secPerPage;
        const u32 lba = kLb * spb;
        std::vector<uint8_t> buf(spb * 512);
        FtlRead(0, lba, spb, buf.data());
        std::vector<uint8_t> want = Pattern(lba, spb, 1);
        const auto fresh = Pattern(lba, 2 * S, 2);
        std::copy(fresh.begin(), fresh.end(), want.begin());
        const int64_t bad = FirstDifference(buf, want);
        if (bad != -1)
            ctx.Fail("sector " + std::to_string(bad) + " of the block differs");
    });
    ASSERT_TRUE(second.ok()) << second.failure;
}

// An image onto a fresh logical block takes the lowest free block of the pool, also when the free
// queue, which holds only part of a full-size pool, does not name it.
TEST(FtlFullSizeImage, AnImageTakesTheLowestFreeBlockTheQueueDoesNotName)
{
    FtlImage image({"micron-mt29f4g08-dc", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        while (QueueOut() != 0) { }
        for (u16 b = 3000; b < 3600; b++)
            QueueIn(b);
        std::vector<u8> roles(f.totalPhyBlk);
        FtlBlockRoles(roles.data(), f.totalPhyBlk);
        u32 lowest = 0;
        for (u32 b = f.infoBlk + 1; b < f.totalPhyBlk && lowest == 0; b++)
            if (roles[b] == FTL_BLK_UNKNOWN)
                lowest = b;
        ctx.Put("lowest", lowest);
        if (FtlWriteImage(0, f.secPerPage, Pattern(0, f.secPerPage, 1).data()) != 0)
            ctx.Fail("image write");
        ctx.Put("block", GetRemapBlk(0, 0));
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_LT(r.Value("lowest"), 3000u);
    EXPECT_EQ(r.Value("block"), r.Value("lowest"));
}

INSTANTIATE_TEST_SUITE_P(Profiles, FtlFullSize, ::testing::ValuesIn(FullSizeProfiles()),
    [](const auto& info) { return ProfileName(info.param); });

} // namespace
} // namespace ftltest
