// Exchange blocks through FtlWrite: which writes continue an exchange, which go to the cache,
// when page remap starts, when an exchange closes, and the 33rd logical block closing the least
// recently used exchange. Every case also reads its data back.
#include <gtest/gtest.h>

#include <cstring>

#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_exchange.h"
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

// A write in FTL pages of logical block kBlock: first page, page count, or whole sectors.
struct PageWrite {
    uint32_t page;
    uint32_t pages;
};

constexpr uint32_t kBlock = 6;

struct ExchCase {
    const char* name;
    std::vector<PageWrite> writes; // pages counted from the end of the block when > 1000
    bool open;
    uint32_t writePage; // pages written into the exchange block (open case)
    bool pageRemap;
    bool cacheLogged; // a cache page was logged
    uint32_t age = 2; // of the open exchange: the source is the freshly mapped block (age 1)
};

// Resolves "pages from the end" (1000 + k: P - k pages).
uint32_t Pages(uint32_t v, uint32_t P) { return v >= 1000 ? P - (v - 1000) : v; }

const ExchBlkInfo* OpenRecordOf(uint16_t lb)
{
    for (const ExchBlkInfo& e : gFtlInfo.exchBlk)
        if (e.inUse == 1 && e.logicBlk == lb)
            return &e;
    return nullptr;
}

// Sector generations of one logical block, as written so far.
struct BlockModel {
    std::vector<uint32_t> gen;
    void Write(uint32_t first, uint32_t n, uint32_t g)
    {
        for (uint32_t s = 0; s < n; s++)
            gen[first + s] = g;
    }
};

void CheckBlock(BootContext& ctx, uint32_t base, const BlockModel& m)
{
    std::vector<uint8_t> buf(m.gen.size() * 512);
    if (FtlRead(0, base, (uint32_t)m.gen.size(), buf.data()) != 0)
        ctx.Fail("FtlRead of the block failed");
    for (uint32_t s = 0; s < m.gen.size(); s++) {
        if (m.gen[s] == 0)
            continue;
        if (std::memcmp(&buf[s * 512], Pattern(base + s, 1, m.gen[s]).data(), 512) != 0) {
            ctx.Fail(
                "sector " + std::to_string(s) + " is not generation " + std::to_string(m.gen[s]));
            return;
        }
    }
}

class FtlExchange : public ::testing::TestWithParam<ExchCase> { };

TEST_P(FtlExchange, FollowsTheExchangeRules)
{
    const ExchCase& c = GetParam();
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t S = f.secPerPage, P = f.secPerBlk / S, base = kBlock * f.secPerBlk;
        ASSERT_GE(S, 8u);
        FtlDelayWriteCacheEn(0);
        BlockModel m{std::vector<uint32_t>(f.secPerBlk, 0)};
        const uint32_t logged0 = CacheWriteCount;
        uint32_t g = 1;
        for (const PageWrite& w : c.writes) {
            const uint32_t first = Pages(w.page, P) * S, n = Pages(w.pages, P) * S;
            if (FtlWrite(0, base + first, n, Pattern(base + first, n, g).data()) != 0)
                ctx.Fail("FtlWrite");
            m.Write(first, n, g++);
        }
        const ExchBlkInfo* e = OpenRecordOf(kBlock);
        ctx.Put("open", e != nullptr);
        if (e != nullptr) {
            ctx.Put("writePage", (e->writePos % f.secPerBlk) / S);
            ctx.Put("pageRemap", e->pageRemap);
            ctx.Put("age", e->age);
        }
        ctx.Put("logged", CacheWriteCount != logged0);
        ctx.Put("P", P);
        CheckBlock(ctx, base, m);
        FtlClose();
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("open"), c.open ? 1u : 0u);
    if (c.open) {
        EXPECT_EQ(r.Value("writePage"), Pages(c.writePage, (uint32_t)r.Value("P")));
        EXPECT_EQ(r.Value("pageRemap"), c.pageRemap ? 1u : 0u);
        EXPECT_EQ(r.Value("age"), c.age);
    }
    EXPECT_EQ(r.Value("logged"), c.cacheLogged ? 1u : 0u);

    // The same data after a clean restart.
    BootResult again = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t S = f.secPerPage, P = f.secPerBlk / S, base = kBlock * f.secPerBlk;
        BlockModel m{std::vector<uint32_t>(f.secPerBlk, 0)};
        uint32_t g = 1;
        for (const PageWrite& w : c.writes) {
            m.Write(Pages(w.page, P) * S, Pages(w.pages, P) * S, g++);
        }
        CheckBlock(ctx, base, m);
    });
    ASSERT_TRUE(again.ok()) << again.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlExchange,
    ::testing::Values(ExchCase{"long_write_opens", {{0, 2}}, true, 2, false, false},
        ExchCase{"short_next_page_continues", {{0, 2}, {2, 1}}, true, 3, false, false},
        ExchCase{"short_rewrite_goes_to_cache", {{0, 2}, {0, 1}}, true, 2, false, true},
        ExchCase{"short_gap_goes_to_cache", {{0, 2}, {5, 1}}, true, 2, false, true},
        ExchCase{"long_rewrite_switches_to_remap", {{0, 2}, {0, 2}}, true, 4, true, false},
        ExchCase{"full_block_closes_at_end", {{0, 1000}}, false, 0, false, false},
        ExchCase{
            "remap_stays_open_two_pages_before_end", {{0, 2}, {0, 1004}}, true, 1002, true, false},
        ExchCase{"remap_closes_one_page_before_end", {{0, 2}, {0, 1003}}, false, 0, false, false},
        ExchCase{"in_order_stays_open_one_page_before_end", {{0, 1001}}, true, 1001, false, false},
        // The close comes after the write's next-to-last page: the merged block (age 3) takes
        // the last page into a new exchange (age 4), in page-remap mode from its first page.
        ExchCase{"remap_closing_inside_a_write_opens_the_next_exchange", {{0, 2}, {0, 1002}}, true,
            1, true, false, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// With 32 exchanges open, the 33rd logical block closes the least recently used one (its source
// freed) and takes its record.
TEST(FtlExchangeLru, ThirtyThirdBlockClosesTheLeastRecentlyUsed)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t S = f.secPerPage, spb = f.secPerBlk;
        ASSERT_GT(f.totalLogicBlk, 34u);
        for (uint32_t lb = 1; lb <= 32; lb++)
            FtlWrite(0, lb * spb, 2 * S, Pattern(lb * spb, 2 * S, 1).data());
        const ExchBlkInfo* oldest = OpenRecordOf(1);
        ctx.Put("oldestRank", oldest ? oldest->lruRank : 99);
        const uint32_t oldestIndex = (uint32_t)(oldest - f.exchBlk);
        const uint16_t source = (uint16_t)(oldest->srcStart / spb);
        FtlWrite(0, 33 * spb, 2 * S, Pattern(33 * spb, 2 * S, 1).data());
        ctx.Put(
            "reused", f.exchBlk[oldestIndex].inUse == 1 && f.exchBlk[oldestIndex].logicBlk == 33);
        ctx.Put("rank", f.exchBlk[oldestIndex].lruRank);
        ctx.Put("block1Open", OpenRecordOf(1) != nullptr);
        ctx.Put("sourceQueued", FreeQueueHolds(source));
        for (uint32_t lb = 1; lb <= 33; lb++) {
            std::vector<uint8_t> buf(2 * S * 512);
            FtlRead(0, lb * spb, 2 * S, buf.data());
            if (FirstDifference(buf, Pattern(lb * spb, 2 * S, 1)) != -1)
                ctx.Fail("block " + std::to_string(lb) + " reads wrong");
        }
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("oldestRank"), 0u);
    EXPECT_EQ(r.Value("reused"), 1u);
    EXPECT_EQ(r.Value("rank"), 31u);
    EXPECT_EQ(r.Value("block1Open"), 0u);
    EXPECT_EQ(r.Value("sourceQueued"), 1u);
}

// A merge (an exchange in page-remap mode closing) whose target block fails its erase: the block
// is replaced at the first page, and the rest of the run copied from the source goes into the
// replacement too, not into the failed block.
TEST(FtlMergeTarget, AFailedEraseOfTheTargetMovesTheWholeMergeToItsReplacement)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 S = f.secPerPage, spb = f.secPerBlk, base = kBlock * spb;
        FtlWrite(0, base, spb, Pattern(base, spb, 1).data());
        FtlWrite(0, base + 5 * S, 2 * S, Pattern(base + 5 * S, 2 * S, 2).data()); // page remap
        // The block the merge takes next (ordinary allocation: a quarter into the young).
        const u32 young = f.freeCount > f.restCount ? f.freeCount - f.restCount : 0;
        const u16 target = f.freeQueue[(f.freeHead + young / 4) % FTL_FREE_QUEUE];
        FailBlockErases(ctx, target);
        f.allocMode = FTL_ALLOC_NORMAL;
        ExchBlkMatchClose(base);
        ctx.Put("targetRetired", FtlIsBadBlk(target) != 0);
        std::vector<uint8_t> want = Pattern(base, spb, 1);
        const std::vector<uint8_t> later = Pattern(base + 5 * S, 2 * S, 2);
        std::memcpy(want.data() + 5 * S * 512, later.data(), later.size());
        std::vector<uint8_t> buf(spb * 512);
        FtlRead(0, base, spb, buf.data());
        ctx.Put("firstDifference", (uint64_t)(FirstDifference(buf, want) + 1));
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("targetRetired"), 1u);   // the failure hit the merge's target
    EXPECT_EQ(r.Value("firstDifference"), 0u); // the whole block reads as written
}

// A tight pool (blocks taken out of the queue stand for a small flash) with every open exchange in
// page-remap mode: the first clean close after a full scan gives the page maps and the erase
// counts a block each. The reserve counts those blocks before, so that after the close a block is
// left to merge an exchange into, and the next start-up's writes find blocks again; otherwise the
// close would take the last free blocks and every later write that needs a block would fail.
TEST(ExchangeReserve, KeepsTheBlocksTheCloseOwesTheMetadata)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        FtlInfo& f = gFtlInfo;
        const uint32_t spb = f.secPerBlk, S = f.secPerPage;
        FtlDelayWriteCacheEn(0);
        if (f.pageRemapBlk != FTL_BLOCK_NONE16 || f.ecTblBlk != FTL_BLOCK_NONE16)
            ctx.Fail("the scenario needs a start-up without page-map and erase-count blocks");
        // Out-of-order pages: each logical block's exchange is in page-remap mode.
        for (uint32_t lb = 2; lb < 8; lb++)
            FtlWrite(0, lb * spb + S, 2 * S, Pattern(lb * spb + S, 2 * S, 1).data());
        while (f.freeCount > 3)
            QueueOut();
        FtlWrite(0, 8 * spb + S, 2 * S, Pattern(8 * spb + S, 2 * S, 1).data());
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootOptions taken; // the blocks taken by hand are missing from the snapshot
    taken.checkStartUp = false;
    BootResult second = Boot(image, taken, [](BootContext& ctx) {
        ctx.SkipEndCheck();
        const uint32_t spb = gFtlInfo.secPerBlk, S = gFtlInfo.secPerPage;
        ctx.Put("free", gFtlInfo.freeCount);
        for (uint32_t lb = 9; lb < 12; lb++)
            if (FtlWrite(0, lb * spb, 2 * S, Pattern(lb * spb, 2 * S, 2).data()) != 0)
                ctx.Fail("a write after the restart found no block");
        std::vector<uint8_t> buf(2 * S * 512);
        for (uint32_t lb = 2; lb < 12; lb++) {
            const uint32_t lba = lb * spb + (lb < 9 ? S : 0);
            FtlRead(0, lba, 2 * S, buf.data());
            if (FirstDifference(buf, Pattern(lba, 2 * S, lb < 9 ? 1 : 2)) != -1)
                ctx.Fail("block " + std::to_string(lb) + " reads wrong");
        }
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_GT(second.Value("free"), 0u) << "a block for a merge after the close";
}

// The free blocks an exchange must leave: a write that opens one first closes the least recently
// used exchanges while the queue holds fewer blocks than the reserve, not when it holds exactly
// the reserve. Logical blocks 2 to 5 have open exchanges (2 the least recently used, in page-remap
// mode in one case: its close is a merge), blocks are taken from the queue down to the reserve or
// one below, and a write opens an exchange for block 9 (written whole before: the write takes one
// block). The blocks go back to the queue after it.
struct ReserveCase {
    const char* name;
    u32 below;      // free blocks below the reserve before the write
    bool pageRemap; // logical block 2's exchange
    bool closes;    // logical block 2's exchange is closed by the write
};

void PrintTo(const ReserveCase& c, std::ostream* os) { *os << c.name; }

class FtlExchangeReserve : public ::testing::TestWithParam<ReserveCase> { };

TEST_P(FtlExchangeReserve, ClosesTheLeastRecentlyUsedOnlyBelowTheReserve)
{
    const ReserveCase& c = GetParam();
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk, S = f.secPerPage;
        FtlDelayWriteCacheEn(0);
        BlockModel m[10];
        const auto write = [&](u16 lb, u32 g) {
            if (m[lb].gen.empty())
                m[lb].gen.assign(spb, 0);
            FtlWrite(0, lb * spb, 2 * S, Pattern(lb * spb, 2 * S, g).data());
            m[lb].Write(0, 2 * S, g);
        };
        FtlWrite(0, 9 * spb, spb, Pattern(9 * spb, spb, 5).data());
        m[9].gen.assign(spb, 5);
        write(2, 1);
        if (c.pageRemap)
            write(2, 2);
        for (u16 lb = 3; lb <= 5; lb++)
            write(lb, 1);
        const u32 reserve = FtlFreeReserve();
        std::vector<u16> taken;
        while (f.freeCount + c.below > reserve)
            taken.push_back(QueueOut());
        write(9, 1);
        ctx.Put("closed", OpenRecordOf(2) == nullptr);
        ctx.Put("othersOpen",
            OpenRecordOf(3) != nullptr && OpenRecordOf(4) != nullptr && OpenRecordOf(5) != nullptr);
        ctx.Put("opened", OpenRecordOf(9) != nullptr);
        for (u16 b : taken)
            QueueIn(b);
        for (u16 lb : {2, 3, 4, 5, 9})
            CheckBlock(ctx, lb * spb, m[lb]);
        // The power goes.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("closed"), c.closes ? 1u : 0u);
    EXPECT_EQ(first.Value("othersOpen"), 1u);
    EXPECT_EQ(first.Value("opened"), 1u);
    BootResult second = Boot(image, [&](BootContext& ctx) {
        const u32 spb = gFtlInfo.secPerBlk, S = gFtlInfo.secPerPage;
        for (u16 lb : {2, 3, 4, 5, 9}) {
            BlockModel m{std::vector<uint32_t>(spb, lb == 9 ? 5 : 0)};
            m.Write(0, 2 * S, lb == 2 && c.pageRemap ? 2 : 1);
            CheckBlock(ctx, lb * spb, m);
        }
    });
    EXPECT_TRUE(second.ok()) << "after a power loss: " << second.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlExchangeReserve,
    ::testing::Values(ReserveCase{"AtTheReserve", 0, false, false},
        ReserveCase{"OneBelowTheReserve", 1, false, true},
        ReserveCase{"OneBelowTheReserveAMerge", 1, true, true}),
    [](const ::testing::TestParamInfo<ReserveCase>& i) { return std::string(i.param.name); });

// The age of a logical block's copies: an exchange's pages are one older than its source, a block
// merged from a page-remapped exchange one older than the exchange (two older than the source),
// whether its first page comes from the source or from the exchange, and at ages of 0x10000 and
// more as below (the age is 24 bits, its top byte in w0). A full scan keeps the copy with the
// larger age, so each copy must outrank the ones it replaces: after a power loss the logical
// block is found in the newest copy, not in a stale source or exchange block left unerased in the
// free queue.
struct AgeCase {
    const char* name;
    u32 firstPage, pages; // the rewrite of the block: pages [firstPage, firstPage + pages), then
    u32 secondPage;       // two more pages from here (out of order, or the next in order); the
                          // writes are long enough to go straight into the exchange
    u32 raise;            // the closed copy's age over the source's
    u32 sourceAge = 0;    // 0: the freshly mapped block's; else given by an earlier copy
};

// Ages at and above 0x10000 carry into w0's low byte.
const AgeCase kAgeCases[] = {
    {"InOrderClose", 0, 2, 2, 1},
    {"MergeFirstPageFromTheSource", 1, 2, 5, 2},
    {"MergeFirstPageFromTheExchange", 0, 2, 1, 2},
    {"InOrderCloseAcrossTheCarry", 0, 2, 2, 1, 0xFFFF},
    {"MergeFirstPageFromTheSourceAcrossTheCarry", 1, 2, 5, 2, 0xFFFE},
    {"MergeFirstPageFromTheExchangeAcrossTheCarry", 0, 2, 1, 2, 0xFFFF},
    {"MergeFirstPageFromTheExchangeAboveTheCarry", 0, 2, 1, 2, 0x1FFFE},
};

// Gives logical block lb a copy of the given age in a fresh block, as the FTL's own closes make
// one (every page tagged with its logical page, the old block freed): it stands for that many
// earlier copies. Returns the new block.
u16 CopyWithAge(u16 lb, u32 age)
{
    const FtlInfo& f = gFtlInfo;
    const u16 old = GetRemapBlk(lb, 0);
    const u16 nb = QueueOut();
    std::vector<uint8_t> page(FTL_PAGE_BUF_BYTES);
    for (u32 p = 0; p < f.secPerBlk / f.secPerPage; p++) {
        FlashReadEnhanced(old * f.secPerBlk + p * f.secPerPage, page.data(), nullptr,
            (u8)f.secPerPage, 0xFFFFFFFFu);
        u8 spare[FTL_SPARE_BYTES];
        std::memset(spare, 0xFF, sizeof spare);
        FtlSpareData(spare, age, lb, old, nb, (u16)p);
        Ftl2FlashProg(nb * f.secPerBlk + p * f.secPerPage, page.data(), spare, 0);
        FlashWaitBusy(0, nullptr);
    }
    GetRemapBlk(lb, nb);
    QueueIn(old);
    return nb;
}

class FtlCopyAge : public ::testing::TestWithParam<AgeCase> { };

u32 FirstPageAge(u16 blk)
{
    std::vector<uint8_t> spare(8 * FTL_SPARE_SLOT, 0xFF);
    FlashReadEnhanced(blk * gFtlInfo.secPerBlk, nullptr, spare.data(), 8, 0xFFFFFFFFu);
    return FtlSpareAge(spare.data());
}

TEST_P(FtlCopyAge, EachCopyOutranksTheBlocksItReplaces)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    constexpr u16 kLb = 5;
    const AgeCase& c = GetParam();
    BootResult first = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        const u32 S = f.secPerPage, base = kLb * f.secPerBlk;
        FtlDelayWriteCacheEn(0);
        FtlWrite(0, base, f.secPerBlk, Pattern(base, f.secPerBlk, 1).data());
        if (c.sourceAge != 0)
            CopyWithAge(kLb, c.sourceAge);
        const u16 source = GetRemapBlk(kLb, 0);
        ctx.Put("sourceAge", FirstPageAge(source));
        const u32 lba = base + c.firstPage * S;
        FtlWrite(0, lba, c.pages * S, Pattern(lba, c.pages * S, 2).data());
        const u32 second = base + c.secondPage * S;
        FtlWrite(0, second, 2 * S, Pattern(second, 2 * S, 3).data());
        ExchBlkMatchClose(base);
        const u16 copy = GetRemapBlk(kLb, 0);
        ctx.Put("copied", copy != source);
        ctx.Put("copyAge", FirstPageAge(copy));
        // The power goes: the source (and a merged exchange) lie in the free queue unerased.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("copied"), 1u);
    EXPECT_EQ(first.Value("copyAge"), first.Value("sourceAge") + c.raise);
    BootResult second = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        const u32 S = f.secPerPage, base = kLb * f.secPerBlk;
        std::vector<uint8_t> want = Pattern(base, f.secPerBlk, 1);
        const auto rewrite = Pattern(base + c.firstPage * S, c.pages * S, 2);
        std::memcpy(want.data() + c.firstPage * S * 512, rewrite.data(), rewrite.size());
        const auto last = Pattern(base + c.secondPage * S, 2 * S, 3);
        std::memcpy(want.data() + c.secondPage * S * 512, last.data(), last.size());
        std::vector<uint8_t> buf(f.secPerBlk * 512);
        FtlRead(0, base, f.secPerBlk, buf.data());
        const int64_t bad = FirstDifference(buf, want);
        if (bad != -1)
            ctx.Fail("sector " + std::to_string(bad) + " of the block after the scan");
    });
    ASSERT_TRUE(second.ok()) << second.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlCopyAge, ::testing::ValuesIn(kAgeCases),
    [](const ::testing::TestParamInfo<AgeCase>& i) { return std::string(i.param.name); });

// A logical block of age 0x1FFFE whose exchange, written in order to one page before its end, is
// cut by a power loss. The next start-up reopens it behind a filler in its last page and merges
// it at once: the merged block and the exchange block are then both written to the end, and only
// the age tells them apart. Later writes reuse the old source block while the exchange block
// still lies unerased in the free queue, and the power goes again. The scan must keep the merged
// block (a tie would go to the exchange block, which has the lower number, with the filler where
// its last page should be).
TEST(FtlCopyAge, AMergedBlockOutranksItsExchangeOnceTheSourceIsGone)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    constexpr u16 kLb = 5;
    // Logical block kLb: generation 2 but for its last page, which keeps generation 1.
    const auto expected = [](const FtlInfo& f) {
        const u32 base = kLb * f.secPerBlk, last = f.secPerBlk - f.secPerPage;
        std::vector<uint8_t> want = Pattern(base, f.secPerBlk, 2);
        const auto old = Pattern(base + last, f.secPerPage, 1);
        std::memcpy(want.data() + last * 512, old.data(), old.size());
        return want;
    };
    const auto check = [&](BootContext& ctx, const char* when) {
        const FtlInfo& f = gFtlInfo;
        std::vector<uint8_t> buf(f.secPerBlk * 512);
        FtlRead(0, kLb * f.secPerBlk, f.secPerBlk, buf.data());
        const int64_t bad = FirstDifference(buf, expected(f));
        if (bad != -1)
            ctx.Fail(std::string(when) + ": sector " + std::to_string(bad) + " of the block");
    };
    BootResult first = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        const u32 base = kLb * f.secPerBlk;
        FtlDelayWriteCacheEn(0);
        FtlWrite(0, base, f.secPerBlk, Pattern(base, f.secPerBlk, 1).data());
        ctx.Put("source", CopyWithAge(kLb, 0x1FFFE));
        const u32 n = f.secPerBlk - f.secPerPage;
        FtlWrite(0, base, n, Pattern(base, n, 2).data());
        ctx.Put("exchange", GetRemapBlk(kLb, 0));
        // The power goes.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    const u16 source = (u16)first.Value("source"), exchange = (u16)first.Value("exchange");
    BootResult second = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        ctx.Put("merged", GetRemapBlk(kLb, 0));
        check(ctx, "after the merge");
        for (u16 lb = 20; lb < f.totalLogicBlk && FreeQueueHolds(source); lb++)
            FtlWrite(
                0, lb * f.secPerBlk, f.secPerBlk, Pattern(lb * f.secPerBlk, f.secPerBlk, 3).data());
        ctx.Put("sourceReused", !FreeQueueHolds(source));
        ctx.Put("exchangeFree", FreeQueueHolds(exchange));
        // The power goes.
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    ASSERT_LT(exchange, second.Value("merged")) << "the exchange block is scanned first";
    ASSERT_EQ(second.Value("sourceReused"), 1u);
    ASSERT_EQ(second.Value("exchangeFree"), 1u);
    BootResult third = Boot(image, [&](BootContext& ctx) { check(ctx, "after the scan"); });
    EXPECT_TRUE(third.ok()) << third.failure;
}

} // namespace
} // namespace ftltest

namespace ftltest {
namespace {

// Every block 1..32 reads its first two pages as written (generation 1).
void CheckFirstPages(BootContext& ctx)
{
    const uint32_t S = gFtlInfo.secPerPage, spb = gFtlInfo.secPerBlk;
    std::vector<uint8_t> buf(2 * S * 512);
    for (uint32_t lb = 1; lb <= 32; lb++) {
        FtlRead(0, lb * spb, 2 * S, buf.data());
        if (FirstDifference(buf, Pattern(lb * spb, 2 * S, 1)) != -1)
            ctx.Fail("block " + std::to_string(lb) + " reads wrong");
    }
}

// With 32 exchanges open, all written in order, the 33rd logical block closes the least recently
// used one. Every program of that exchange block and of every free block fails: the close's copy
// of the rest of the source finds no replacement, and the exchange stays open. Its pages written
// before still read back (not their old copies in the source), after the later merge of that
// exchange and after a power cut, while the write that needed the block fails.
// Disabled: the closed exchange loses its page map when the copy fails (block 1 then reads its
// older copy), and keeping the map alone is not enough, since the failed copy has programmed the
// exchange block to its end while its write position stays put.
TEST(FtlExchangeLru, AFailedCloseKeepsThePagesWrittenInOrder)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t S = f.secPerPage, spb = f.secPerBlk;
        for (uint32_t lb = 1; lb <= 32; lb++)
            FtlWrite(0, lb * spb, 2 * S, Pattern(lb * spb, 2 * S, 1).data());
        const ExchBlkInfo* oldest = OpenRecordOf(1);
        if (oldest == nullptr || oldest->lruRank != 0 || oldest->pageRemap != 0) {
            ctx.Fail("block 1 is not the oldest exchange, written in order");
            return;
        }
        std::vector<uint16_t> failing = FreeQueueBlocks();
        failing.push_back((uint16_t)((oldest->endPos - spb) / spb));
        for (uint16_t b : failing)
            FailBlockPrograms(ctx, b);
        ctx.Put("write",
            (uint64_t)(FtlWrite(0, 33 * spb, 2 * S, Pattern(33 * spb, 2 * S, 2).data()) + 1));
        CheckFirstPages(ctx);
    });
    EXPECT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("write"), 0u); // -1: the write found no block
    BootResult second = Boot(image, [](BootContext& ctx) { CheckFirstPages(ctx); });
    EXPECT_TRUE(second.ok()) << second.failure;
}

} // namespace
} // namespace ftltest
