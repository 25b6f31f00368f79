// The read path's guards against read disturb: the per-block read counter that starts a slow
// background re-read, and the refresh of a block the page operations found near its ECC limit
// (a data block moves to a fresh block, a cache block and a system-area block are rewritten in
// place through a staging copy). Every refresh keeps the data, also across a power loss.
#include <gtest/gtest.h>

#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};

bool Holds(uint32_t lba, uint32_t n, uint32_t gen)
{
    std::vector<uint8_t> buf(n * 512);
    return FtlRead(0, lba, n, buf.data()) == 0 && FirstDifference(buf, Pattern(lba, n, gen)) == -1;
}

TEST(FtlReadCount, TheReadAfterTenThousandStartsAScrubThatStepsEvery502Reads)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk, S = f.secPerPage;
        FtlWrite(0, 0, 2 * S, Pattern(0, 2 * S, 1).data());
        FtlWrite(0, spb, 2 * S, Pattern(spb, 2 * S, 1).data());
        const u16 hot = GetRemapBlk(0, 0);
        f.readCount[hot] = 10000;
        std::vector<uint8_t> buf(512);
        FtlRead(0, 0, 1, buf.data());
        ctx.Put("started", f.scrubStart == hot * spb);
        ctx.Put("countReset", f.readCount[hot]);
        for (u32 i = 0; i < 501; i++)
            FtlRead(0, spb, 1, buf.data());
        ctx.Put("offsetBefore", f.scrubOffset);
        const u64 reads = ctx.PageReads();
        FtlRead(0, spb, 1, buf.data());
        ctx.Put("offsetAfter", f.scrubOffset);
        ctx.Put("stepReads", ctx.PageReads() - reads);
        ctx.Put("stepPages", spb / S < 16 ? spb / S : 16);
        ctx.Put("S", S);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("started"), 1u);
    EXPECT_EQ(r.Value("countReset"), 0u);
    EXPECT_EQ(r.Value("offsetBefore"), 0u);
    EXPECT_EQ(r.Value("offsetAfter"), r.Value("stepPages") * r.Value("S"));
    // The step re-reads its pages (at least one chip read each) besides the caller's read.
    EXPECT_GT(r.Value("stepReads"), r.Value("stepPages"));
}

// A read of a logical block that was never written maps a fresh block to it (its first and last
// page carry the owner). When the first page's program fails, the block is replaced: the read
// must come from the replacement, never from the failed block, whose page reads uncorrectable.
TEST(FtlFreshBlock, AReadWhoseFreshBlockFailsItsFirstProgramReadsTheReplacement)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk, S = f.secPerPage;
        const u32 perFtlBlock = spb / gFlashInfo.secPerPhyBlock;
        std::vector<uint8_t> clean(S * 512), read(S * 512);
        ctx.Put("cleanRead", FtlRead(0, 9 * spb, S, clean.data()) == 0);
        // The block the next QueueOut hands out (ordinary allocation: a quarter into the young).
        const u32 young = f.freeCount > f.restCount ? f.freeCount - f.restCount : 0;
        const u16 next = f.freeQueue[(f.freeHead + young / 4) % FTL_FREE_QUEUE];
        ctx.system().faults().fail_program(0, next * perFtlBlock, 0);
        ctx.Put("read", FtlRead(0, 10 * spb, S, read.data()) == 0);
        ctx.Put("same", read == clean);
        ctx.Put("failedRetired", FtlIsBadBlk(next) != 0);
        ctx.Put("mappedElsewhere", GetRemapBlk(10, 0) != next && GetRemapBlk(10, 0) != 0);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("cleanRead"), 1u);
    EXPECT_EQ(r.Value("failedRetired"), 1u); // the failure hit the block the read was given
    EXPECT_EQ(r.Value("mappedElsewhere"), 1u);
    EXPECT_EQ(r.Value("read"), 1u);
    EXPECT_EQ(r.Value("same"), 1u); // reads as any never-written block does
}

// Read counting covers at most 16384 blocks: a flash of 16384 blocks or more counts nothing (the
// large test chip has 18432, and a read of one of its blocks beyond the counters touches none),
// one of 16383 counts every block.
TEST(FtlReadCount, AFlashOf16384BlocksOrMoreCountsNothing)
{
    FtlImage image({"micron-mt29f4g08-dc-large", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk;
        // Logical block 5 is mapped to block 18000, a free block far above the counters.
        GetRemapBlk(5, 18000);
        std::vector<uint8_t> buf(512);
        ctx.Put("block", GetRemapBlk(5, 0));
        for (u32 i = 0; i < 3; i++)
            FtlRead(0, 5 * spb, 1, buf.data());
        u32 counted = 0;
        for (u32 b = 0; b < FTL_READ_COUNTERS; b++)
            counted += f.readCount[b];
        ctx.Put("counted", counted);
        // The limit itself, on the geometry's block count.
        const u16 real = f.totalPhyBlk;
        f.totalPhyBlk = 16384;
        FlashReadCountLog(16383 * spb);
        ctx.Put("at16384", f.readCount[16383]);
        f.totalPhyBlk = 16383;
        FlashReadCountLog(16382 * spb);
        ctx.Put("at16383", f.readCount[16382]);
        f.totalPhyBlk = real;
    });
    ASSERT_EQ(r.initResult, 0);
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("block"), 18000u);
    EXPECT_EQ(r.Value("counted"), 0u);
    EXPECT_EQ(r.Value("at16384"), 0u);
    EXPECT_EQ(r.Value("at16383"), 1u);
}

enum class Kind { data, cachePartlyFilled, cacheFull, systemArea };

struct RefreshCase {
    const char* name;
    Kind kind;
};

class FtlRefresh : public ::testing::TestWithParam<RefreshCase> { };

TEST_P(FtlRefresh, KeepsTheDataAndSurvivesAPowerLoss)
{
    const RefreshCase& c = GetParam();
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk, S = f.secPerPage, P = spb / S;
        const u32 lb = c.kind == Kind::systemArea ? 0 : 4;
        FtlWrite(0, lb * spb, spb, Pattern(lb * spb, spb, 1).data()); // a whole, closed block
        u16 row = GetRemapBlk((u16)lb, 0);
        if (c.kind == Kind::systemArea)
            FtlSetSysProtAddr(spb);
        if (c.kind == Kind::cachePartlyFilled || c.kind == Kind::cacheFull) {
            FtlDelayWriteCacheEn(0);
            const u32 pages = c.kind == Kind::cacheFull ? P : 3;
            // Two sectors of a different page each time: every write logs one cache page.
            for (u32 i = 0; i < pages; i++) {
                const u32 lba = (8 + i % 24) * spb + (i / 24 + 1) * S;
                FtlWrite(0, lba, 2, Pattern(lba, 2, 2 + i).data());
            }
            row = f.cacheBlk[0];
            ctx.Put("cacheFilled", f.curPageOffset >= spb || f.curBlkAddr > 0);
        }
        ctx.Put("row", row);
        FlashRefreshRec((u32)row * spb);
        std::vector<uint8_t> buf(512);
        FtlRead(0, lb * spb, 1, buf.data());
        bool cleared = true;
        for (u32 i = 0; i < FLASH_REFRESH_ENTRIES; i++)
            cleared = cleared && gFlashInfo.refreshBlk[i] == FLASH_REFRESH_FREE;
        ctx.Put("cleared", cleared);
        const bool cache = c.kind == Kind::cachePartlyFilled || c.kind == Kind::cacheFull;
        ctx.Put("moved", cache ? f.cacheBlk[0] != row : GetRemapBlk((u16)lb, 0) != row);
        ctx.Put("rowQueued", FreeQueueHolds(row));
        if (!Holds(lb * spb, spb, 1))
            ctx.Fail("the refreshed block's data changed");
        // No close: the next boot scans.
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("cleared"), 1u);
    const bool inPlace = c.kind != Kind::data;
    EXPECT_EQ(r.Value("moved"), inPlace ? 0u : 1u);
    EXPECT_EQ(r.Value("rowQueued"), inPlace ? 0u : 1u);
    if (c.kind == Kind::cacheFull) {
        EXPECT_EQ(r.Value("cacheFilled"), 1u);
    }

    BootResult again = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk, S = f.secPerPage, P = spb / S;
        const u32 lb = c.kind == Kind::systemArea ? 0 : 4;
        if (!Holds(lb * spb, spb, 1))
            ctx.Fail("after the power loss the block's data changed");
        if (c.kind == Kind::cachePartlyFilled || c.kind == Kind::cacheFull) {
            const u32 pages = c.kind == Kind::cacheFull ? P : 3;
            for (u32 i = 0; i < pages; i++) {
                const u32 lba = (8 + i % 24) * spb + (i / 24 + 1) * S;
                if (!Holds(lba, 2, 2 + i))
                    ctx.Fail("cached sectors at " + std::to_string(lba) + " lost");
            }
        }
    });
    ASSERT_TRUE(again.ok()) << again.failure;
    EXPECT_EQ(again.initResult, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlRefresh,
    ::testing::Values(RefreshCase{"data_block_moves", Kind::data},
        RefreshCase{"cache_block_in_place", Kind::cachePartlyFilled},
        RefreshCase{"full_cache_block_in_place", Kind::cacheFull},
        RefreshCase{"system_area_block_in_place", Kind::systemArea}),
    [](const auto& info) { return std::string(info.param.name); });

// A block of the protected area filled only in part, here a copy of the bad-block table, is
// refreshed in place: only its written pages are copied back. A copied erased page would come
// back programmed, and the table's next page (for a block that fails afterwards) would be
// programmed a second time, which an MLC chip does not take.
TEST(FtlRefreshPartlyWritten, ABadBlockTableCopyTakesItsNextPage)
{
    FtlImage image({"hynix-h27ubg8t2b-de-small", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk, S = f.secPerPage;
        FtlWrite(0, 0, spb, Pattern(0, spb, 1).data());
        FtlSetSysProtAddr(spb);
        const u32 row = (u32)f.bbtBlkB * spb;
        ctx.Put("protected", row <= gFlashInfo.sysInfo.sysProtAddr);
        ctx.Put("partly", FFFPage(row) < spb);
        FlashRefreshRec(row);
        std::vector<uint8_t> buf(S * 512);
        FtlRead(0, 0, 1, buf.data()); // the refresh runs at the end of a read
        ctx.Put("refreshed", gFlashInfo.refreshBlk[0] == FLASH_REFRESH_FREE);
        // The block the next read maps fails its first program and is recorded bad.
        const u32 young = f.freeCount > f.restCount ? f.freeCount - f.restCount : 0;
        const u16 next = f.freeQueue[(f.freeHead + young / 4) % FTL_FREE_QUEUE];
        FailBlockPrograms(ctx, next);
        FtlRead(0, 9 * spb, S, buf.data());
        ctx.Put("next", next);
        ctx.Put("retired", FtlIsBadBlk(next) != 0);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("protected"), 1u);
    EXPECT_EQ(r.Value("partly"), 1u);
    EXPECT_EQ(r.Value("refreshed"), 1u);
    EXPECT_EQ(r.Value("retired"), 1u);
    const u16 next = (u16)r.Value("next");
    BootResult again = Boot(image, [&](BootContext& ctx) {
        ctx.Put("stillBad", FtlIsBadBlk(next) != 0);
        if (!Holds(0, gFtlInfo.secPerBlk, 1))
            ctx.Fail("the system area's block changed");
    });
    ASSERT_TRUE(again.ok()) << again.failure;
    EXPECT_EQ(again.Value("stillBad"), 1u) << "the table forgot the block";
}

// A cache block with a page that cannot be read (here: too many flipped bits while the refresh
// copies it) is refreshed without turning that page into readable garbage: the block is not
// rewritten from a copy that failed, so the page reads clean again once the disturbance is gone,
// and a staging copy in a free block is erased rather than left behind, where a full scan could
// take it for the block (it carries the block's version).
struct UnreadableCase {
    const char* name;
    bool full; // a full block (staged in a free block) or the current one (in the journal block)
    bool stagingEraseFails = false; // the erase of the failed staging copy fails too: the block
                                    // that replaces it goes back to the queue, none is lost
};

class FtlRefreshUnreadable : public ::testing::TestWithParam<UnreadableCase> { };

TEST_P(FtlRefreshUnreadable, LeavesNoReadableGarbage)
{
    const UnreadableCase& c = GetParam();
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    auto pageLba = [](u32 i) { return 8 * gFtlInfo.secPerBlk + (i + 1) * gFtlInfo.secPerPage; };
    const u32 broken = 1; // the cache page that cannot be read
    BootResult r = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk, S = f.secPerPage;
        FtlWrite(0, 8 * spb, spb, Pattern(8 * spb, spb, 1).data()); // mapped: reads map nothing
        FtlDelayWriteCacheEn(0);
        const u32 pages = c.full ? spb / S : 3;
        for (u32 i = 0; i < pages; i++)
            FtlWrite(0, pageLba(i), 2, Pattern(pageLba(i), 2, 2 + i).data());
        const u16 row = f.cacheBlk[0];
        const u16 staging = f.freeQueue[f.freeHead];
        const u32 perBlk = spb / gFlashInfo.secPerPhyBlock, perPage = S / gFlashInfo.secPerPhyPage;
        cx::hw::BitFlipFault flips;
        flips.block = row * perBlk;
        flips.page = broken * perPage;
        flips.byte_count = 512;
        flips.flips = 64;
        ctx.system().faults().add_bit_flips(flips);
        if (c.stagingEraseFails)
            for (u32 k = 0; k < perBlk; k++)
                ctx.system().faults().fail_erase(0, staging * perBlk + k);
        FlashRefreshRec((u32)row * spb);
        std::vector<uint8_t> one(512);
        FtlRead(0, 8 * spb, 1, one.data());
        ctx.Put("refreshed", gFlashInfo.refreshBlk[0] == FLASH_REFRESH_FREE);
        if (c.stagingEraseFails) {
            if (FtlIsBadBlk(staging) == 0)
                ctx.Fail("the staging block whose erase failed was not retired");
        } else if (c.full && FFFPage((u32)staging * spb) != 0) {
            ctx.Fail("the failed staging copy was left behind");
        }
        CheckFtlState(ctx, "after the refresh");
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("refreshed"), 1u);
    BootResult again = Boot(image, [&](BootContext& ctx) {
        const u32 pages = c.full ? gFtlInfo.secPerBlk / gFtlInfo.secPerPage : 3;
        for (u32 i = 0; i < pages; i++)
            if (!Holds(pageLba(i), 2, 2 + i))
                ctx.Fail("cache page " + std::to_string(i));
    });
    EXPECT_TRUE(again.ok()) << again.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlRefreshUnreadable,
    ::testing::Values(UnreadableCase{"current_block", false}, UnreadableCase{"full_block", true},
        UnreadableCase{"full_block_staging_erase_fails", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The refresh of the cache block being filled stages its pages in the copy journal's block. A
// program there fails: the journal block is replaced and the staging copy goes on in the
// replacement. The refresh is given up (the cache block keeps its pages, never copied back from
// the failed journal block, which lacks them) and the replacement goes back to the queue only
// once the copy is done with it.
TEST(FtlRefreshStaging, AFailedProgramInTheJournalBlockKeepsTheCachePages)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    auto pageLba = [](u32 i) { return 8 * gFtlInfo.secPerBlk + (i + 1) * gFtlInfo.secPerPage; };
    constexpr u32 kPages = 3;
    BootResult r = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk, S = f.secPerPage;
        FtlWrite(0, 8 * spb, spb, Pattern(8 * spb, spb, 1).data()); // mapped: reads map nothing
        FtlDelayWriteCacheEn(0);
        for (u32 i = 0; i < kPages; i++)
            FtlWrite(0, pageLba(i), 2, Pattern(pageLba(i), 2, 2 + i).data());
        const u16 row = f.cacheBlk[0];
        const ChipPage page = ChipPageOf(f.journalBlk * spb + S);
        const std::string err = ctx.system().faults().fail_program(page.cs, page.block, page.page);
        if (!err.empty())
            return ctx.Fail(err);
        FlashRefreshRec((u32)row * spb);
        std::vector<uint8_t> one(512);
        FtlRead(0, 8 * spb, 1, one.data());
        ctx.Put("refreshed", gFlashInfo.refreshBlk[0] == FLASH_REFRESH_FREE);
        ctx.Put("journalFailed", FtlIsBadBlk(f.journalBlk) != 0);
        for (u32 i = 0; i < kPages; i++)
            if (!Holds(pageLba(i), 2, 2 + i))
                ctx.Fail("cache page " + std::to_string(i) + " after the refresh");
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("refreshed"), 1u);
    EXPECT_EQ(r.Value("journalFailed"), 1u) << "the journal block's program did not fail";
    BootResult again = Boot(image, [&](BootContext& ctx) {
        for (u32 i = 0; i < kPages; i++)
            if (!Holds(pageLba(i), 2, 2 + i))
                ctx.Fail("cache page " + std::to_string(i) + " after the restart");
    });
    EXPECT_TRUE(again.ok()) << again.failure;
}

} // namespace
} // namespace ftltest
