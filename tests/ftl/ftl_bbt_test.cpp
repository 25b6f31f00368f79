// The loader's bad-block table at start-up: copies resynchronised from one copy and from copies at
// different offsets, a table of another format refused with its three messages, and bad blocks
// added at run time found again by the next start-up, also beyond the count start-up accepts in
// the leading run, and when a table block itself fails, a table update is cut by a power loss, or
// both.
#include <gtest/gtest.h>

#include <cstring>

#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "kernel_control.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};

// Sector offset just behind the last page with the table tag in block b (0: none).
uint32_t TablePagesEnd(uint32_t b)
{
    const FtlInfo& f = gFtlInfo;
    uint32_t end = 0;
    for (uint32_t off = 0; off < f.secPerBlk; off += f.secPerPage) {
        uint8_t spare[16];
        if (FlashReadEnhanced(b * f.secPerBlk + off, nullptr, spare, 1, FLASH_NO_READ_AHEAD) == 0
            && FtlSpareGet(spare, 0) == FTL_TAG_BBT)
            end = off + f.secPerPage;
        else
            break;
    }
    return end;
}

struct CopyCase {
    const char* name;
    uint32_t pagesA, pagesB; // table pages the loader left in copy A and copy B
    bool rewritten;          // both copies rewritten from page 0
    uint32_t loadedPages;    // pages of the copy whose newest page is loaded
};

class FtlBbtCopies : public ::testing::TestWithParam<CopyCase> { };

TEST_P(FtlBbtCopies, LoadsTheNewestPageAndResyncsBothCopies)
{
    const CopyCase& c = GetParam();
    cxloader::LoaderOptions options;
    options.copyAPages = c.pagesA;
    options.copyBPages = c.pagesB;
    FtlImage image(kSlc, options);
    ASSERT_TRUE(image.ok()) << image.error();
    const auto& layout = image.report().layout;
    BootResult r = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        ctx.Put("a", f.bbtBlkA);
        ctx.Put("b", f.bbtBlkB);
        ctx.Put("offset", f.bbtOffset);
        ctx.Put("spp", f.secPerPage);
        ctx.Put("endA", TablePagesEnd(f.bbtBlkA));
        ctx.Put("endB", TablePagesEnd(f.bbtBlkB));
        ctx.Put("journal", f.journalBlk);
        ctx.Put("info", f.infoBlk);
        ctx.Put("logic", f.totalLogicBlk);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    ASSERT_EQ(r.initResult, 0);
    EXPECT_EQ(r.Value("a"), layout.bbtBlkA);
    EXPECT_EQ(r.Value("b"), layout.bbtBlkB);
    EXPECT_EQ(r.Value("journal"), layout.journalBlk);
    EXPECT_EQ(r.Value("info"), layout.infoBlk);
    EXPECT_EQ(r.Value("logic"), layout.totalLogicBlk);
    const uint64_t spp = r.Value("spp");
    if (c.rewritten) {
        EXPECT_EQ(r.Value("endA"), spp);
        EXPECT_EQ(r.Value("endB"), spp);
        EXPECT_EQ(r.Value("offset"), 0u);
    } else {
        EXPECT_EQ(r.Value("endA"), c.pagesA * spp);
        EXPECT_EQ(r.Value("endB"), c.pagesB * spp);
        EXPECT_EQ(r.Value("offset"), (c.loadedPages - 1) * spp);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlBbtCopies,
    ::testing::Values(CopyCase{"same_offsets", 2, 2, false, 2},
        CopyCase{"only_copy_a", 1, 0, true, 1}, CopyCase{"a_newer", 4, 3, true, 4},
        CopyCase{"b_newer", 2, 3, true, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FtlBbt, RefusesATableOfAnotherFormatWithItsThreeMessages)
{
    cxloader::LoaderOptions options;
    options.bbtFormatWord = 0x0312;
    FtlImage image(kSlc, options);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        ctx.Put("version", cx::kernel::log_contains("FTL INFO:Version = 428,Date = 20110801"));
        ctx.Put("loader", cx::kernel::log_contains("LOADER FTL INFO:Version = 312"));
        ctx.Put("update", cx::kernel::log_contains("Need update Loader!!!"));
        ctx.Put("ready", gFtlInfo.ftlReady);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.initResult, -1);
    EXPECT_EQ(r.Value("version"), 1u);
    EXPECT_EQ(r.Value("loader"), 1u);
    EXPECT_EQ(r.Value("update"), 1u);
    EXPECT_EQ(r.Value("ready"), 0u);
}

TEST(FtlBbt, FlashWithoutTableIsRefused)
{
    cxloader::LoaderOptions options;
    options.mode = cxloader::LoaderFormatMode::kIdBlockOnly;
    FtlImage image(kSlc, options);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        ctx.Put("loader", cx::kernel::log_contains("LOADER FTL INFO:Version = 0"));
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.initResult, -1);
    EXPECT_EQ(r.Value("loader"), 1u);
}

// Bad blocks added at run time go into both copies at the next page, wrap to page 0 after the
// last page, and the next start-up (after a power loss) loads them and never queues them again.
TEST(FtlBbt, AddedBadBlocksSurviveARestartAndAreNotQueued)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r1 = Boot(image, [](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        FtlInfo& f = gFtlInfo;
        const u16 first = (u16)(f.totalPhyBlk - 3);
        SetBadBlkTbl(first);
        ctx.Put("offset1", f.bbtOffset);
        SetBadBlkTbl(first); // already listed: nothing written
        ctx.Put("offset1b", f.bbtOffset);
        // The newest page is the last of the block: the next one starts both copies over.
        f.bbtOffset = (u16)(f.secPerBlk - f.secPerPage);
        SetBadBlkTbl((u16)(first + 1));
        ctx.Put("offset2", f.bbtOffset);
        ctx.Put("endA", TablePagesEnd(f.bbtBlkA));
        ctx.Put("endB", TablePagesEnd(f.bbtBlkB));
        ctx.Put("count", f.bbtCount);
        ctx.Put("spp", f.secPerPage);
    });
    ASSERT_TRUE(r1.ok()) << r1.failure;
    ASSERT_EQ(r1.initResult, 0);
    const uint64_t spp = r1.Value("spp");
    EXPECT_EQ(r1.Value("offset1"), spp);
    EXPECT_EQ(r1.Value("offset1b"), spp);
    EXPECT_EQ(r1.Value("offset2"), 0u);
    EXPECT_EQ(r1.Value("endA"), spp);
    EXPECT_EQ(r1.Value("endB"), spp);

    BootResult r2 = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u16 first = (u16)(f.totalPhyBlk - 3);
        ctx.Put("count", f.bbtCount);
        ctx.Put("listed", FtlIsBadBlk(first) && FtlIsBadBlk((u16)(first + 1)));
        ctx.Put("queued", FreeQueueHolds(first) || FreeQueueHolds((u16)(first + 1)));
    });
    ASSERT_TRUE(r2.ok()) << r2.failure;
    ASSERT_EQ(r2.initResult, 0);
    EXPECT_EQ(r2.Value("count"), r1.Value("count"));
    EXPECT_EQ(r2.Value("listed"), 1u);
    EXPECT_EQ(r2.Value("queued"), 0u);
}

// On a flash of 32 blocks start-up accepts at most 2 bad blocks in the table's leading run.
// Blocks that fail beyond that are stored behind one 0xFFFF entry, so the board still starts and
// the next start-up (after a power loss) knows them all.
TEST(FtlBbt, BadBlocksBeyondWhatStartUpAcceptsAreStoredBehindTheLeadingRun)
{
    const Profile small512{"samsung-k9f1208-512-small", 4};
    FtlImage image(small512);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r1 = Boot(image, [](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        FtlInfo& f = gFtlInfo;
        const u32 limit = f.totalPhyBlk / 16;
        u16 b = (u16)(f.totalPhyBlk - 4);
        for (; f.bbtCount <= limit + 1; b++)
            SetBadBlkTbl(b);
        ctx.Put("limit", limit);
        ctx.Put("last", b - 1);
        ctx.Put("lastListed", FtlIsBadBlk((u16)(b - 1)));
    });
    ASSERT_TRUE(r1.ok()) << r1.failure;
    ASSERT_EQ(r1.initResult, 0);
    EXPECT_EQ(r1.Value("limit"), 2u);
    EXPECT_EQ(r1.Value("lastListed"), 1u);

    const u32 limit = (u32)r1.Value("limit");
    const u16 last = (u16)r1.Value("last");
    BootResult r2 = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        ctx.Put("count", f.bbtCount);
        ctx.Put("listed", FtlIsBadBlk(last) && FtlIsBadBlk((u16)(last - 1)));
        ctx.Put("queued", FreeQueueHolds(last) || FreeQueueHolds((u16)(last - 1)));
        // The stored list of the newest table page: the leading run, the gap, the rest.
        std::vector<uint8_t> page(8 * 512);
        FlashReadEnhanced(
            f.bbtBlkB * f.secPerBlk + f.bbtOffset, page.data(), nullptr, 8, FLASH_NO_READ_AHEAD);
        auto entry = [&](u32 i) { return (u16)(page[2 * i] | (page[2 * i + 1] << 8)); };
        ctx.Put("gap", entry(limit));
        ctx.Put("behind",
            entry(limit + 1) == (u16)(last - 1) && entry(limit + 2) == last
                && entry(limit + 3) == 0xFFFF);
    });
    ASSERT_TRUE(r2.ok()) << r2.failure;
    ASSERT_EQ(r2.initResult, 0);
    EXPECT_EQ(r2.Value("count"), limit + 2);
    EXPECT_EQ(r2.Value("listed"), 1u);
    EXPECT_EQ(r2.Value("queued"), 0u);
    EXPECT_EQ(r2.Value("gap"), 0xFFFFu);
    EXPECT_EQ(r2.Value("behind"), 1u);
}

} // namespace
} // namespace ftltest

namespace ftltest {
namespace {

// The table already lists as many bad blocks as start-up accepts; then the exchange block of a
// logical block fails a program and is replaced. After a power loss the full scan must still know
// it as bad: neither queued nor mapped, and every written sector reads back from its replacement.
TEST(FtlBbt, ABlockThatFailsBeyondTheStartUpLimitStaysBadAfterAPowerLoss)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r1 = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 spb = f.secPerBlk;
        while (f.bbtCount < f.totalPhyBlk / 16)
            SetBadBlkTbl(QueueOut());
        FtlWrite(0, 3 * spb, 16, Pattern(3 * spb, 16, 1).data());
        u32 x = 0;
        for (const ExchBlkInfo& e : f.exchBlk)
            if (e.inUse == 1 && e.logicBlk == 3)
                x = (e.endPos - spb) / spb;
        if (x == 0)
            ctx.Fail("no exchange was opened");
        FailBlockPrograms(ctx, x);
        if (FtlWrite(0, 3 * spb + 16, 16, Pattern(3 * spb + 16, 16, 2).data()) != 0)
            ctx.Fail("the write over the failing block");
        ctx.Put("x", x);
        ctx.Put("listed", FtlIsBadBlk((u16)x));
        ctx.Put("count", f.bbtCount);
        ctx.Put("limit", f.totalPhyBlk / 16);
    });
    ASSERT_TRUE(r1.ok()) << r1.failure;
    ASSERT_EQ(r1.Value("listed"), 1u);
    ASSERT_GT(r1.Value("count"), r1.Value("limit"));
    const u16 x = (u16)r1.Value("x");
    BootResult r2 = Boot(image, [&](BootContext& ctx) {
        const u32 spb = gFtlInfo.secPerBlk;
        std::vector<uint8_t> buf(32 * 512);
        FtlRead(0, 3 * spb, 32, buf.data());
        std::vector<uint8_t> want = Pattern(3 * spb, 16, 1);
        const std::vector<uint8_t> second = Pattern(3 * spb + 16, 16, 2);
        want.insert(want.end(), second.begin(), second.end());
        if (FirstDifference(buf, want) != -1)
            ctx.Fail("sector " + std::to_string(3 * spb + FirstDifference(buf, want)) + " lost");
        ctx.Put("bad", FtlIsBadBlk(x));
        ctx.Put("queued", FreeQueueHolds(x));
        ctx.Put("count", gFtlInfo.bbtCount);
    });
    ASSERT_EQ(r2.initResult, 0);
    EXPECT_TRUE(r2.ok()) << r2.failure;
    EXPECT_EQ(r2.Value("bad"), 1u);
    EXPECT_EQ(r2.Value("queued"), 0u);
    EXPECT_EQ(r2.Value("count"), r1.Value("count"));
}

// Copy A of the table has gone bad: the program of its next page fails. Copy B still gets its page
// at the same offset, in page order (MLC pages program only upward), and the next start-up loads
// the table with the new bad block from it.
TEST(FtlBbt, AFailedProgramOfCopyAStillWritesCopyBInPageOrder)
{
    const Profile mlc{"hynix-h27ubg8t2b-de-small", 4};
    FtlImage image(mlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r1 = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        FailBlockPrograms(ctx, f.bbtBlkA);
        const u16 b = QueueOut();
        SetBadBlkTbl(b);
        FtlWrite(0, 0, 16, Pattern(0, 16, 1).data());
        ctx.Put("b", b);
        ctx.Put("offset", f.bbtOffset);
        ctx.Put("endB", TablePagesEnd(f.bbtBlkB));
        ctx.Put("spp", f.secPerPage);
    });
    ASSERT_TRUE(r1.ok()) << r1.failure << " exit " << r1.exitCode;
    EXPECT_EQ(r1.Value("offset"), r1.Value("spp"));
    EXPECT_EQ(r1.Value("endB"), 2 * r1.Value("spp"));
    const u16 b = (u16)r1.Value("b");
    BootResult r2 = Boot(image, [&](BootContext& ctx) {
        ctx.Put("bad", FtlIsBadBlk(b));
        ctx.Put("queued", FreeQueueHolds(b));
    });
    ASSERT_EQ(r2.initResult, 0);
    ASSERT_TRUE(r2.ok()) << r2.failure;
    EXPECT_EQ(r2.Value("bad"), 1u);
    EXPECT_EQ(r2.Value("queued"), 0u);
}

struct TornPageCase {
    const char* name;
    bool failA;  // every program of copy A's next table page fails but that of its first sector
    int cutIn;   // -1: no cut; 0 / 1: the cut lands halfway through the last program of copy A / B
    bool listed; // the block being added is in the table the next start-up loads
};

void PrintTo(const TornPageCase& c, std::ostream* os) { *os << c.name; }

class FtlBbtTornPage : public ::testing::TestWithParam<TornPageCase> { };

// On 512-byte pages one table page spans 8 physical pages. A failed or cut program of its later
// physical pages leaves its first sector readable, so the start-up's search counts the page as
// the copy's newest, but the list itself cannot be read. The start-up must load the newest page
// that reads (the other copy's, or an older one when both newest pages are torn), rewrite both
// copies, and keep them usable: a bad block added afterwards is found again.
TEST_P(FtlBbtTornPage, TheNextStartUpLoadsAReadablePageAndResyncsBothCopies)
{
    const TornPageCase& c = GetParam();
    const Profile small512{"samsung-k9f1208-512-small", 4};
    FtlImage image(small512);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r1 = Boot(image, [&](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        FtlInfo& f = gFtlInfo;
        const u32 spp = gFlashInfo.secPerPhyPage, ppb = gFlashInfo.pagePerBlock;
        if (gFlashInfo.planeNum != 1)
            ctx.Fail("two planes: a physical page is no longer PSN / secPerPhyPage");
        const u16 b = QueueOut();
        ctx.Put("b", b);
        if (c.failA) {
            const u32 next = f.bbtBlkA * f.secPerBlk + f.bbtOffset + f.secPerPage;
            for (u32 s = spp; s < f.secPerPage; s += spp)
                ctx.system().faults().fail_program(
                    0, (next + s) / spp / ppb, (next + s) / spp % ppb);
        }
        if (c.cutIn >= 0) {
            cx::hw::PowerCutPlan plan;
            plan.on = cx::hw::PowerLossOn::program;
            plan.nth = (u32)(c.cutIn + 1) * (f.secPerPage / spp);
            plan.busy_fraction = 0.5;
            ctx.system().faults().schedule_power_cut(plan);
        }
        SetBadBlkTbl(b);
        FlashWaitBusy(0, nullptr);
    });
    if (c.cutIn >= 0)
        ASSERT_EQ(r1.exitCode, cx::hw::kPowerLossExitCode) << r1.failure;
    else
        ASSERT_TRUE(r1.ok()) << r1.failure;
    const u16 b = (u16)r1.Value("b");

    BootResult r2 = Boot(image, [&](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        FtlInfo& f = gFtlInfo;
        ctx.Put("listed", FtlIsBadBlk(b));
        ctx.Put("endA", TablePagesEnd(f.bbtBlkA));
        ctx.Put("endB", TablePagesEnd(f.bbtBlkB));
        ctx.Put("offset", f.bbtOffset);
        ctx.Put("spp", f.secPerPage);
        u16 later = QueueOut();
        if (later == b) // a block the loaded table does not list is queued again
            later = QueueOut();
        SetBadBlkTbl(later);
        FlashWaitBusy(0, nullptr);
        ctx.Put("later", later);
    });
    ASSERT_EQ(r2.initResult, 0) << "the board no longer starts on its flash";
    ASSERT_TRUE(r2.ok()) << r2.failure;
    EXPECT_EQ(r2.Value("listed"), c.listed ? 1u : 0u);
    // A copy that took the fault in its first program holds an unreadable page: both copies
    // start again from page 0.
    if (c.failA || c.cutIn == 0) {
        EXPECT_EQ(r2.Value("endA"), r2.Value("spp"));
        EXPECT_EQ(r2.Value("endB"), r2.Value("spp"));
        EXPECT_EQ(r2.Value("offset"), 0u);
    }

    const u16 later = (u16)r2.Value("later");
    BootResult r3 = Boot(image, [&](BootContext& ctx) {
        ctx.Put("listed", FtlIsBadBlk(b));
        ctx.Put("laterListed", FtlIsBadBlk(later));
        ctx.Put("queued", FreeQueueHolds(later));
    });
    ASSERT_EQ(r3.initResult, 0);
    ASSERT_TRUE(r3.ok()) << r3.failure;
    EXPECT_EQ(r3.Value("listed"), c.listed ? 1u : 0u);
    EXPECT_EQ(r3.Value("laterListed"), 1u);
    EXPECT_EQ(r3.Value("queued"), 0u);
}

// A cut in copy A alone is FtlBbtCut's case.
INSTANTIATE_TEST_SUITE_P(Cases, FtlBbtTornPage,
    ::testing::Values(TornPageCase{"program_of_copy_a_fails", true, -1, true},
        TornPageCase{"cut_in_copy_b", false, 1, true},
        TornPageCase{"copy_a_fails_and_the_cut_tears_copy_b", true, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An update cut between the copies leaves copy A a page ahead of copy B, and the next start-up
// writes both copies again from page 0, the one it did not load from first. Every program of both
// table blocks fails in that start-up: the copy it loaded from must stay as it was, or neither
// copy holds a table and the start-up after it refuses the flash.
TEST(FtlBbt, ARepairWhoseFirstCopyFailsKeepsTheCopyItLoaded)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r1 = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u16 b = QueueOut();
        ctx.Put("b", b);
        ctx.Put("a", f.bbtBlkA);
        ctx.Put("bb", f.bbtBlkB);
        ctx.Put("per", f.secPerBlk / gFlashInfo.secPerPhyBlock);
        // Copy B's first program, not begun.
        CutAsItBegins(
            ctx, cx::hw::PowerLossOn::program, f.secPerPage / gFlashInfo.secPerPhyPage + 1);
        SetBadBlkTbl(b);
        FlashWaitBusy(0, nullptr);
        ctx.Fail("the power cut did not come");
    });
    ASSERT_EQ(r1.exitCode, cx::hw::kPowerLossExitCode) << r1.failure;
    const u16 b = (u16)r1.Value("b");
    const u32 per = (u32)r1.Value("per");
    BootOptions failing;
    failing.beforeStartUp = [&](cx::hw::NandSystem& system) {
        for (u64 t : {r1.Value("a"), r1.Value("bb")})
            for (u32 k = 0; k < per; k++)
                system.faults().fail_program(0, (u32)t * per + k);
    };
    BootResult r2
        = Boot(image, failing, [&](BootContext& ctx) { ctx.Put("listed", FtlIsBadBlk(b)); });
    ASSERT_EQ(r2.initResult, 0);
    EXPECT_EQ(r2.Value("listed"), 1u);
    BootResult r3 = Boot(image, [&](BootContext& ctx) { ctx.Put("listed", FtlIsBadBlk(b)); });
    ASSERT_EQ(r3.initResult, 0) << "the board no longer starts on its flash";
    ASSERT_TRUE(r3.ok()) << r3.failure;
    EXPECT_EQ(r3.Value("listed"), 1u);
}

// The table's last page is used: the next update erases copy A and programs its page 0, then
// does the same in copy B. A cut before B's erase leaves A at page 0 with the new table beside B's
// last page with the old one; the next start-up must load A's.
TEST(FtlBbt, AnUpdateCutBetweenTheCopiesAfterTheLastPageKeepsItsBlock)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r1 = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        while ((u32)f.bbtOffset + f.secPerPage < f.secPerBlk)
            SetBadBlkTbl(QueueOut());
        const u16 b = QueueOut();
        ctx.Put("b", b);
        // Copy B's first erase (after copy A's erases, one per physical block), before it begins.
        CutAsItBegins(ctx, cx::hw::PowerLossOn::erase, f.secPerBlk / gFlashInfo.secPerPhyBlock + 1);
        SetBadBlkTbl(b);
        FlashWaitBusy(0, nullptr);
        ctx.Fail("the power cut did not come");
    });
    ASSERT_EQ(r1.exitCode, cx::hw::kPowerLossExitCode) << r1.failure;
    const u16 b = (u16)r1.Value("b");
    BootResult r2 = Boot(image, [&](BootContext& ctx) {
        const FtlInfo& f = gFtlInfo;
        ctx.Put("listed", FtlIsBadBlk(b));
        ctx.Put("queued", FreeQueueHolds(b));
        ctx.Put("endA", TablePagesEnd(f.bbtBlkA));
        ctx.Put("endB", TablePagesEnd(f.bbtBlkB));
        ctx.Put("spp", f.secPerPage);
    });
    ASSERT_EQ(r2.initResult, 0);
    ASSERT_TRUE(r2.ok()) << r2.failure;
    EXPECT_EQ(r2.Value("listed"), 1u);
    EXPECT_EQ(r2.Value("queued"), 0u);
    EXPECT_EQ(r2.Value("endA"), r2.Value("spp"));
    EXPECT_EQ(r2.Value("endB"), r2.Value("spp"));
}

// The update after the table's last page starts both copies over at page 0, and both of those
// programs fail; the next update goes on at page 1 of both. The table is then only behind an
// unreadable page 0 in each block, and the next start-up must still find and repair both copies.
TEST(FtlBbt, CopiesWhoseFirstPageFailedAreStillFound)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r1 = Boot(image, [](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        FtlInfo& f = gFtlInfo;
        while ((u32)f.bbtOffset + f.secPerPage < f.secPerBlk)
            SetBadBlkTbl(QueueOut());
        const u32 per = f.secPerBlk / gFlashInfo.secPerPhyBlock;
        for (u32 t : {(u32)f.bbtBlkA, (u32)f.bbtBlkB})
            ctx.system().faults().fail_program(0, t * per, 0);
        const u16 first = QueueOut(), second = QueueOut();
        SetBadBlkTbl(first);
        SetBadBlkTbl(second);
        FlashWaitBusy(0, nullptr);
        ctx.Put("first", first);
        ctx.Put("second", second);
        ctx.Put("offset", f.bbtOffset);
    });
    ASSERT_TRUE(r1.ok()) << r1.failure;
    ASSERT_NE(r1.Value("offset"), 0u);
    const u16 first = (u16)r1.Value("first"), second = (u16)r1.Value("second");
    for (int boot = 0; boot < 2; boot++) {
        BootResult r = Boot(image, [&](BootContext& ctx) {
            ctx.Put("listed", FtlIsBadBlk(first) && FtlIsBadBlk(second));
            ctx.Put("endA", TablePagesEnd(gFtlInfo.bbtBlkA));
            ctx.Put("endB", TablePagesEnd(gFtlInfo.bbtBlkB));
        });
        ASSERT_EQ(r.initResult, 0) << "boot " << boot << ": the board no longer starts";
        ASSERT_TRUE(r.ok()) << r.failure;
        EXPECT_EQ(r.Value("listed"), 1u);
        // The repair wrote both copies again from page 0.
        EXPECT_NE(r.Value("endA"), 0u);
        EXPECT_NE(r.Value("endB"), 0u);
    }
}

} // namespace
} // namespace ftltest

namespace ftltest {
namespace {

// A power cut in the middle of a table update: the cut page of copy A reads its first sector but
// not the rest (a page of two physical pages cut at its second), or reads nothing, or its second
// physical page was never begun and reads erased, so that the page reads without error but
// without the words that name the table blocks. The next start-up loads the table from copy B
// and writes both copies again from page 0, so that the following update programs no page twice
// (an MLC page takes one program between erases).
struct BbtCutCase {
    const char* name;
    Profile profile;
    uint64_t cutAtProgram; // counted from the update's first program
    bool asItBegins;       // the cut program is not begun (else cut at its confirm)
};

void PrintTo(const BbtCutCase& c, std::ostream* os) { *os << c.name; }

class FtlBbtCut : public ::testing::TestWithParam<BbtCutCase> { };

TEST_P(FtlBbtCut, TheNextStartUpLoadsTheTableAndTheNextUpdateKeepsIt)
{
    FtlImage image(GetParam().profile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r1 = Boot(image, [](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        FtlInfo& f = gFtlInfo;
        const u16 first = (u16)(f.totalPhyBlk - 3);
        SetBadBlkTbl(first);
        ctx.Put("first", first);
        if (GetParam().asItBegins)
            CutAsItBegins(ctx, cx::hw::PowerLossOn::program, GetParam().cutAtProgram);
        else
            ctx.system().faults().power_loss_at(
                cx::hw::PowerLossOn::program, GetParam().cutAtProgram);
        SetBadBlkTbl((u16)(first + 1));
        ctx.Fail("the power cut did not come");
    });
    ASSERT_EQ(r1.exitCode, cx::hw::kPowerLossExitCode) << r1.failure;
    const u16 first = (u16)r1.Value("first");
    BootResult r2 = Boot(image, [&](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        ctx.Put("listed", FtlIsBadBlk(first));
        SetBadBlkTbl((u16)(first + 2));
    });
    ASSERT_EQ(r2.initResult, 0);
    ASSERT_TRUE(r2.ok()) << r2.failure << " exit " << r2.exitCode;
    EXPECT_EQ(r2.Value("listed"), 1u);
    BootResult r3 = Boot(image, [&](BootContext& ctx) {
        ctx.Put("listed", FtlIsBadBlk(first) && FtlIsBadBlk((u16)(first + 2)));
    });
    ASSERT_EQ(r3.initResult, 0);
    ASSERT_TRUE(r3.ok()) << r3.failure;
    EXPECT_EQ(r3.Value("listed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlBbtCut,
    ::testing::Values(BbtCutCase{"SlcPageCutAtItsSecondHalf", kSlc, 2, false},
        BbtCutCase{"SlcPageCutBeforeItsSecondHalf", kSlc, 2, true},
        BbtCutCase{"MlcPageCut", {"hynix-h27ubg8t2b-de-small", 4}, 1, false}),
    [](const ::testing::TestParamInfo<BbtCutCase>& info) { return std::string(info.param.name); });

// The plausibility checks of the start-up: a table page carrying numbers that cannot be the
// loader's (a format word of another version, a logical capacity not between half the flash and
// the flash, more leading bad blocks than a sixteenth of the flash, journal or info blocks
// outside the flash or the info block in the loader's own area, table blocks outside the pool
// when the copies must be written again) is refused; the table as written with its own numbers,
// and the numbers at each limit, are taken. Each case writes one newer table page into both
// copies, or into copy A alone (the copies then differ, and the start-up rewrites both blocks the
// page names).
struct TableNumbers {
    u16 version, logicRaw, journal, info, blkA, blkB;
    u32 leadingBad; // entries of the leading run
};
struct PlausibilityCase {
    const char* name;
    void (*change)(TableNumbers& t);
    s32 init; // the next start-up's result
    bool onlyCopyA = false;
};

const PlausibilityCase kPlausibility[] = {
    {"as_written", [](TableNumbers&) {}, 0},
    {"format_word_of_another_version", [](TableNumbers& t) { t.version = 0x0328; }, -1},
    {"capacity_of_the_whole_flash", [](TableNumbers& t) { t.logicRaw = gFtlInfo.totalPhyBlk; }, -1},
    {"capacity_below_half_the_flash",
        [](TableNumbers& t) { t.logicRaw = (u16)(gFtlInfo.totalPhyBlk / 2 - 1); }, -1},
    {"capacity_of_half_the_flash",
        [](TableNumbers& t) { t.logicRaw = (u16)(gFtlInfo.totalPhyBlk / 2); }, 0},
    {"a_sixteenth_of_the_flash_bad",
        [](TableNumbers& t) { t.leadingBad = gFtlInfo.totalPhyBlk / 16; }, 0},
    {"more_than_a_sixteenth_bad",
        [](TableNumbers& t) { t.leadingBad = gFtlInfo.totalPhyBlk / 16 + 1; }, -1},
    {"journal_beyond_the_flash", [](TableNumbers& t) { t.journal = gFtlInfo.totalPhyBlk; }, -1},
    {"info_beyond_the_flash", [](TableNumbers& t) { t.info = gFtlInfo.totalPhyBlk; }, -1},
    {"info_in_the_loader_area", [](TableNumbers& t) { t.info = (u16)(gFtlInfo.firstFtlBlk - 1); },
        -1},
    {"capacity_one_below_the_flash",
        [](TableNumbers& t) { t.logicRaw = (u16)(gFtlInfo.totalPhyBlk - 1); }, 0},
    {"another_revision_of_the_format",
        [](TableNumbers& t) { t.version = (u16)((t.version & 0xFF00) | ((t.version + 1) & 0xFF)); },
        0},
    {"one_copy_as_written", [](TableNumbers&) {}, 0, true},
    {"one_copy_naming_a_block_in_the_loader_area",
        [](TableNumbers& t) { t.blkA = (u16)(gFtlInfo.firstFtlBlk - 1); }, -1, true},
    {"one_copy_naming_a_block_beyond_the_flash",
        [](TableNumbers& t) { t.blkB = gFtlInfo.totalPhyBlk; }, -1, true},
};

void PrintTo(const PlausibilityCase& c, std::ostream* os) { *os << c.name; }

class FtlBbtPlausibility : public ::testing::TestWithParam<PlausibilityCase> { };

TEST_P(FtlBbtPlausibility, RefusesNumbersThatCannotBeTheLoaders)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        TableNumbers t{
            f.bbtVersion, f.totalLogicBlkRaw, f.journalBlk, f.infoBlk, f.bbtBlkA, f.bbtBlkB, 0};
        GetParam().change(t);
        // The list: the leading run of bad blocks (the highest blocks, named only), then erased.
        std::vector<uint8_t> page(FTL_PAGE_BUF_BYTES, 0);
        std::memset(page.data(), 0xFF, FTL_BBT_MAX * 2);
        for (u32 i = 0; i < t.leadingBad; i++) {
            const u16 b = (u16)(f.totalPhyBlk - 1 - i);
            page[2 * i] = (uint8_t)b;
            page[2 * i + 1] = (uint8_t)(b >> 8);
        }
        u8* spare = page.data() + FTL_PAGE_BYTES;
        std::memset(spare, 0xFF, FTL_SPARE_BYTES);
        FtlSpareBbt(spare, t.version, t.logicRaw, t.blkA, t.blkB, t.journal, t.info);
        const u32 off = f.bbtOffset + f.secPerPage;
        FlashSysProtSet(FLASH_SYS_PROT_OFF);
        for (u16 b : {f.bbtBlkA, f.bbtBlkB}) {
            if (b == f.bbtBlkB && GetParam().onlyCopyA)
                break;
            Ftl2FlashProg(b * f.secPerBlk + off, page.data(), spare, 0);
            FlashWaitBusy(0, nullptr);
        }
        FlashSysProtSet(0);
        ctx.SkipEndCheck(); // the table in RAM is the old one
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootOptions noCheck; // a refused table leaves no FTL to check
    noCheck.checkStartUp = GetParam().init == 0;
    BootResult second = Boot(image, noCheck, [&](BootContext& ctx) {
        if (GetParam().init != 0)
            ctx.SkipEndCheck();
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.initResult, GetParam().init);
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlBbtPlausibility, ::testing::ValuesIn(kPlausibility),
    [](const ::testing::TestParamInfo<PlausibilityCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace ftltest
