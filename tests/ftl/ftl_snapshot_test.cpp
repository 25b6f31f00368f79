// The info block over many clean shutdowns, and power cuts around the write path's ordering.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_scan.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "kernel_control.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};

// A snapshot written by another FTL version or over another geometry (its header differs in one
// checked field) is not loaded: the start-up runs the full scan, and the data stays. The control
// row appends an unchanged copy of the snapshot, which loads.
struct ForeignSnapshot {
    const char* name;
    u32 offset; // byte of the header changed, or 0: none
};

class FtlForeignSnapshot : public ::testing::TestWithParam<ForeignSnapshot> { };

TEST_P(FtlForeignSnapshot, IsRefusedAndTheFullScanRuns)
{
    const ForeignSnapshot c = GetParam();
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 S = f.secPerPage, spb = f.secPerBlk;
        FtlWrite(0, 3 * spb, 2 * S, Pattern(3 * spb, 2 * S, 1).data());
        FtlClose();
        // The snapshot again as the newest info page, with one field changed.
        const u32 info = (u32)f.infoBlk * spb;
        std::vector<uint8_t> page(S * 512), spare(S * 16);
        if (FlashReadEnhanced(
                info + f.infoOffset - S, page.data(), spare.data(), (u8)S, FLASH_NO_READ_AHEAD)
            != 0)
            ctx.Fail("snapshot read");
        if (c.offset != 0)
            page[c.offset] ^= 0x01;
        FlashSysProtSet(FLASH_SYS_PROT_OFF);
        FlashProgEnhanced(info + f.infoOffset, page.data(), spare.data(), 0);
        FlashWaitBusy(0, nullptr);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootResult second = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        const u32 S = f.secPerPage, spb = f.secPerBlk;
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        std::vector<uint8_t> buf(2 * S * 512);
        if (FtlRead(0, 3 * spb, 2 * S, buf.data()) != 0
            || FirstDifference(buf, Pattern(3 * spb, 2 * S, 1)) != -1)
            ctx.Fail("data lost");
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("scanned"), c.offset != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Fields, FtlForeignSnapshot,
    ::testing::Values(ForeignSnapshot{"Unchanged", 0}, ForeignSnapshot{"Version", 6},
        ForeignSnapshot{"SectorsPerPage", 8}, ForeignSnapshot{"SectorsPerBlock", 10},
        ForeignSnapshot{"PhysicalBlocks", 14}, ForeignSnapshot{"LogicalBlocks", 16},
        ForeignSnapshot{"LoaderLogicalBlocks", 18}),
    [](const auto& info) { return std::string(info.param.name); });

// Every boot writes one page and closes: a dirty marker and a snapshot per boot. When the info
// block is full the next info page starts it over at page 0 (erasing it); every boot before and
// after loads its snapshot without a scan and finds every page written so far.
TEST(FtlSnapshot, TheInfoBlockStartsOverWhenFull)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    uint64_t lastLoad = 0;
    int wrappedAt = -1;
    for (uint32_t boot = 0; boot < 80 && (wrappedAt < 0 || (int)boot < wrappedAt + 3); boot++) {
        BootResult r = Boot(image, [&](BootContext& ctx) {
            FtlInfo& f = gFtlInfo;
            const u32 S = f.secPerPage;
            ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
            ctx.Put("load", f.infoOffset);
            for (uint32_t b = 0; b < boot; b++) {
                std::vector<uint8_t> buf(S * 512);
                FtlRead(0, b * S, S, buf.data());
                if (FirstDifference(buf, Pattern(b * S, S, b)) != -1)
                    ctx.Fail("page " + std::to_string(b) + " lost");
            }
            FtlWrite(0, boot * S, S, Pattern(boot * S, S, boot).data());
            FtlClose();
        });
        ASSERT_TRUE(r.ok()) << "boot " << boot << ": " << r.failure;
        ASSERT_EQ(r.initResult, 0);
        if (boot == 0)
            continue; // the first boot after the loader scans
        EXPECT_EQ(r.Value("scanned"), 0u) << "boot " << boot;
        if (r.Value("load") < lastLoad && wrappedAt < 0)
            wrappedAt = (int)boot;
        lastLoad = r.Value("load");
    }
    EXPECT_GE(wrappedAt, 0) << "the info block never started over";
}

// Open exchanges across a clean restart: twenty logical blocks rewritten in part (the FTL keeps
// about a dozen exchanges open), every other one in page-remap mode (a page ahead of the next,
// then an earlier one), so that the saved page maps of many records, spread over several pages of
// the saved copy, are needed. The restart loads the snapshot and the maps without a scan and
// reads every page back; a page map missing after the load would send reads of the exchange's
// pages to the source block.
TEST(FtlSnapshot, OpenExchangesKeepTheirPageMapsOverACleanRestart)
{
    FtlImage image({"samsung-k9f2g08-da-small", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult geo = Boot(image, [](BootContext& ctx) {
        ctx.Put("spp", gFtlInfo.secPerPage);
        ctx.Put("spb", gFtlInfo.secPerBlk);
        FtlClose();
    });
    ASSERT_TRUE(geo.ok()) << geo.failure;
    const struct {
        u32 spp, spb;
    } g = {u32(geo.Value("spp")), u32(geo.Value("spb"))};
    // The writes in order: (LBA of a whole page, generation).
    std::vector<std::pair<u32, u32>> writes;
    for (u32 b = 0; b < 20; b++) // the whole blocks, then their exchanges
        for (u32 p = 0; p < g.spb / g.spp; p++)
            writes.push_back({b * g.spb + p * g.spp, 1});
    for (u32 b = 0; b < 20; b++) {
        for (u32 p = 0; p < 3; p++)
            writes.push_back({b * g.spb + p * g.spp, 2});
        if (b % 2 == 1) {
            writes.push_back({b * g.spb + 10 * g.spp, 3});
            writes.push_back({b * g.spb + 5 * g.spp, 3});
        }
    }
    std::map<u32, u32> newest;
    for (const auto& [lba, gen] : writes)
        newest[lba] = gen;

    BootResult first = Boot(image, [&](BootContext& ctx) {
        for (const auto& [lba, gen] : writes)
            if (FtlWrite(0, lba, g.spp, Pattern(lba, g.spp, gen).data()) != 0)
                ctx.Fail("FtlWrite " + std::to_string(lba));
        u32 open = 0, remapped = 0, highest = 0;
        for (u32 i = 0; i < FTL_EXCH_RECORDS; i++) {
            const ExchBlkInfo& e = gFtlInfo.exchBlk[i];
            if (e.inUse != 1)
                continue;
            open++;
            remapped += e.pageRemap;
            highest = i;
        }
        ctx.Put("open", open);
        ctx.Put("remapped", remapped);
        ctx.Put("highest", highest);
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_GE(first.Value("open"), 9u);
    EXPECT_GE(first.Value("remapped"), 4u);
    EXPECT_GE(first.Value("highest"), 8u) << "the maps spread over several saved pages";

    BootResult second = Boot(image, [&](BootContext& ctx) {
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        ctx.Put("rebuilt", cx::kernel::log_contains("ExchPageRemapLoadData error"));
        for (const auto& [lba, gen] : newest) {
            std::vector<uint8_t> buf(g.spp * 512);
            FtlRead(0, lba, g.spp, buf.data());
            if (FirstDifference(buf, Pattern(lba, g.spp, gen)) != -1) {
                ctx.Fail("page at LBA " + std::to_string(lba) + " does not hold generation "
                    + std::to_string(gen));
                return;
            }
        }
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("scanned"), 0u);
    EXPECT_EQ(second.Value("rebuilt"), 0u);
}

// A whole-page write over a page whose newest data is in the write cache: the cached copy is
// dropped (a tombstone logged) only after the new page is on the flash. A power cut at any of the
// write's programs leaves each sector old (cached or flash) or new, never older.
TEST(FtlCut, OverwriteOfACachedPageNeverBringsBackOlderData)
{
    for (uint64_t cut = 1; cut <= 4; cut++) {
        FtlImage image(kSlc);
        ASSERT_TRUE(image.ok()) << image.error();
        const uint32_t base = 3 * 256; // inside logical block 3 on every geometry used here
        BootResult a = Boot(image, [&](BootContext& ctx) {
            const u32 S = gFtlInfo.secPerPage;
            FtlWrite(0, base, 2 * S, Pattern(base, 2 * S, 1).data());
            FtlDelayWriteCacheEn(0);
            FtlWrite(0, base, 2, Pattern(base, 2, 2).data()); // logged in a cache block
            ctx.Put("spp", S);
            ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program_or_erase, cut);
            FtlWrite(0, base, 2 * S, Pattern(base, 2 * S, 3).data());
        });
        ASSERT_TRUE(a.failure.empty()) << a.failure;
        const uint32_t S = (uint32_t)a.Value("spp");
        BootResult b = Boot(image, [&](BootContext& ctx) {
            std::vector<uint8_t> buf(2 * S * 512);
            if (FtlRead(0, base, 2 * S, buf.data()) != 0)
                ctx.Fail("read error after the cut");
            for (uint32_t s = 0; s < 2 * S; s++) {
                const uint32_t old = s < 2 ? 2 : 1;
                const bool isOld
                    = std::memcmp(&buf[s * 512], Pattern(base + s, 1, old).data(), 512) == 0;
                const bool isNew
                    = std::memcmp(&buf[s * 512], Pattern(base + s, 1, 3).data(), 512) == 0;
                if (!isOld && !isNew)
                    ctx.Fail("cut at " + std::to_string(cut) + ": sector " + std::to_string(s)
                        + " holds neither its old nor its new data");
            }
        });
        ASSERT_TRUE(b.ok()) << b.failure;
        ASSERT_EQ(b.initResult, 0);
    }
}

} // namespace
} // namespace ftltest

namespace ftltest {
namespace {

// A first boot that writes sectors 0..15 (generation 1) and closes cleanly: the next start-up
// loads the snapshot it saved.
::testing::AssertionResult WrittenAndClosed(const FtlImage& image)
{
    BootResult a = Boot(image, [](BootContext& ctx) {
        FtlWrite(0, 0, 16, Pattern(0, 16, 1).data());
        FtlClose();
    });
    if (!a.ok())
        return ::testing::AssertionFailure() << "the first boot: " << a.failure;
    return ::testing::AssertionSuccess();
}

// The dirty marker's program fails (the info block has gone bad): the writes after it must
// still lead the next start-up to the scan, never to the older snapshot.
TEST(FtlSnapshotFailure, AFailedDirtyMarkerStillForcesTheScan)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_TRUE(WrittenAndClosed(image));
    BootResult b = Boot(image, [](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        FailBlockPrograms(ctx, f.infoBlk);
        FtlWrite(0, 0, 16, Pattern(0, 16, 2).data());
        FtlWrite(0, 2 * f.secPerBlk, 16, Pattern(2 * f.secPerBlk, 16, 2).data());
        ctx.Put("bad", FtlIsBadBlk(f.infoBlk));
    });
    ASSERT_TRUE(b.ok()) << b.failure;
    BootResult c = Boot(image, [](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        std::vector<uint8_t> buf(16 * 512);
        FtlRead(0, 0, 16, buf.data());
        if (FirstDifference(buf, Pattern(0, 16, 2)) != -1)
            ctx.Fail("the write after the failed marker is lost");
        FtlRead(0, 2 * f.secPerBlk, 16, buf.data());
        if (FirstDifference(buf, Pattern(2 * f.secPerBlk, 16, 2)) != -1)
            ctx.Fail("the second write after the failed marker is lost");
    });
    ASSERT_TRUE(c.ok()) << c.failure;
    EXPECT_EQ(c.initResult, 0);
    EXPECT_EQ(c.Value("scanned"), 1u);
}

// The info block's program fails and its replacement fails in turn while the info pages are
// copied into it: the FTL keeps using its fixed info block, and the block that ended up holding
// the copy goes back to the free queue, never the failed one (a bad block handed out again would
// take data that no later scan finds).
TEST(FtlSnapshotFailure, AReplacementOfTheInfoBlockThatFailsInTurnGivesBackTheGoodOne)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_TRUE(WrittenAndClosed(image));
    BootResult b = Boot(image, [](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        FailBlockPrograms(ctx, f.infoBlk);
        // Two free blocks: the first one taken fails its copy of the info block's first page.
        std::vector<u16> taken;
        for (u16 q; (q = QueueOut()) != 0;)
            taken.push_back(q);
        const u16 first = taken[0], second = taken[1];
        const ChipPage page = ChipPageOf((u32)first * f.secPerBlk);
        ctx.system().faults().fail_program(page.cs, page.block, page.page);
        QueueIn(first);
        QueueIn(second);
        FtlWrite(0, 0, 16, Pattern(0, 16, 2).data());
        ctx.Put("infoBad", FtlIsBadBlk(f.infoBlk));
        ctx.Put("firstBad", FtlIsBadBlk(first));
        ctx.Put("firstQueued", FreeQueueHolds(first));
        ctx.Put("secondQueued", FreeQueueHolds(second));
        for (size_t i = 2; i < taken.size(); i++)
            QueueIn(taken[i]);
    });
    ASSERT_TRUE(b.ok()) << b.failure;
    EXPECT_EQ(b.Value("infoBad"), 1u);
    EXPECT_EQ(b.Value("firstBad"), 1u);
    EXPECT_EQ(b.Value("firstQueued"), 0u);
    EXPECT_EQ(b.Value("secondQueued"), 1u);
}

} // namespace
} // namespace ftltest
