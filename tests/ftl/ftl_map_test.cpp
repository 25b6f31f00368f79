// The block map on the flash: map lookups and updates, and a map block that fills up over many
// saves moving to a new block that holds every map page, with the next clean start-up loading it.
#include <gtest/gtest.h>

#include "ftl/ftl.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "kernel_control.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};

TEST(FtlMap, LookupsAndUpdates)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        FtlWrite(0, 3 * f.secPerBlk, 2 * f.secPerPage, Pattern(3 * f.secPerBlk, 16, 1).data());
        const u16 mapped = GetRemapBlk(3, 0);
        ctx.Put("mapped", mapped != 0);
        ctx.Put("outOfRange", GetRemapBlk(f.totalLogicBlk, 0));
        // A block number beyond the flash returns the entry and changes nothing.
        ctx.Put("bigNb", GetRemapBlk(3, f.totalPhyBlk) == mapped && GetRemapBlk(3, 0) == mapped);
        ctx.Put("unmapped", GetRemapBlk((u16)(f.totalLogicBlk - 1), 0));
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("mapped"), 1u);
    EXPECT_EQ(r.Value("outOfRange"), 0u);
    EXPECT_EQ(r.Value("bigNb"), 1u);
    EXPECT_EQ(r.Value("unmapped"), 0u);
}

TEST(FtlMap, AFullMapBlockMovesAndTheNextStartUpLoadsIt)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    const uint32_t rounds = 80;
    BootResult r = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 S = f.secPerPage, spb = f.secPerBlk;
        const u16 firstMapBlk = f.remapBlk;
        u32 moves = 0;
        u16 last = f.remapBlk;
        for (u32 i = 0; i < rounds; i++) {
            const u32 lba = (1 + i % 60) * spb + (i / 60) * 2 * S;
            FtlWrite(0, lba, 2 * S, Pattern(lba, 2 * S, i + 1).data());
            PwrOffSaveRemapTbl(FTL_MODE_SET); // one map page appended per save
            if (f.remapBlk != last)
                moves++;
            last = f.remapBlk;
        }
        ctx.Put("moves", moves);
        ctx.Put("moved", f.remapBlk != firstMapBlk);
        ctx.Put("pages", spb / S);
        FtlClose();
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    ASSERT_LT(r.Value("pages"), rounds);
    EXPECT_GE(r.Value("moves"), 1u);
    BootResult again = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 S = f.secPerPage, spb = f.secPerBlk;
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        for (u32 i = 0; i < rounds; i++) {
            const u32 lba = (1 + i % 60) * spb + (i / 60) * 2 * S;
            std::vector<uint8_t> buf(2 * S * 512);
            FtlRead(0, lba, 2 * S, buf.data());
            if (FirstDifference(buf, Pattern(lba, 2 * S, i + 1)) != -1)
                ctx.Fail("write " + std::to_string(i) + " lost");
        }
    });
    ASSERT_TRUE(again.ok()) << again.failure;
    EXPECT_EQ(again.Value("scanned"), 0u);
}

} // namespace
} // namespace ftltest
