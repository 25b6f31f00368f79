// The system area: images are written in place (the first page of a block erases it), a write
// that would program a page out of order is refused before anything is programmed, protection
// covers the physical blocks of the system area, metadata blocks the protection covers take no
// more records, ordinary writes into the area are refused, and bad ranges get an error.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "flash_image.h"
#include "ftl/ftl.h"
#include "ftl/ftl_bbt.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_scan.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "ftl_script.h"
#include "kernel_control.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kProfile{"samsung-k9f1g08-f1-small", 4};

// Reads logical blocks [from, to) and fails the boot at each block that does not hold the
// pattern of generation gen(lb).
void ExpectBlocks(
    BootContext& ctx, uint32_t from, uint32_t to, const std::function<uint32_t(uint32_t)>& gen)
{
    const uint32_t spb = gFtlInfo.secPerBlk;
    std::vector<uint8_t> buf(spb * 512);
    for (uint32_t lb = from; lb < to; lb++) {
        FtlRead(0, lb * spb, spb, buf.data());
        if (buf != Pattern(lb * spb, spb, gen(lb)))
            ctx.Fail(
                "logical block " + std::to_string(lb) + " generation " + std::to_string(gen(lb)));
    }
}

TEST(SystemArea, ImageIsWrittenInPlaceAndProtected)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk, spp = gFtlInfo.secPerPage;
        const uint32_t erases = gFtlInfo.totalEraseCount;
        if (FtlWriteImage(0, 8 * spp, Pattern(0, 8 * spp, 1).data()) != 0)
            ctx.Fail("FtlWriteImage");
        ctx.Put("erases", gFtlInfo.totalEraseCount - erases);
        FtlWriteImage(8 * spp, spb - 8 * spp, Pattern(8 * spp, spb - 8 * spp, 1).data());
        cx::kernel::clear_log();
        const uint32_t queued = gFtlInfo.freeCount;
        FtlSetSysProtAddr(spb);
        ctx.Put("dropped", queued - gFtlInfo.freeCount);
        const u32 blk = GetRemap(spb - 1, 0) / spb;
        ctx.Put("wlFirstBlk", gFtlInfo.wlFirstBlk);
        ctx.Put("blk", blk);
        ctx.Put("protAddr", gFlashInfo.sysInfo.sysProtAddr);
        ctx.Put("lastPsn", GetRemap(spb - 1, 1));
        if (!cx::kernel::log_contains("startBlk = " + std::to_string(blk + 1) + " "))
            ctx.Fail("startBlk printed");
        if (!cx::kernel::log_contains("sysProtAddr = " + std::to_string(blk) + " "))
            ctx.Fail("sysProtAddr printed");
        // Ordinary writes elsewhere and a clean close leave the image as it was.
        FtlWrite(0, 3 * spb, spb, Pattern(3 * spb, spb, 2).data());
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("erases"), 2u)
        << "the block is erased when it is mapped and when its first page is written, never again";
    EXPECT_EQ(first.Value("wlFirstBlk"), first.Value("blk") + 1);
    EXPECT_EQ(first.Value("protAddr"), first.Value("lastPsn"));
    EXPECT_EQ(first.Value("dropped"), 0u) << "the image took the lowest free block of the pool";
    BootResult second = Boot(image, [](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk;
        std::vector<uint8_t> buf(64 * 512);
        for (uint32_t lba = 0; lba < spb; lba += 64) {
            FtlRead(0, lba, 64, buf.data());
            if (buf != Pattern(lba, 64, 1))
                ctx.Fail("image sector " + std::to_string(lba));
        }
    });
    EXPECT_TRUE(second.ok()) << second.failure;
}

// A system area stated before its images are written protects every block up to the one mapped
// for its last sector, free blocks among them: none of those is handed out for ordinary data, and
// ordinary data written after it reads back after a restart.
TEST(SystemArea, StatedBeforeItsImagesKeepsOrdinaryDataOutOfProtectedBlocks)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t spb = f.secPerBlk;
        FtlSetSysProtAddr(2 * spb);
        const u32 prot = gFlashInfo.sysInfo.sysProtAddr;
        ctx.Put("protBlk", prot / spb);
        ctx.Put("firstFtlBlk", f.firstFtlBlk);
        for (u32 i = 0; i < f.freeCount; i++)
            if (f.freeQueue[(f.freeHead + i) % FTL_FREE_QUEUE] * spb <= prot)
                ctx.Fail("protected block "
                    + std::to_string(f.freeQueue[(f.freeHead + i) % FTL_FREE_QUEUE]) + " queued");
        const uint32_t last = f.totalLogicBlk < 42 ? f.totalLogicBlk : 42;
        ctx.Put("blocks", last - 2);
        for (uint32_t lb = 2; lb < last; lb++)
            FtlWrite(0, lb * spb, spb, Pattern(lb * spb, spb, 2).data());
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    ASSERT_GT(first.Value("protBlk"), first.Value("firstFtlBlk") + 1)
        << "the fresh block for the last sector lies above free blocks of the pool";
    BootResult second = Boot(image, [&](BootContext& ctx) {
        ExpectBlocks(
            ctx, 2, 2 + static_cast<uint32_t>(first.Value("blocks")), [](uint32_t) { return 2u; });
    });
    EXPECT_TRUE(second.ok()) << second.failure;
}

// On a small flash (the 512-byte-page chip: 32 FTL blocks, half of them logical) a system area
// stated before its images are written takes the lowest blocks of the pool, so that the protected
// range ends there and holds no free block. Mapped where the queue chooses, its last block could
// lie above free blocks that the range would take from the pool; after a power loss the full scan
// would queue them again before the area is stated, so that a metadata block taken at start-up
// could lie inside the range with its programs refused, and with every logical block mapped (a
// read of the whole device maps them all) the pool would run dry and writes would be lost.
TEST(SystemArea, StatedFirstOnASmallFlashLeavesThePoolWhole)
{
    FtlImage image(Profile{"samsung-k9f1208-512-small", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t spb = f.secPerBlk, cap = FtlGetCapacity(255);
        const uint32_t freeBefore = f.freeCount;
        FtlSetSysProtAddr(2 * spb);
        ctx.Put("taken", freeBefore - f.freeCount);
        ctx.Put("protBlk", gFlashInfo.sysInfo.sysProtAddr / spb);
        ctx.Put("poolStart", f.infoBlk + 1u);
        std::vector<uint8_t> all(cap * 512);
        FtlRead(0, 0, cap, all.data());
        // The power goes: the next start-up scans.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("taken"), 2u) << "the area's two blocks and no other";
    EXPECT_EQ(first.Value("protBlk"), first.Value("poolStart") + 1);
    auto write = [](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk;
        FtlSetSysProtAddr(2 * spb);
        for (uint32_t lb = 2; lb < gFtlInfo.totalLogicBlk; lb++)
            if (FtlWrite(0, lb * spb, spb, Pattern(lb * spb, spb, 1).data()) != 0)
                ctx.Fail("write into logical block " + std::to_string(lb));
        FtlClose();
    };
    BootResult second = Boot(image, write);
    ASSERT_TRUE(second.ok()) << second.failure;
    BootResult third = Boot(image, [](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk;
        FtlSetSysProtAddr(2 * spb);
        ExpectBlocks(ctx, 2, gFtlInfo.totalLogicBlk, [](uint32_t) { return 1u; });
    });
    EXPECT_TRUE(third.ok()) << third.failure;
}

// A program failure in an image write moves the area's last block to a replacement the queue
// chose, above blocks that hold ordinary data. The protected range must not grow over those:
// their programs would be refused (as success) and the data written to them lost. The range ends
// with the area's blocks at the start of the pool, and every logical block's data reads back.
TEST(SystemArea, AnAreaBlockMovedAboveDataLeavesTheDataUnprotected)
{
    FtlImage image(Profile{"samsung-k9f1208-512-small", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t spb = f.secPerBlk;
        FtlSetSysProtAddr(2 * spb);
        ctx.Put("lb0", GetRemapBlk(0, 0));
        FtlWriteImage(0, 2 * spb, Pattern(0, 2 * spb, 1).data());
        for (uint32_t lb = 2; lb < f.totalLogicBlk; lb++)
            FtlWrite(0, lb * spb, spb, Pattern(lb * spb, spb, 1).data());
        // The image of logical block 1 is written again: its block fails and is replaced.
        const u16 old = GetRemapBlk(1, 0);
        FailBlockPrograms(ctx, old);
        FtlWriteImage(spb, spb, Pattern(spb, spb, 2).data());
        ctx.Put("moved", GetRemapBlk(1, 0));
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    ASSERT_GT(first.Value("moved"), first.Value("lb0") + 2) << "the area's block moved up";
    auto check = [&](BootContext& ctx, uint32_t gen) {
        ExpectBlocks(ctx, 2, gFtlInfo.totalLogicBlk, [gen](uint32_t) { return gen; });
    };
    BootResult second = Boot(image, [&](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk;
        FtlSetSysProtAddr(2 * spb);
        ctx.Put("protBlk", gFlashInfo.sysInfo.sysProtAddr / spb);
        check(ctx, 1);
        for (uint32_t lb = 2; lb < gFtlInfo.totalLogicBlk; lb++)
            FtlWrite(0, lb * spb, spb, Pattern(lb * spb, spb, 2).data());
        FtlClose();
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_LT(second.Value("protBlk"), first.Value("moved"));
    BootResult third = Boot(image, [&](BootContext& ctx) {
        FtlSetSysProtAddr(2 * gFtlInfo.secPerBlk);
        check(ctx, 2);
        const uint32_t spb = gFtlInfo.secPerBlk;
        std::vector<uint8_t> buf(2 * spb * 512);
        FtlRead(0, 0, 2 * spb, buf.data());
        std::vector<uint8_t> want = Pattern(0, spb, 1), second = Pattern(spb, spb, 2);
        want.insert(want.end(), second.begin(), second.end());
        if (buf != want)
            ctx.Fail("the images");
    });
    EXPECT_TRUE(third.ok()) << third.failure;
}

// A program failure in an image write replaces the area's last block with the queue's choice, far
// up the pool, above free blocks and below the ordinary data written afterwards. Covered by the
// protected range, those free blocks would leave the pool for good at every start-up (the next
// replacement lands higher still, until no block is left and writes are lost). The pool keeps
// them; the image and ordinary data written after a start-up survive a power cut.
TEST(SystemArea, AnAreaBlockReplacedHighUpLeavesThePoolWhole)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t spb = f.secPerBlk;
        FtlSetSysProtAddr(2 * spb);
        FtlWriteImage(0, spb, Pattern(0, spb, 1).data());
        const u16 old = GetRemapBlk(1, 0);
        ctx.Put("old", old);
        FailBlockPrograms(ctx, old);
        FtlWriteImage(spb, spb, Pattern(spb, spb, 1).data());
        ctx.Put("moved", GetRemapBlk(1, 0));
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    ASSERT_GT(first.Value("moved"), first.Value("old") + 8) << "the area's block moved up";
    BootResult second = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t spb = f.secPerBlk, before = f.freeCount;
        FtlSetSysProtAddr(2 * spb);
        ctx.Put("dropped", before - f.freeCount);
        ctx.Put("protBlk", gFlashInfo.sysInfo.sysProtAddr / spb);
        for (uint32_t lb = 2; lb < f.totalLogicBlk; lb++)
            FtlWrite(0, lb * spb, spb, Pattern(lb * spb, spb, 2).data());
        // The power goes.
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("dropped"), 0u) << "protected block " << second.Value("protBlk");
    BootResult third = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t spb = f.secPerBlk;
        FtlSetSysProtAddr(2 * spb);
        ExpectBlocks(ctx, 0, f.totalLogicBlk, [](uint32_t lb) { return lb < 2 ? 1u : 2u; });
    });
    EXPECT_TRUE(third.ok()) << third.failure;
}

// An area smaller than its logical block (on an MLC chip): an ordinary write to the rest of that
// block moves the block into the pool (an exchange, merged here), and the old area block is given
// back while it is still protected, which the queue refuses. After a clean restart the protection
// covers it no more; it must be back in the pool rather than belong to nothing.
TEST(SystemArea, AnAreaBlockLeftByAWriteBehindTheAreaReturnsToThePool)
{
    FtlImage image(Profile{"samsung-k9gbg08-d7-small", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext&) {
        const u32 spb = gFtlInfo.secPerBlk, half = spb / 2;
        FtlSetSysProtAddr(half);
        FtlWriteImage(0, half, Pattern(0, half, 1).data());
        FtlWrite(0, half, 64, Pattern(half, 64, 2).data());
        ExchBlkMatchClose(half);
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootResult again = Boot(image, [](BootContext& ctx) {
        const u32 spb = gFtlInfo.secPerBlk, half = spb / 2;
        FtlSetSysProtAddr(half);
        CheckFtlState(ctx, "after the clean restart");
        std::vector<uint8_t> buf((half + 64) * 512);
        FtlRead(0, 0, half + 64, buf.data());
        std::vector<uint8_t> want = Pattern(0, half, 1), behind = Pattern(half, 64, 2);
        want.insert(want.end(), behind.begin(), behind.end());
        if (buf != want)
            ctx.Fail("the image or the write behind it changed");
    });
    EXPECT_EQ(again.initResult, 0);
    EXPECT_TRUE(again.ok()) << again.failure;
}

// An area smaller than its logical block, whose block moved up the pool (a write behind the area,
// merged), gets an exchange again from a write behind the area, in the lowest block of the pool.
// The map then names that low exchange block, while the area's last sector still lies in the
// source high up. The protected range must end by the block holding that sector: ending at its
// sector there, it took every free block below the source out of the pool.
TEST(SystemArea, AnExchangeBehindTheAreaInALowBlockLeavesThePoolWhole)
{
    FtlImage image(Profile{"samsung-k9gbg08-d7-small", 4});
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext&) {
        const u32 half = gFtlInfo.secPerBlk / 2;
        FtlSetSysProtAddr(half);
        FtlWriteImage(0, half, Pattern(0, half, 1).data());
        FtlWrite(0, half, 64, Pattern(half, 64, 2).data());
        ExchBlkMatchClose(half);
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootResult second = Boot(image, [](BootContext& ctx) {
        const u32 half = gFtlInfo.secPerBlk / 2;
        FtlSetSysProtAddr(half);
        const u16 source = GetRemapBlk(0, 0);
        // The lowest free block (worn more than the others by the area's image) is made the
        // least worn and queued first, with two more behind it: the queue hands it out next.
        std::vector<u16> taken;
        for (u16 b; (b = QueueOut()) != 0;)
            taken.push_back(b);
        std::sort(taken.begin(), taken.end());
        const u16 low = taken.front();
        EcTbl[low] = std::min(FtlEcOf(taken[1]), FtlEcOf(taken[2]));
        for (size_t i = 0; i < 3; i++)
            QueueIn(taken[i]);
        FtlWrite(0, half + 64, 64, Pattern(half + 64, 64, 3).data());
        for (u16 b : taken)
            if (b != GetRemapBlk(0, 0))
                QueueIn(b);
        ctx.Put("source", source);
        ctx.Put("exchange", GetRemapBlk(0, 0));
        ctx.Put("low", low);
        FtlClose();
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    ASSERT_EQ(second.Value("exchange"), second.Value("low"))
        << "the exchange took the lowest block";
    ASSERT_GT(second.Value("source"), second.Value("low") + 8) << "the source lies up the pool";
    BootResult third = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const u32 half = f.secPerBlk / 2, before = f.freeCount;
        FtlSetSysProtAddr(half);
        ctx.Put("dropped", before - f.freeCount);
        ctx.Put("protBlk", gFlashInfo.sysInfo.sysProtAddr / f.secPerBlk);
        std::vector<uint8_t> buf((half + 128) * 512);
        FtlRead(0, 0, half + 128, buf.data());
        std::vector<uint8_t> want = Pattern(0, half, 1), behind = Pattern(half, 64, 2),
                             last = Pattern(half + 64, 64, 3);
        want.insert(want.end(), behind.begin(), behind.end());
        want.insert(want.end(), last.begin(), last.end());
        if (buf != want)
            ctx.Fail("the image or the writes behind it changed");
    });
    EXPECT_TRUE(third.ok()) << third.failure;
    EXPECT_EQ(third.Value("dropped"), 0u) << "protected block " << third.Value("protBlk");
}

// An ordinary write reaching into the system area is refused whole, before anything changes: the
// image reads back, also after a restart that states the area again (an ordinary write there would
// have moved the area's last logical block into the pool and the protected address with it). A
// write starting at the area's end is ordinary data.
TEST(SystemArea, OrdinaryWritesIntoTheAreaAreRefused)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk, spp = gFtlInfo.secPerPage;
        FtlWriteImage(0, 2 * spb, Pattern(0, 2 * spb, 1).data());
        FtlSetSysProtAddr(2 * spb);
        ctx.Put("prot", gFlashInfo.sysInfo.sysProtAddr);
        struct Case {
            const char* name;
            uint32_t lba, n;
            int64_t want;
        };
        const Case cases[] = {
            {"a whole page inside", spb, spp, -1},
            {"a partial page inside", 3, 2, -1},
            {"across the end of the area", 2 * spb - spp, 2 * spp, -1},
            {"at the end of the area", 2 * spb, spp, 0},
        };
        for (const Case& c : cases) {
            cx::kernel::clear_log();
            const s32 r = FtlWrite(0, c.lba, c.n, Pattern(c.lba, c.n, 2).data());
            if (r != c.want)
                ctx.Fail(std::string(c.name) + ": result " + std::to_string(r));
            if (c.want != 0 && !cx::kernel::log_contains("in sys area, refused"))
                ctx.Fail(std::string(c.name) + ": the refusal is printed");
        }
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootResult second = Boot(image, [&](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk, spp = gFtlInfo.secPerPage;
        FtlSetSysProtAddr(2 * spb);
        if (gFlashInfo.sysInfo.sysProtAddr != first.Value("prot"))
            ctx.Fail("the protected address moved");
        std::vector<uint8_t> buf(2 * spb * 512);
        FtlRead(0, 0, 2 * spb, buf.data());
        if (buf != Pattern(0, 2 * spb, 1))
            ctx.Fail("the image changed");
        std::vector<uint8_t> page(spp * 512);
        FtlRead(0, 2 * spb, spp, page.data());
        if (page != Pattern(2 * spb, spp, 2))
            ctx.Fail("the write after the area");
    });
    EXPECT_TRUE(second.ok()) << second.failure;
}

// An image block near its ECC limit is refreshed in place through a staging copy in the head of
// the free queue, which stays there unerased. The image must read back from its own block after
// the next full scan however the refresh ended: a power cut in the middle of the staging copy
// (the half copy must not be taken for the block: the area's last block would move into the pool
// and the protected range with it), a staging block whose programs fail (its replacement is a
// broken copy, and the bad block must leave the queue), or two refreshes and an image write in
// place afterwards (the staging copy of the second refresh holds the old image and must not
// outrank the new one), or a page of the block that cannot be read and a staging block whose
// erase fails (the refresh gives up and erases its copy; the erase's replacement stands in for
// the staging block and must go back to the queue, not be lost to it).
enum class RefreshEnd {
    cutInStagingCopy,
    stagingFails,
    refreshedTwiceThenRewritten,
    unreadablePageStagingEraseFails
};

struct ImageRefreshCase {
    const char* name;
    RefreshEnd end;
};

class SystemAreaRefresh : public ::testing::TestWithParam<ImageRefreshCase> { };

bool ImageHolds(uint32_t lba, uint32_t n, uint32_t gen)
{
    std::vector<uint8_t> buf(n * 512);
    FtlRead(0, lba, n, buf.data());
    return FirstDifference(buf, Pattern(lba, n, gen)) == -1;
}

TEST_P(SystemAreaRefresh, TheImageReadsBackAfterAFullScan)
{
    const ImageRefreshCase& c = GetParam();
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t spb = f.secPerBlk;
        FtlWriteImage(0, 2 * spb, Pattern(0, 2 * spb, 1).data());
        FtlSetSysProtAddr(2 * spb);
        const u16 row = GetRemapBlk(1, 0);
        const u16 staging = f.freeQueue[f.freeHead];
        ctx.Put("row", row);
        ctx.Put("prot", gFlashInfo.sysInfo.sysProtAddr);
        auto refresh = [&] {
            FlashRefreshRec((u32)row * spb);
            std::vector<uint8_t> one(512);
            FtlRead(0, 0, 1, one.data());
        };
        switch (c.end) {
        case RefreshEnd::cutInStagingCopy:
            ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program, 3);
            refresh();
            ctx.Fail("the power cut did not come");
            break;
        case RefreshEnd::stagingFails: {
            FailBlockPrograms(ctx, staging);
            refresh();
            if (!FtlIsBadBlk(staging))
                ctx.Fail("the staging block was replaced");
            if (FreeQueueHolds(staging))
                ctx.Fail("the bad staging block is still queued");
            if (!ImageHolds(spb, spb, 1))
                ctx.Fail("the refresh changed the image");
            break;
        }
        case RefreshEnd::unreadablePageStagingEraseFails: {
            const u32 perFtlBlock = spb / gFlashInfo.secPerPhyBlock;
            ctx.system().faults().add_bit_flips({0, row * perFtlBlock, 1, 0, 1024, 100});
            // The staging copy's erase passes; the erase of the given-up copy, the block's next,
            // fails (so does the next erase of every block as worn, which a replacement skips).
            const u32 erased = ctx.system().image().erase_count(0, staging * perFtlBlock);
            ctx.system().faults().set_erase_endurance(erased + 1);
            const u32 free = f.freeCount;
            refresh();
            if (!FtlIsBadBlk(staging) || FreeQueueHolds(staging))
                ctx.Fail("the staging block whose erase failed is not bad, or still queued");
            if (f.freeCount + 1u != free)
                ctx.Fail("the pool lost more than the bad staging block");
            break;
        }
        case RefreshEnd::refreshedTwiceThenRewritten:
            refresh();
            refresh();
            if (f.freeQueue[f.freeHead] != staging)
                ctx.Fail("both refreshes staged in one block");
            FtlWriteImage(spb, spb, Pattern(spb, spb, 2).data());
            break;
        }
        // No close: the next start-up scans.
    });
    if (c.end == RefreshEnd::cutInStagingCopy) {
        ASSERT_EQ(first.exitCode, cx::hw::kPowerLossExitCode);
    } else {
        ASSERT_TRUE(first.ok()) << first.failure;
    }
    BootResult second = Boot(image, [&](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk;
        FtlSetSysProtAddr(2 * spb);
        const uint32_t gen = c.end == RefreshEnd::refreshedTwiceThenRewritten ? 2 : 1;
        if (!ImageHolds(0, spb, 1))
            ctx.Fail("the first image block");
        if (!ImageHolds(spb, spb, gen))
            ctx.Fail("the refreshed image block");
        if (GetRemapBlk(1, 0) != first.Value("row"))
            ctx.Fail("the image block moved to " + std::to_string(GetRemapBlk(1, 0)));
        if (gFlashInfo.sysInfo.sysProtAddr != first.Value("prot"))
            ctx.Fail("the protected address moved");
    });
    EXPECT_TRUE(second.ok()) << second.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemAreaRefresh,
    ::testing::Values(ImageRefreshCase{"cut_in_staging_copy", RefreshEnd::cutInStagingCopy},
        ImageRefreshCase{"staging_block_fails", RefreshEnd::stagingFails},
        ImageRefreshCase{"refreshed_twice_then_rewritten", RefreshEnd::refreshedTwiceThenRewritten},
        ImageRefreshCase{"unreadable_page_and_staging_erase_fails",
            RefreshEnd::unreadablePageStagingEraseFails}),
    [](const auto& info) { return std::string(info.param.name); });

// A metadata block taken before the area was stated can lie below the block holding the area's
// last sector (here: an image page written first mapped it above the metadata block; in the
// journal's case a program failure moved it there). Where the
// protection covers it (it refuses its programs), it takes no further records: the next one goes
// to a fresh block. Where a block of ordinary data lies below the area's block too (the merge
// target of the journal's case), the range ends below that block and leaves the metadata block
// as it is. Either way what the record protects survives a power cut. Exchange journal: a merge
// cut in the middle is redone. Cache ring: short writes logged in the cache are there after the
// restart.
struct CoveredCase {
    const char* name;
    bool journal; // the exchange journal (a merge cut in the middle); else the cache ring
};
void PrintTo(const CoveredCase& c, std::ostream* os) { *os << c.name; }

class CoveredMetadataBlock : public ::testing::TestWithParam<CoveredCase> { };

TEST_P(CoveredMetadataBlock, TakesNoMoreRecords)
{
    const CoveredCase& c = GetParam();
    auto&& [geometryImage, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(geometryImage, g));
    // The metadata block comes first, then the image page maps the area's last block above it.
    const BootStep setup = [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        FtlDelayWriteCacheEn(0);
        u16 blk;
        if (c.journal) {
            const u32 lba = 10 * g.spb;
            FtlWrite(0, lba + 2 * g.spp, 2 * g.spp, Pattern(lba + 2 * g.spp, 2 * g.spp, 90).data());
            FtlWrite(0, lba, 2 * g.spp, Pattern(lba, 2 * g.spp, 90).data());
            ExchBlkMatchClose(lba);
            blk = f.exchJournalBlk;
        } else {
            FtlWrite(0, 20 * g.spb + 1, 2, Pattern(20 * g.spb + 1, 2, 90).data());
            blk = f.cacheBlk[0];
        }
        if (c.journal) {
            // The image takes the lowest free block; that block fails, and its replacement comes
            // from further up the queue, above the journal block.
            const std::vector<uint16_t> queued = FreeQueueBlocks();
            const uint16_t lowest = *std::min_element(queued.begin(), queued.end());
            FailBlockPrograms(ctx, lowest);
        }
        FtlWriteImage(g.spb, g.spp, Pattern(g.spb, g.spp, 91).data());
        FtlSetSysProtAddr(2 * g.spb);
        if (blk == 0 || blk == FTL_BLOCK_NONE16 || blk > GetRemapBlk(1, 0)
            || (!c.journal && (u32)blk * g.spb > gFlashInfo.sysInfo.sysProtAddr))
            ctx.Fail("the scenario needs the block (" + std::to_string(blk)
                + ") below the area's block" + (c.journal ? "" : " and the protected address"));
    };
    if (c.journal) {
        std::vector<Step> steps;
        for (uint32_t i = 0; i < 40; i++)
            steps.push_back({6 * g.spb + (50 + (i * 5) % 9) * g.spp, 2 * g.spp});
        const auto [at, most] = BusiestStepOf(kProfile, steps, cx::hw::PowerLossOn::program);
        ASSERT_GT(most, g.spb / g.spp) << "a merge copies a whole block";
        // The rewritten pages are near the block's end: the cut comes after the merged block's
        // first page claims the logical block and before they are copied.
        for (uint64_t k : {uint64_t(8), most / 4})
            EXPECT_TRUE(CutAndCheck(kProfile, steps, at, k, cx::hw::PowerLossOn::program, setup))
                << "cut at program " << k << " of " << most;
    } else {
        const std::vector<Step> steps{{6 * g.spb + 3, 2}, {7 * g.spb + 9, 4}, {8 * g.spb, 5}};
        EXPECT_TRUE(CutAndCheck(kProfile, steps, 0, 0, cx::hw::PowerLossOn::program, setup));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CoveredMetadataBlock,
    ::testing::Values(CoveredCase{"ExchangeJournal", true}, CoveredCase{"CacheRing", false}),
    [](const ::testing::TestParamInfo<CoveredCase>& info) { return std::string(info.param.name); });

// The map block of the start-up's scan, covered the same way (here: the area's blocks, the lowest
// free ones, reach past it), takes no further map pages either: the save at the close moves them
// to a fresh block, and the next start-up loads the snapshot instead of finding its map pages
// missing and scanning the whole flash.
TEST(SystemArea, CoveredMapBlockMovesOnAtTheSave)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t spb = f.secPerBlk, spp = f.secPerPage;
        uint32_t area = 1;
        for (uint16_t b : FreeQueueBlocks())
            area += b < f.remapBlk ? 1 : 0;
        ctx.Put("area", area);
        ctx.Put("spb", spb);
        FtlSetSysProtAddr(area * spb);
        if ((u32)f.remapBlk * spb > gFlashInfo.sysInfo.sysProtAddr)
            ctx.Fail("the scenario needs the map block below the protected address");
        for (uint32_t lb = area + 1; lb < area + 4; lb++)
            FtlWrite(0, lb * spb, 2 * spp, Pattern(lb * spb, 2 * spp, 2).data());
        FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    const uint32_t area = (uint32_t)first.Value("area");
    // The area is stated at every boot: the old map block lies in it, out of the pool.
    BootOptions stated;
    stated.systemArea = area * (uint32_t)first.Value("spb");
    BootResult second = Boot(image, stated, [&](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk, spp = gFtlInfo.secPerPage;
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        std::vector<uint8_t> buf(2 * spp * 512);
        for (uint32_t lb = area + 1; lb < area + 4; lb++) {
            FtlRead(0, lb * spb, 2 * spp, buf.data());
            if (buf != Pattern(lb * spb, 2 * spp, 2))
                ctx.Fail("logical block " + std::to_string(lb));
        }
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("scanned"), 0u) << "the snapshot of the close is loaded";
}

// One program of an image download fails: the block replacement moves the image's block, the
// download goes on and closes cleanly, and the next start-up (which loads that close's snapshot)
// finds the image. The download runs on a fresh board, or rewrites the image in place after a
// clean start, when the map is clean and only the replacement changes it: without the dirty
// marker first, the close saved nothing and the snapshot still named the failed block.
struct ImageFailureCase {
    const char* name;
    bool rewrite; // an image is on the board already, closed cleanly
};

class ImageWriteFailure : public ::testing::TestWithParam<ImageFailureCase> { };

TEST_P(ImageWriteFailure, OneFailedProgramKeepsTheImage)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const uint32_t area = 2 * g.spb;
    BootOptions stated;
    stated.systemArea = area;
    if (GetParam().rewrite) {
        BootResult first = Boot(image, stated, [&](BootContext& ctx) {
            if (FtlWriteImage(0, area, Pattern(0, area, 1).data()) != 0)
                ctx.Fail("the first image write");
            FtlClose();
        });
        ASSERT_TRUE(first.ok()) << first.failure;
    }
    const uint32_t gen = GetParam().rewrite ? 2 : 1;
    BootResult download = Boot(image, stated, [&](BootContext& ctx) {
        ctx.Put("clean", gFtlInfo.tablesClean);
        // The page the download programs a quarter into the area's second block fails.
        const u16 blk = MapLowestFreeBlock(1);
        const u32 perFtlBlock = g.spb / gFlashInfo.secPerPhyBlock;
        const u32 page = (g.spb / 4) / gFlashInfo.secPerPhyPage;
        ctx.system().faults().fail_program(
            0, blk * perFtlBlock + page / gFlashInfo.pagePerBlock, page % gFlashInfo.pagePerBlock);
        if (FtlWriteImage(0, area, Pattern(0, area, gen).data()) != 0)
            ctx.Fail("the image write failed");
        ctx.Put("moved", GetRemapBlk(1, 0) != blk);
        FtlClose();
    });
    ASSERT_TRUE(download.ok()) << download.failure;
    EXPECT_EQ(download.Value("clean"), GetParam().rewrite ? 1u : 0u);
    EXPECT_EQ(download.Value("moved"), 1u) << "the failed program did not move the block";
    BootResult check = Boot(image, stated, [&](BootContext& ctx) {
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        if (!ImageHolds(0, area, gen))
            ctx.Fail("the image does not read back");
    });
    ASSERT_TRUE(check.ok()) << check.failure;
    EXPECT_EQ(check.Value("scanned"), 0u) << "the close's snapshot is loaded";
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageWriteFailure,
    ::testing::Values(ImageFailureCase{"OnAFreshBoard", false},
        ImageFailureCase{"RewrittenAfterACleanStart", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemArea, OutOfOrderImageWriteIsRefused)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        const uint32_t spp = gFtlInfo.secPerPage;
        cx::kernel::clear_log();
        ctx.Put("skip",
            (uint64_t)(int64_t)FtlWriteImage(2 * spp, spp, Pattern(2 * spp, spp, 1).data()));
        if (!cx::kernel::log_contains("out of order"))
            ctx.Fail("the refusal is printed");
        ctx.Put(
            "inorder", (uint64_t)(int64_t)FtlWriteImage(0, 3 * spp, Pattern(0, 3 * spp, 2).data()));
        ctx.Put("again", (uint64_t)(int64_t)FtlWriteImage(spp, spp, Pattern(spp, spp, 3).data()));
        std::vector<uint8_t> buf(3 * spp * 512);
        FtlRead(0, 0, 3 * spp, buf.data());
        if (buf != Pattern(0, 3 * spp, 2))
            ctx.Fail("the refused writes changed nothing");
        ctx.Put("unaligned", (uint64_t)(int64_t)FtlWriteImage(3, spp, Pattern(3, spp, 4).data()));
        ctx.Put("beyond",
            (uint64_t)(int64_t)FtlWriteImage(FtlGetCapacity(255), spp, Pattern(0, spp, 4).data()));
        ctx.Put("size", (uint64_t)(int64_t)FtlSetSysProtAddr(FtlGetCapacity(255) + 1));
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ((int64_t)r.Value("skip"), -1) << "a page behind an unwritten one";
    EXPECT_EQ((int64_t)r.Value("inorder"), 0);
    EXPECT_EQ((int64_t)r.Value("again"), -1) << "a page written already";
    EXPECT_EQ((int64_t)r.Value("unaligned"), -1);
    EXPECT_EQ((int64_t)r.Value("beyond"), -1);
    EXPECT_EQ((int64_t)r.Value("size"), -1);
}

} // namespace
} // namespace ftltest
