// Full-size chips: every logical block of every full-size profile holds a write, in the boot that
// wrote it, across a clean restart and across a power cut after the whole disk was read.
//
// A full-size pool holds thousands of free blocks, more than the free queue can name; reading a
// never-written block maps a fresh one, so one read of the whole disk takes a block for every
// logical block, far more blocks than the free queue holds. Writes then go into one page of every
// k-th logical block over the whole disk, k growing with the disk and the block size, so that
// their cost (each closed exchange copies a whole block) stays small on every profile.
#include <gtest/gtest.h>

#include <string_view>

#include "chip_profile.h"
#include "ftl/ftl.h"
#include "ftl/ftl_self_check.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"

namespace ftltest {
namespace {

std::vector<Profile> FullSizeProfiles()
{
    std::vector<Profile> out;
    for (const auto& p : cx::hw::chip_profiles())
        if (!p.name.ends_with("-small"))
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

// Logical blocks between two written ones: at most about 512 blocks per boot, spread over the
// whole disk, and fewer for large blocks (each closed exchange copies a whole block).
u32 Stride()
{
    const FtlInfo& f = gFtlInfo;
    u32 stride = f.totalLogicBlk / 512u;
    if (stride < f.secPerBlk / 256u)
        stride = f.secPerBlk / 256u;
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

TEST_P(FtlFullSize, EveryLogicalBlockHoldsItsWriteAcrossARestartAndACut)
{
    FtlImage image(GetParam());
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        ReadWholeDisk(ctx);
        WriteBlocks(ctx, 0, 1);
        CheckBlocks(ctx, 0, 1, "same boot");
        SelfCheck(ctx, "first boot");
        FtlClose();
    });
    ASSERT_EQ(first.initResult, 0);
    ASSERT_TRUE(first.ok()) << first.failure;

    BootResult second = Boot(image, [](BootContext& ctx) {
        CheckBlocks(ctx, 0, 1, "after a clean restart");
        ReadWholeDisk(ctx);
        WriteBlocks(ctx, 1, 2);
        CheckBlocks(ctx, 1, 2, "same boot");
        SelfCheck(ctx, "second boot");
        // Returning without FtlClose is the power cut: every write above was acknowledged whole.
    });
    ASSERT_TRUE(second.ok()) << second.failure;

    BootResult third = Boot(image, [](BootContext& ctx) {
        CheckBlocks(ctx, 0, 1, "after a cut");
        CheckBlocks(ctx, 1, 2, "after a cut");
        SelfCheck(ctx, "after a cut");
    });
    ASSERT_TRUE(third.ok()) << third.failure;
}

INSTANTIATE_TEST_SUITE_P(Profiles, FtlFullSize, ::testing::ValuesIn(FullSizeProfiles()),
    [](const auto& info) { return ProfileName(info.param); });

} // namespace
} // namespace ftltest
