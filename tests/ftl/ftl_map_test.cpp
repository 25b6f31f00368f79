// The block map on the flash: map lookups and updates, and a map block that fills up over many
// saves moving to a new block that holds every map page, with the next clean start-up loading it.
#include <gtest/gtest.h>

#include <algorithm>

#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_queue_refill.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_scan.h"
#include "ftl/ftl_snapshot.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "kernel_control.h"
#include "nand/flash_addr.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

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

// More map pages than map slots (the large test chip: 35 map pages, 32 slots). With every slot
// dirty, a lookup in the 33rd page writes all 32 slots, which no longer fit into the map block: a
// new block takes them first and then every other page in page order, the old block is freed,
// and the page is loaded into slot 0. A clean restart loads the new block, and a cut after
// writes in the pages no slot held at start-up loses nothing.
TEST(FtlMapManyPages, The33rdPageWithEverySlotDirtyMovesTheMapBlockAndLoadsIntoSlot0)
{
    FtlImage image({"micron-mt29f4g08-dc-large", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    // One logical block in each map page: 512 n + 1.
    auto lbOf = [](u32 page) { return page * FTL_MAP_ENTRIES + 1; };
    auto writeIn = [&](BootContext& ctx, u32 page, u32 gen) {
        const FtlInfo& f = gFtlInfo;
        const u32 lba = lbOf(page) * f.secPerBlk, n = 2 * f.secPerPage;
        if (FtlWrite(0, lba, n, Pattern(lba, n, gen).data()) != 0)
            ctx.Fail("write in map page " + std::to_string(page));
    };
    auto check = [&](BootContext& ctx, u32 page, u32 gen, const char* when) {
        const FtlInfo& f = gFtlInfo;
        const u32 lba = lbOf(page) * f.secPerBlk, n = 2 * f.secPerPage;
        std::vector<uint8_t> buf(n * 512);
        if (FtlRead(0, lba, n, buf.data()) != 0 || FirstDifference(buf, Pattern(lba, n, gen)) != -1)
            ctx.Fail(std::string(when) + ": map page " + std::to_string(page));
    };
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 S = f.secPerPage;
        const u32 pages = (f.totalLogicBlk + FTL_MAP_ENTRIES - 1) / FTL_MAP_ENTRIES;
        ctx.Put("pages", pages);
        for (u32 p = 0; p < FTL_MAP_SLOTS; p++)
            writeIn(ctx, p, 1);
        ctx.Put("allDirty", f.slotDirty[0] == 0xFFFFFFFFu);
        const u16 oldMap = f.remapBlk;
        std::vector<uint8_t> sector(512);
        FtlRead(0, lbOf(FTL_MAP_SLOTS) * f.secPerBlk, 1, sector.data());
        ctx.Put("moved", f.remapBlk != oldMap);
        ctx.Put("oldFreed", FreeQueueHolds(oldMap));
        ctx.Put("slot0", f.slotPage[0]);
        // Dirty pages first (slot order 1 .. 31 and 0, all pages 0 .. 31), then 32 .. 34.
        u32 misplaced = 0;
        for (u32 n = 0; n < pages; n++) {
            u8 spare[2 * 16];
            if (f.mapPageOffset[n] != n * S
                || FlashReadEnhanced((u32)f.remapBlk * f.secPerBlk + f.mapPageOffset[n], nullptr,
                       spare, 2, 0xFFFFFFFFu)
                    != 0
                || (u32)(spare[0] | spare[1] << 8) != n)
                misplaced++;
        }
        ctx.Put("misplaced", misplaced);
        for (u32 p = 0; p < FTL_MAP_SLOTS; p++)
            check(ctx, p, 1, "same boot");
        FtlClose();
    });
    ASSERT_EQ(first.initResult, 0);
    ASSERT_TRUE(first.ok()) << first.failure;
    ASSERT_GT(first.Value("pages"), (u64)FTL_MAP_SLOTS);
    EXPECT_EQ(first.Value("allDirty"), 1u);
    EXPECT_EQ(first.Value("moved"), 1u);
    EXPECT_EQ(first.Value("oldFreed"), 1u);
    EXPECT_EQ(first.Value("slot0"), (u64)FTL_MAP_SLOTS);
    EXPECT_EQ(first.Value("misplaced"), 0u);

    BootResult second = Boot(image, [&](BootContext& ctx) {
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        for (u32 p = 0; p < FTL_MAP_SLOTS; p++)
            check(ctx, p, 1, "after a clean restart");
        const u32 pages = (gFtlInfo.totalLogicBlk + FTL_MAP_ENTRIES - 1) / FTL_MAP_ENTRIES;
        for (u32 p = FTL_MAP_SLOTS; p < pages; p++)
            writeIn(ctx, p, 2);
        writeIn(ctx, 0, 3);
        for (u32 p = FTL_MAP_SLOTS; p < pages; p++)
            check(ctx, p, 2, "same boot");
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("scanned"), 0u);

    BootResult third = Boot(image, [&](BootContext& ctx) {
        const u32 pages = (gFtlInfo.totalLogicBlk + FTL_MAP_ENTRIES - 1) / FTL_MAP_ENTRIES;
        check(ctx, 0, 3, "after a cut");
        for (u32 p = 1; p < FTL_MAP_SLOTS; p++)
            check(ctx, p, 1, "after a cut");
        for (u32 p = FTL_MAP_SLOTS; p < pages; p++)
            check(ctx, p, 2, "after a cut");
    });
    ASSERT_TRUE(third.ok()) << third.failure;
}

// The reverse lookup (physical block to logical block, as the block replacement asks it from
// inside a page operation) reads map pages that no slot holds straight from the map block: with
// every slot dirty it finds a block of the 35th map page and writes nothing.
TEST(FtlMapManyPages, TheReverseLookupWritesNothingWithEverySlotDirty)
{
    FtlImage image({"micron-mt29f4g08-dc-large", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    const u32 lastPageLb = 34 * FTL_MAP_ENTRIES + 7;
    BootResult first = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        const u32 lba = lastPageLb * f.secPerBlk;
        FtlWrite(0, lba, 2 * f.secPerPage, Pattern(lba, 2 * f.secPerPage, 1).data());
        ctx.Put("block", GetRemapBlk((u16)lastPageLb, 0));
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    const u32 block = (u32)first.Value("block");
    BootResult second = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        for (u32 p = 0; p < FTL_MAP_SLOTS; p++) {
            const u32 lba = (p * FTL_MAP_ENTRIES + 1) * f.secPerBlk;
            FtlWrite(0, lba, 2 * f.secPerPage, Pattern(lba, 2 * f.secPerPage, 1).data());
        }
        FlashWaitBusy(0, nullptr);
        ctx.Put("allDirty", f.slotDirty[0] == 0xFFFFFFFFu);
        const u64 programs = ctx.Programs();
        ctx.Put("found", GetUnremap(block * f.secPerBlk));
        ctx.Put("programs", ctx.Programs() - programs);
        ctx.Put("stillDirty", f.slotDirty[0] == 0xFFFFFFFFu);
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("allDirty"), 1u);
    EXPECT_EQ(second.Value("found"), lastPageLb);
    EXPECT_EQ(second.Value("programs"), 0u);
    EXPECT_EQ(second.Value("stillDirty"), 1u);
}

// Maps every logical block but those of `keep` to a free block of its own, in the map only (the
// blocks stay erased), so that the free blocks left fit into the queue.
void MapEveryLogicalBlockBut(const std::vector<u32>& keep)
{
    const FtlInfo& f = gFtlInfo;
    for (u32 lb = 0; lb < f.totalLogicBlk; lb++) {
        if (std::find(keep.begin(), keep.end(), lb) != keep.end() || GetRemapBlk((u16)lb, 0) != 0)
            continue;
        if (f.freeCount == 0)
            QueueRefill();
        const u16 b = QueueOut();
        if (b != 0)
            GetRemapBlk((u16)lb, b);
    }
}

// Takes every free block out of the queue (the test holds them: no list names them). A refill
// that finds them all room in the queue leaves the search for good, so none comes back.
std::vector<u16> TakeEveryFreeBlock()
{
    std::vector<u16> taken;
    for (u32 round = 0; round < 2; round++) {
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        if (round == 0)
            QueueRefill();
    }
    return taken;
}

// A merge of a page-remapped exchange when one free block is left and its logical block's map
// page is in no slot, every slot dirty and the map block full: the map moves into the last free
// block (giving its old block back) before the merge takes a target, so the merge points the
// logical block at its target. Were the target taken first, the map would find no block: the
// logical block would keep naming the exchange block the merge frees, the next merge or exchange
// would take that block, and the acknowledged pages would be gone.
TEST(FtlMapManyPages, AMergeWithTheLastFreeBlockMovesTheMapFirst)
{
    FtlImage image({"micron-mt29f4g08-dc-large", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    // Three exchanges in map page 33, written out of order (page-remapped), and a block of page 1.
    // Every other logical block is mapped by hand, so that the free blocks left fit the queue.
    const std::vector<u32> remapped
        = {33 * FTL_MAP_ENTRIES + 1, 33 * FTL_MAP_ENTRIES + 2, 33 * FTL_MAP_ENTRIES + 3};
    // The block the write goes to: mapped by one of the reads below.
    const u32 w = FTL_MAP_ENTRIES + 2;
    auto pieces = [](u32 lb) {
        const FtlInfo& f = gFtlInfo;
        const u32 n = 2 * f.secPerPage;
        return std::vector<std::pair<u32, u32>>{
            {lb * f.secPerBlk + 4 * f.secPerPage, n}, {lb * f.secPerBlk, n}};
    };
    auto checkAll = [&](BootContext& ctx, const char* when, bool withW) {
        std::vector<u32> lbs = remapped;
        if (withW)
            lbs.push_back(w);
        for (u32 lb : lbs)
            for (auto [lba, n] : pieces(lb)) {
                std::vector<uint8_t> buf(n * 512);
                if (FtlRead(0, lba, n, buf.data()) != 0
                    || FirstDifference(buf, Pattern(lba, n, lb == w ? 2 : 1)) != -1)
                    ctx.Fail(std::string(when) + ": logical block " + std::to_string(lb));
            }
    };
    // A clean close first: the metadata blocks exist, so the pool owes none. A merge gives the
    // exchange journal its block (a merge that would leave the journal none does not start).
    ASSERT_TRUE(Boot(image, [](BootContext&) {
        const FtlInfo& f = gFtlInfo;
        const u32 lba = 5 * f.secPerBlk + f.secPerPage, n = 2 * f.secPerPage;
        FtlDelayWriteCacheEn(0);
        FtlWrite(0, lba, n, Pattern(lba, n, 1).data());
        ExchBlkMatchClose(lba);
        FtlClose();
    }).ok());
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        FtlDelayWriteCacheEn(0);
        ctx.SkipEndCheck(); // blocks mapped and taken by hand
        std::vector<u32> keep = remapped;
        for (u32 p = 0; p < FTL_MAP_SLOTS; p++)
            keep.push_back(p * FTL_MAP_ENTRIES + 2);
        MapEveryLogicalBlockBut(keep);
        for (u32 lb : remapped)
            for (auto [lba, n] : pieces(lb))
                if (FtlWrite(0, lba, n, Pattern(lba, n, 1).data()) != 0)
                    ctx.Fail("write of logical block " + std::to_string(lb));
        u32 open = 0;
        for (const ExchBlkInfo& e : f.exchBlk)
            open += e.inUse == 1 && e.pageRemap == 1;
        ctx.Put("open", open);
        // The map block is filled up to where 32 more pages no longer fit (A's entry set again
        // and saved, a page at a time).
        const u16 a = (u16)remapped[0];
        while ((u32)f.remapOffset + FTL_MAP_SLOTS * f.secPerPage < f.secPerBlk) {
            GetRemapBlk(a, GetRemapBlk(a, 0));
            SaveRemapBlk();
        }
        SaveRemapBlk();
        // Reads map fresh blocks: pages 0 .. 31 dirty, page 33 in no slot.
        std::vector<uint8_t> sector(512);
        for (u32 p = 0; p < FTL_MAP_SLOTS; p++)
            FtlRead(0, (p * FTL_MAP_ENTRIES + 2) * f.secPerBlk, 1, sector.data());
        bool holds33 = false;
        for (u32 s = 0; s < FTL_MAP_SLOTS; s++)
            holds33 = holds33 || f.slotPage[s] == 33;
        ctx.Put("allDirty", f.slotDirty[0] == 0xFFFFFFFFu && !holds33);
        ctx.Put("mapFull", (u32)f.remapOffset + FTL_MAP_SLOTS * f.secPerPage >= f.secPerBlk);
        std::vector<u16> taken = TakeEveryFreeBlock();
        QueueIn(taken.back());
        ctx.Put("free", f.freeCount);
        ctx.Put("pending", QueueRefillPending());
        ctx.Put("owed", FtlFreeReserve() - FTL_EXCH_FREE_RESERVE);
        // A write below the reserve closes the least recently used exchanges first.
        const s32 r = FtlWrite(0, w * f.secPerBlk, 2 * f.secPerPage,
            Pattern(w * f.secPerBlk, 2 * f.secPerPage, 2).data());
        ctx.Put("result", (u64)(s64)r);
        ctx.Put("readOnly", FtlReadOnly());
        if (r == 0)
            FtlWrite(0, w * f.secPerBlk + 4 * f.secPerPage, 2 * f.secPerPage,
                Pattern(w * f.secPerBlk + 4 * f.secPerPage, 2 * f.secPerPage, 2).data());
        checkAll(ctx, "same boot", r == 0);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("open"), 3u);
    EXPECT_EQ(first.Value("allDirty"), 1u);
    EXPECT_EQ(first.Value("mapFull"), 1u);
    EXPECT_EQ(first.Value("free"), 1u);
    EXPECT_EQ(first.Value("pending"), 0u);
    EXPECT_LE(first.Value("owed"), 1u);
    EXPECT_EQ(first.Value("result"), 0u);
    EXPECT_EQ(first.Value("readOnly"), 0u);

    BootResult second = Boot(
        image, [&](BootContext& ctx) { checkAll(ctx, "after a cut", first.Value("result") == 0); });
    ASSERT_TRUE(second.ok()) << second.failure << " exit " << second.exitCode;
}

// With every slot dirty and no free block for the map pages, a lookup in a page no slot holds
// reads it for itself and keeps every slot's changes.
TEST(FtlMapManyPages, ALookupWithEverySlotDirtyAndNoFreeBlockKeepsTheSlots)
{
    FtlImage image({"micron-mt29f4g08-dc-large", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        std::vector<u16> mapped;
        for (u32 p = 0; p < FTL_MAP_SLOTS; p++) {
            const u32 lb = p * FTL_MAP_ENTRIES + 1;
            FtlWrite(0, lb * f.secPerBlk, 2 * f.secPerPage,
                Pattern(lb * f.secPerBlk, 2 * f.secPerPage, 1).data());
            mapped.push_back(GetRemapBlk((u16)lb, 0));
        }
        ctx.Put("allDirty", f.slotDirty[0] == 0xFFFFFFFFu);
        std::vector<u16> taken;
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        ctx.Put("unmapped", GetRemapBlk((u16)(33 * FTL_MAP_ENTRIES + 5), 0));
        ctx.Put("stillDirty", f.slotDirty[0] == 0xFFFFFFFFu);
        u32 kept = 0;
        for (u32 p = 0; p < FTL_MAP_SLOTS; p++)
            kept += GetRemapBlk((u16)(p * FTL_MAP_ENTRIES + 1), 0) == mapped[p];
        ctx.Put("kept", kept);
        for (u16 b : taken)
            QueueIn(b);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("allDirty"), 1u);
    EXPECT_EQ(r.Value("unmapped"), 0u);
    EXPECT_EQ(r.Value("stillDirty"), 1u);
    EXPECT_EQ(r.Value("kept"), (u64)FTL_MAP_SLOTS);
}

// A change of the map that no slot can take (every slot dirty, no free block for the map pages)
// is not kept: the FTL turns read-only, since no block is left at all, and the next write fails
// and programs nothing.
TEST(FtlMapManyPages, AChangeThatCannotBeKeptTurnsTheFtlReadOnly)
{
    FtlImage image({"micron-mt29f4g08-dc-large", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        for (u32 p = 0; p < FTL_MAP_SLOTS; p++) {
            const u32 lba = (p * FTL_MAP_ENTRIES + 1) * f.secPerBlk;
            FtlWrite(0, lba, 2 * f.secPerPage, Pattern(lba, 2 * f.secPerPage, 1).data());
        }
        ctx.Put("allDirty", f.slotDirty[0] == 0xFFFFFFFFu);
        std::vector<u16> taken;
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        const u16 lb = 33 * FTL_MAP_ENTRIES + 5;
        GetRemapBlk(lb, taken.front());
        ctx.Put("readOnly", FtlReadOnly());
        ctx.Put(
            "logged", cx::kernel::log_contains("FTL read-only: no free block for the map pages"));
        const u64 programs = ctx.Programs() + ctx.Erases();
        const u32 lba = 2 * f.secPerBlk;
        ctx.Put("write",
            (u64)(s64)FtlWrite(0, lba, 2 * f.secPerPage, Pattern(lba, 2 * f.secPerPage, 2).data()));
        ctx.Put("programs", ctx.Programs() + ctx.Erases() - programs);
        ctx.Put("unchanged", GetRemapBlk(lb, 0) == 0);
        for (u16 b : taken)
            QueueIn(b);
        for (u32 p = 0; p < FTL_MAP_SLOTS; p++) {
            const u32 at = (p * FTL_MAP_ENTRIES + 1) * f.secPerBlk;
            std::vector<uint8_t> buf(2 * f.secPerPage * 512);
            if (FtlRead(0, at, 2 * f.secPerPage, buf.data()) != 0
                || FirstDifference(buf, Pattern(at, 2 * f.secPerPage, 1)) != -1)
                ctx.Fail("map page " + std::to_string(p));
        }
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("allDirty"), 1u);
    EXPECT_EQ(r.Value("readOnly"), 1u);
    EXPECT_EQ(r.Value("logged"), 1u);
    EXPECT_EQ(r.Value("write"), (u64)(s64)-1);
    EXPECT_EQ(r.Value("programs"), 0u);
    EXPECT_EQ(r.Value("unchanged"), 1u);
}

// A map page that no slot holds does not read when a lookup needs it (its chip page went bad):
// its logical blocks cannot be found. The read of one fails rather than giving another block's
// data, the FTL takes no more writes (they would go to blocks it cannot tell), other logical
// blocks read on, and the close writes no snapshot over the gap, so that the next start-up
// rebuilds the map from the data blocks by the full scan and every block reads back.
TEST(FtlMapManyPages, AMapPageThatDoesNotReadFailsItsReadsAndStopsTheWrites)
{
    FtlImage image({"micron-mt29f4g08-dc-large", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    const u32 lost = 33 * FTL_MAP_ENTRIES + 1, kept = 1;
    auto holds = [](u32 lb, u32 gen) {
        const FtlInfo& f = gFtlInfo;
        const u32 lba = lb * f.secPerBlk, n = 2 * f.secPerPage;
        std::vector<uint8_t> buf(n * 512);
        return FtlRead(0, lba, n, buf.data()) == 0
            && FirstDifference(buf, Pattern(lba, n, gen)) == -1;
    };
    auto write = [](u32 lb, u32 gen) {
        const FtlInfo& f = gFtlInfo;
        const u32 lba = lb * f.secPerBlk, n = 2 * f.secPerPage;
        return FtlWrite(0, lba, n, Pattern(lba, n, gen).data());
    };
    BootResult first = Boot(image, [&](BootContext& ctx) {
        if (write(lost, 1) != 0 || write(kept, 1) != 0)
            ctx.Fail("the writes");
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootResult second = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        // The chip page holding map page 33's newest copy reads uncorrectable from now on.
        u32 cs = 0, r = 0;
        const u32 psn = (u32)f.remapBlk * f.secPerBlk + f.mapPageOffset[33];
        FlashFindChip(psn, &cs, &r);
        const u32 row = FlashSkipAddrGap(FlashPageRow(psn, r));
        const std::string err = ctx.system().faults().add_bit_flips(
            {cs, row / FlashBlockRowStride(), row % FlashBlockRowStride(), 0, 1024, 100});
        if (!err.empty())
            ctx.Fail(err);
        std::vector<uint8_t> buf(512);
        ctx.Put("readFails", FtlRead(0, lost * f.secPerBlk, 1, buf.data()) == -1);
        ctx.Put("readOnly", FtlReadOnly());
        ctx.Put("writeLost", (u64)(s64)write(lost, 2));
        ctx.Put("writeKept", (u64)(s64)write(kept, 2));
        ctx.Put("keptReads", holds(kept, 1));
        FtlClose();
        ctx.SkipEndCheck(); // the self-check cannot read the lost page either
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("readFails"), 1u);
    EXPECT_EQ(second.Value("readOnly"), 1u);
    EXPECT_EQ(second.Value("writeLost"), (u64)(s64)-1);
    EXPECT_EQ(second.Value("writeKept"), (u64)(s64)-1);
    EXPECT_EQ(second.Value("keptReads"), 1u);
    BootResult third = Boot(image, [&](BootContext& ctx) {
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        if (!holds(lost, 1) || !holds(kept, 1))
            ctx.Fail("a block does not read back after the scan");
        if (write(lost, 3) != 0 || !holds(lost, 3))
            ctx.Fail("a write after the scan");
    });
    ASSERT_TRUE(third.ok()) << third.failure;
    EXPECT_EQ(third.Value("scanned"), 1u);
}

} // namespace
} // namespace ftltest
