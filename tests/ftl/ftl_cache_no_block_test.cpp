// Writes when the flash has no free block left (or only one that fails its erase): a cache slot
// whose page cannot be written through, or whose change cannot be logged, keeps its data, and an
// exchange whose block cannot be erased is given up; the write that needed the block fails with
// -1, every sector it touched reads old or new, and everything acknowledged before it reads back
// at once and after a power loss.
#include <gtest/gtest.h>

#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_cache.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "ftl_script.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kProfile{"samsung-k9f1g08-f1-small", 4};

// Every erase of the FTL blocks given fails.
void FailErases(BootContext& ctx, const std::vector<u16>& blocks)
{
    for (u16 b : blocks)
        FailBlockErases(ctx, b);
}

uint32_t P(const Geometry& g, uint32_t i) { return i * g.spp; }

// The scripts: every step but the last runs with free blocks; the last one (the probe) runs after
// the free queue was emptied, or left with one block whose erase fails.
struct NoBlockCase {
    const char* name;
    std::vector<Step> (*steps)(const Geometry& g);
    bool (*armed)(); // the situation the probe is meant to meet (checked before it)
    bool eraseFails = false;
};

// The ring is full and its oldest block holds the newest copy of a slot logged once at the start:
// moving on needs that slot written through first.
std::vector<Step> RingFull(const Geometry& g)
{
    std::vector<Step> steps{{P(g, 100) + 1, 1}};
    const uint32_t logs = 16 * (g.spb / g.spp);
    AppendCacheLogs(steps, g, 1, logs);
    steps.push_back({P(g, 300) + 1, 1});
    return steps;
}
bool RingIsFull()
{
    const FtlInfo& f = gFtlInfo;
    bool oldestLive = false;
    for (const CacheSlot& s : f.cacheSlot)
        oldestLive = oldestLive || (s.valid && s.cacheBlkNo == f.cacheBlk[0]);
    return f.curBlkAddr == FTL_CACHE_BLOCKS - 1 && f.curPageOffset >= f.secPerBlk && oldestLive;
}

// All 32 slots hold pages that do not follow each other: a 33rd page evicts the least recently
// used one by writing it through.
std::vector<Step> AllSlotsTaken(const Geometry& g)
{
    std::vector<Step> steps;
    for (uint32_t i = 0; i < FTL_CACHE_SLOTS; i++)
        steps.push_back({P(g, 60 + 2 * i) + 1, 2});
    steps.push_back({P(g, 200) + 1, 2});
    return steps;
}
bool AllSlotsValid()
{
    for (const CacheSlot& s : gFtlInfo.cacheSlot)
        if (!s.valid)
            return false;
    return true;
}

// A long write starting inside a cached page writes that page through.
std::vector<Step> LongWriteInsideCachedPage(const Geometry& g)
{
    return {{P(g, 7) + 1, 2}, {P(g, 7) + 2, 3 * g.spp + 2}};
}
// Whole pages of a long write replace a cached page, whose slot is dropped once they are written.
std::vector<Step> WholePagesOverCachedPage(const Geometry& g)
{
    const uint32_t n = g.spp * ((16 + g.spp - 1) / g.spp);
    return {{P(g, 5) + 1, 2}, {P(g, 5), n}};
}
bool Always() { return true; }

// The first cache block is full: the next logged page needs a new block.
std::vector<Step> CacheBlockFull(const Geometry& g)
{
    std::vector<Step> steps;
    AppendCacheLogs(steps, g, 0, g.spb / g.spp);
    steps.push_back({P(g, 300) + 1, 1});
    return steps;
}
bool CacheBlockIsFull() { return gFtlInfo.curPageOffset >= gFtlInfo.secPerBlk; }

// A whole logical block is written (its exchange closes), then a long write into its middle opens
// a new exchange, whose block's erase fails.
std::vector<Step> RewriteOfAWrittenBlock(const Geometry& g)
{
    return {{2 * g.spb, g.spb}, {2 * g.spb + P(g, 2), 4 * g.spp}};
}
bool NoExchangeOpen()
{
    for (const ExchBlkInfo& e : gFtlInfo.exchBlk)
        if (e.inUse == 1)
            return false;
    return true;
}

void PrintTo(const NoBlockCase& c, std::ostream* os) { *os << c.name; }

const NoBlockCase kCases[] = {
    {"RingFull", RingFull, RingIsFull},
    {"AllSlotsTaken", AllSlotsTaken, AllSlotsValid},
    {"LongWriteInsideCachedPage", LongWriteInsideCachedPage, Always},
    {"WholePagesOverCachedPage", WholePagesOverCachedPage, Always},
    {"NewCacheBlockFailsItsErase", CacheBlockFull, CacheBlockIsFull, true},
    {"NewExchangeBlockFailsItsErase", RewriteOfAWrittenBlock, NoExchangeOpen, true},
};

class FtlCacheNoBlock : public ::testing::TestWithParam<NoBlockCase> { };

TEST_P(FtlCacheNoBlock, KeepsAcknowledgedDataAndFailsTheWrite)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const std::vector<Step> steps = GetParam().steps(g);
    const size_t probe = steps.size() - 1;
    bool (*armed)() = GetParam().armed;
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, probe);
        if (!armed())
            ctx.Fail("the script does not reach its situation");
        std::vector<u16> taken;
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        // Blocks whose erases fail, as many as keep the FTL writable (a replacement and a merge,
        // and one for each metadata kind still without a block; fewer and the FTL is read-only
        // and takes no write at all): the write goes ahead, each erase's replacement fails its
        // erase too, and nothing is left to replace the last.
        std::vector<u16> failing;
        if (GetParam().eraseFails) {
            const u32 owed = FtlFreeReserve() - FTL_EXCH_FREE_RESERVE;
            for (u32 i = 0; i < 2 + owed && !taken.empty(); i++) {
                failing.push_back(taken.back());
                taken.pop_back();
            }
            FailErases(ctx, failing);
            for (u16 b : failing)
                QueueIn(b);
        }
        const Step& s = steps[probe];
        const s32 r = FtlWrite(0, s.lba, s.n, Pattern(s.lba, s.n, (uint32_t)probe + 1).data());
        ctx.Put("probe", (u64)(s64)r);
        if (GetParam().eraseFails) {
            bool bad = false;
            for (u16 b : failing)
                bad = bad || FtlIsBadBlk(b);
            if (!bad)
                ctx.Fail("no block whose erase failed is recorded as bad");
            if (r != -1)
                ctx.Fail("a failure nothing replaced left the write acknowledged");
        }
        CheckSectors(ctx, AllowedAfter(steps, r == 0 ? steps.size() : probe, r != 0));
        for (u16 b : taken)
            QueueIn(b);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    const bool acked = first.Value("probe") == 0;
    BootResult second = Boot(image, [&](BootContext& ctx) {
        CheckSectors(ctx, AllowedAfter(steps, acked ? steps.size() : probe, !acked));
    });
    ASSERT_EQ(second.initResult, 0);
    EXPECT_TRUE(second.ok()) << "after a power loss: " << second.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlCacheNoBlock, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<NoBlockCase>& info) { return std::string(info.param.name); });

// A held-back page that the flush of a sync cannot log (the cache block is full and no free
// block is left for the next) stays held and the flush fails, so that the sync does not report
// it durable; once a block is free again the next flush logs it, and it survives a power loss.
TEST(FtlHeldPage, AFlushThatCannotLogItFails)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<Step> steps = CacheBlockFull(g);
    const Step held = steps.back();
    steps.pop_back();
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps);
        if (!CacheBlockIsFull())
            ctx.Fail("the script does not fill the cache block");
        FtlDelayWriteCacheEn(1);
        if (FtlWrite(0, held.lba, held.n, Pattern(held.lba, held.n, 99).data()) != 0)
            ctx.Fail("the held write");
        if (gFtlInfo.delayedCache == nullptr)
            ctx.Fail("the write was not held back");
        std::vector<u16> taken;
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        ctx.Put("noBlock", (u64)(s64)FtlDelayWriteCacheEn(0));
        ctx.Put("stillHeld", gFtlInfo.delayedCache != nullptr);
        FtlDelayWriteCacheEn(1);
        for (u16 b : taken)
            QueueIn(b);
        ctx.Put("again", (u64)(s64)FtlDelayWriteCacheEn(0));
        ctx.Put("logged", gFtlInfo.delayedCache == nullptr);
        // The power goes.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("noBlock"), (u64)(s64)-1);
    EXPECT_EQ(first.Value("stillHeld"), 1u);
    EXPECT_EQ(first.Value("again"), 0u);
    EXPECT_EQ(first.Value("logged"), 1u);
    steps.push_back(held);
    Allowed allowed = AllowedAfter(steps, steps.size(), false);
    for (uint32_t s = 0; s < held.n; s++)
        allowed[held.lba + s].assign(1, 99);
    EXPECT_TRUE(HoldsAfterBoot(image, allowed, "after a power loss"));
}

// A long write that fails (no block for its whole pages) with the cache block full and no free
// block to log anything: its last partial page is not left in RAM, where reads would find it
// until a clean close that cannot log it either, and the next start-up would not.
TEST(FtlHeldPage, AFailedWriteLeavesNoTailThatACleanCloseLoses)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<Step> steps = CacheBlockFull(g);
    steps.pop_back();
    const Step probe{P(g, 400), 5 * g.spp + 3};
    auto readTail = [&](BootContext& ctx) {
        std::vector<uint8_t> sector(512);
        for (uint32_t l = probe.lba + 5 * g.spp; l < probe.lba + probe.n; l++) {
            FtlRead(0, l, 1, sector.data());
            const std::optional<PatternTag> tag = ReadPattern(sector.data());
            ctx.Put("t" + std::to_string(l), tag ? tag->generation : 0);
        }
    };
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps);
        if (!CacheBlockIsFull())
            ctx.Fail("the script does not fill the cache block");
        FtlDelayWriteCacheEn(1);
        // Left in the queue: as many blocks as keep the FTL writable, each failing its erase, so
        // that the write goes ahead and meets a failure nothing can replace.
        std::vector<u16> taken;
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        const u32 owed = FtlFreeReserve() - FTL_EXCH_FREE_RESERVE;
        std::vector<u16> failing(taken.end() - (2 + owed), taken.end());
        FailErases(ctx, failing);
        for (u16 b : failing)
            QueueIn(b);
        ctx.Put("probe",
            (u64)(s64)FtlWrite(0, probe.lba, probe.n, Pattern(probe.lba, probe.n, 99).data()));
        readTail(ctx);
        // The blocks taken stay out: the close finds none, and the next start-up scans.
        ctx.SkipEndCheck();
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("probe"), (u64)(s64)-1);
    BootResult second = Boot(image, [&](BootContext& ctx) { readTail(ctx); });
    ASSERT_EQ(second.initResult, 0);
    ASSERT_TRUE(second.ok()) << second.failure;
    for (uint32_t l = probe.lba + 5 * g.spp; l < probe.lba + probe.n; l++) {
        const std::string key = "t" + std::to_string(l);
        EXPECT_EQ(second.Value(key), first.Value(key)) << "sector " << l;
    }
}

// A held-back page dropped by a long write that starts inside it (the page is completed and
// written through, its slot dropped), then a power loss: the page was logged once before it was
// held again, and the drop logs a tombstone over that older copy, so the scan's cache replay
// cannot lay it over the written page.
TEST(FtlHeldPage, ADroppedHeldPageStaysDroppedAcrossAPowerLoss)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t page = 40 * g.spp;
    const std::vector<Step> steps{{page + 1, 2}, {page + 3, 1}, {page + 2, 3 * g.spp - 2}};
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, 1); // logged
        FtlDelayWriteCacheEn(1);
        RunSteps(ctx, steps, 1, 2); // held back
        ctx.Put("held", gFtlInfo.delayedCache != nullptr);
        RunSteps(ctx, steps, 2, 3); // a long write from inside it
        ctx.Put("dropped", gFtlInfo.delayedCache == nullptr);
        // The power goes.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("held"), 1u);
    EXPECT_EQ(first.Value("dropped"), 1u);
    EXPECT_TRUE(
        HoldsAfterBoot(image, AllowedAfter(steps, steps.size(), false), "after a power loss"));
}

// The other way a held-back page (logged once before it was held again) is dropped: whole pages
// of a long write cover it, from its own start or from the page before. The write logs the held
// page before its pages go to the flash, and drops the slot with a tombstone once they are there,
// so that no logged copy of the page is laid over them: every sector reads the long write's data,
// after a power loss and after a clean close (whose flush must not bring the page back).
struct HeldDrop {
    const char* name;
    int32_t firstPage; // of the long write, relative to the held page
    bool closeCleanly;
};

void PrintTo(const HeldDrop& c, std::ostream* os) { *os << c.name; }

const HeldDrop kHeldDrops[] = {
    {"WholePagesFromItsStart", 0, false},
    {"WholePagesFromThePageBefore", -1, false},
    {"WholePagesFromItsStartThenACleanClose", 0, true},
    {"WholePagesFromThePageBeforeThenACleanClose", -1, true},
};

class FtlHeldDrop : public ::testing::TestWithParam<HeldDrop> { };

TEST_P(FtlHeldDrop, TheDroppedPageNeverComesBack)
{
    const HeldDrop& c = GetParam();
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t page = 40 * g.spp;
    const std::vector<Step> steps{
        {page + 1, 2}, {page + 3, 1}, {(uint32_t)(page + c.firstPage * (int32_t)g.spp), 3 * g.spp}};
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, 1); // logged
        FtlDelayWriteCacheEn(1);
        RunSteps(ctx, steps, 1, 2); // held back
        ctx.Put("held", gFtlInfo.delayedCache != nullptr);
        RunSteps(ctx, steps, 2, 3); // whole pages over it
        ctx.Put("dropped", gFtlInfo.delayedCache == nullptr);
        if (c.closeCleanly)
            FtlClose();
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("held"), 1u);
    EXPECT_EQ(first.Value("dropped"), 1u);
    EXPECT_TRUE(
        HoldsAfterBoot(image, AllowedAfter(steps, steps.size(), false), "after the restart"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlHeldDrop, ::testing::ValuesIn(kHeldDrops),
    [](const ::testing::TestParamInfo<HeldDrop>& i) { return std::string(i.param.name); });

// A program that fails when no block is left to replace its block: the chip reports it only at
// the next flash operation, so the cache must not let go of a page before then.

// The program of the FTL page at psn fails.
void FailPageProgram(BootContext& ctx, uint32_t psn)
{
    const ChipPage c = ChipPageOf(psn);
    const std::string err = ctx.system().faults().fail_program(c.cs, c.block, c.page);
    if (!err.empty())
        ctx.Fail(err);
}

std::vector<u16> TakeFreeBlocks()
{
    std::vector<u16> taken;
    for (u16 b; (b = QueueOut()) != 0;)
        taken.push_back(b);
    return taken;
}

// Takes the free blocks out but as many as keep a write from closing exchanges to make room, and
// those fail their erases: a replacement finds none it can use. Returns the blocks taken out.
std::vector<u16> KeepOnlyFailingErases(BootContext& ctx)
{
    std::vector<u16> taken = TakeFreeBlocks();
    std::vector<u16> failing;
    while (failing.size() < FtlFreeReserve() && !taken.empty()) {
        failing.push_back(taken.back());
        taken.pop_back();
    }
    FailErases(ctx, failing);
    for (u16 b : failing)
        QueueIn(b);
    return taken;
}

// The exchange block of logical block lb, 0 when none is open.
u32 ExchangeBlockOf(u32 lb)
{
    for (const ExchBlkInfo& e : gFtlInfo.exchBlk)
        if (e.inUse == 1 && e.logicBlk == lb)
            return e.writePos / gFtlInfo.secPerBlk;
    return 0;
}

// A page of an open exchange fails its program, and every free block fails its erase: the block
// replacement cannot even erase a block to move the exchange into. The failed block keeps what it
// holds (the pages written before read back, at once and after a power loss) and the write fails;
// nothing moves onto a block that was never erased.
TEST(FtlReplacement, AReplacementThatCannotBeErasedLeavesTheFailedBlockAsItWas)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t base = 4 * g.spb;
    const std::vector<Step> steps{{base, 4 * g.spp}, {base + P(g, 4), 2 * g.spp}};
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, 1);
        const u32 exch = ExchangeBlockOf(4);
        if (exch == 0)
            return ctx.Fail("the script opens no exchange");
        FailBlockPrograms(ctx, exch);
        const std::vector<u16> taken = KeepOnlyFailingErases(ctx);
        const Step& s = steps[1];
        ctx.Put("probe", (u64)(s64)FtlWrite(0, s.lba, s.n, Pattern(s.lba, s.n, 2).data()));
        CheckSectors(ctx, AllowedAfter(steps, 1, true));
        for (u16 b : taken)
            QueueIn(b);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("probe"), (u64)(s64)-1);
    EXPECT_TRUE(HoldsAfterBoot(image, AllowedAfter(steps, 1, true), "after a power loss"));
}

// A cached page written through into its logical block's open exchange, whose program fails with
// no free block left: the slot stays (and keeps answering for its sectors) until the program is
// known to be on the flash. Dropped at once, its tombstone would hide the only copy of sectors
// acknowledged long before, and the exchange would read the page's older copy. Exchanges of
// other blocks written in order keep the pool writable without a free block.
TEST(FtlCacheWriteThrough, APageWhoseProgramFailsUnreplacedStaysCached)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t base = 4 * g.spb, page = base + P(g, 5);
    std::vector<Step> steps{{base, 2 * g.spp}, {page, 2}};
    for (uint32_t b = 5; b < 9; b++)
        steps.push_back({b * g.spb, 2 * g.spp});
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps);
        CacheSlot* slot = nullptr;
        for (CacheSlot& s : gFtlInfo.cacheSlot)
            if (s.valid && s.pageLba == page)
                slot = &s;
        const u32 exch = ExchangeBlockOf(4);
        if (slot == nullptr || exch == 0)
            return ctx.Fail("the script leaves no cached page or no exchange of its block");
        FailBlockPrograms(ctx, exch);
        const std::vector<u16> taken = TakeFreeBlocks();
        ctx.Put("freed", (u64)(s64)FtlCacheFree(slot));
        ctx.Put("cached", slot->valid);
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
        for (u16 b : taken)
            QueueIn(b);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("freed"), (u64)(s64)-1);
    EXPECT_EQ(first.Value("cached"), 1u);
    EXPECT_TRUE(
        HoldsAfterBoot(image, AllowedAfter(steps, steps.size(), false), "after a power loss"));
}

// A page of an open exchange fails its program; the replacement copies the pages written before
// into a block whose copy of one of them fails too, and no block is left for that. The pages
// written before stay where they were (the failed block keeps them), the write fails, and every
// page written before reads back, at once and after a power loss.
TEST(FtlReplacement, AReplacementWhoseCopyFailsUnreplacedGoesBackToTheFailedBlock)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t base = 4 * g.spb;
    const std::vector<Step> steps{{base, 4 * g.spp}, {base + P(g, 4), 2 * g.spp}};
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, 1);
        const u32 exch = ExchangeBlockOf(4);
        if (exch == 0)
            return ctx.Fail("the script opens no exchange");
        FailPageProgram(ctx, exch * gFtlInfo.secPerBlk + P(g, 4));
        std::vector<u16> taken = KeepOnlyFailingErases(ctx);
        if (taken.empty())
            return ctx.Fail("no free block");
        // The one block a replacement can erase: its copy of page 1 fails.
        const u16 last = taken.back();
        taken.pop_back();
        FailPageProgram(ctx, last * gFtlInfo.secPerBlk + P(g, 1));
        QueueIn(last);
        const Step& s = steps[1];
        ctx.Put("probe", (u64)(s64)FtlWrite(0, s.lba, s.n, Pattern(s.lba, s.n, 2).data()));
        ctx.Put("back", ExchangeBlockOf(4) == exch);
        ctx.Put("bad", FtlIsBadBlk(last));
        CheckSectors(ctx, AllowedAfter(steps, 1, true));
        for (u16 b : taken)
            QueueIn(b);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("probe"), (u64)(s64)-1);
    EXPECT_EQ(first.Value("back"), 1u);
    EXPECT_EQ(first.Value("bad"), 1u);
    EXPECT_TRUE(HoldsAfterBoot(image, AllowedAfter(steps, 1, true), "after a power loss"));
}

// Whole pages of a long write over a cached page go to its logical block's open exchange, and
// their programs fail with no block left to replace it (the free blocks left fail their erases):
// the cached copy stays until the pages are known to be on the flash, so the sectors cached before
// read back (the write fails, its own sectors read old or new), at once and after a power loss.
TEST(FtlCacheWriteThrough, WholePagesThatFailUnreplacedKeepTheCachedCopy)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t base = 4 * g.spb, page = base + P(g, 5);
    const std::vector<Step> steps{{base, 2 * g.spp}, {page, 2}, {page, 2 * g.spp}};
    const size_t probe = steps.size() - 1;
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, probe);
        const u32 exch = ExchangeBlockOf(4);
        if (exch == 0)
            return ctx.Fail("the script opens no exchange");
        FailBlockPrograms(ctx, exch);
        const std::vector<u16> taken = KeepOnlyFailingErases(ctx);
        const Step& s = steps[probe];
        ctx.Put("probe",
            (u64)(s64)FtlWrite(0, s.lba, s.n, Pattern(s.lba, s.n, (uint32_t)probe + 1).data()));
        CheckSectors(ctx, AllowedAfter(steps, probe, true));
        for (u16 b : taken)
            QueueIn(b);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("probe"), (u64)(s64)-1);
    BootResult second = Boot(
        image, [&](BootContext& ctx) { CheckSectors(ctx, AllowedAfter(steps, probe, true)); });
    ASSERT_EQ(second.initResult, 0);
    EXPECT_TRUE(second.ok()) << "after a power loss: " << second.failure;
}

// The flush logs a held page into the current cache block, and that program fails; the block
// replacement takes the last free block and copies the pages logged before into it, and the copy
// of the first one fails with nothing left to replace it. The ring keeps its block, which still
// holds every page logged before: the flush fails (the held page is not on the flash), and a power
// loss finds the pages logged before in the ring.
TEST(FtlCacheWriteThrough, AReplacementOfTheCacheBlockThatFailsKeepsTheBlock)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<Step> steps;
    for (uint32_t i = 0; i < 4; i++)
        steps.push_back({P(g, 100 + 2 * i) + 1, 2});
    const Step held{P(g, 120) + 1, 2};
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps);
        const FtlInfo& f = gFtlInfo;
        if (f.curBlkAddr >= FTL_CACHE_BLOCKS || f.curPageOffset != 4 * g.spp)
            return ctx.Fail("the script does not log four pages into a fresh cache block");
        const u32 cache = f.cacheBlk[f.curBlkAddr];
        FtlDelayWriteCacheEn(1);
        if (FtlWrite(0, held.lba, held.n, Pattern(held.lba, held.n, 99).data()) != 0
            || f.delayedCache == nullptr)
            return ctx.Fail("the held write");
        std::vector<u16> taken = TakeFreeBlocks();
        if (taken.empty())
            return ctx.Fail("no free block");
        const u16 last = taken.back();
        taken.pop_back();
        FailPageProgram(ctx, cache * f.secPerBlk + f.curPageOffset);
        FailPageProgram(ctx, last * f.secPerBlk);
        QueueIn(last);
        ctx.Put("flush", (u64)(s64)FtlDelayWriteCacheEn(0));
        ctx.Put("kept", f.cacheBlk[f.curBlkAddr] == cache);
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
        for (u16 b : taken)
            QueueIn(b);
        // The power goes.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("flush"), (u64)(s64)-1);
    EXPECT_EQ(first.Value("kept"), 1u);
    EXPECT_TRUE(
        HoldsAfterBoot(image, AllowedAfter(steps, steps.size(), false), "after a power loss"));
}

} // namespace
} // namespace ftltest
