// Wear levelling: the erase-count table survives a clean restart, a static move at maxLevelEc
// moves the coldest logical block into another block without losing a sector, a due check with
// no mapped logical block leaves everything as it was, and the thresholds follow the minimum. A
// move starts exactly when the free queue and the counts reach its thresholds, goes into a worn
// block with a copy that outranks its source, takes the coldest logical block in search order,
// and leaves every sector in place when a power cut stops it anywhere. The scan rebuilds the
// thresholds from the counts on the flash, and an exchange takes its block by how hot its data is.
#include <gtest/gtest.h>

#include "ftl/ftl.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "ftl/ftl_wear.h"
#include "ftl_board.h"
#include "ftl_script.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kProfile{"samsung-k9f1g08-f1-small", 4};

// A hash of the erase counts of every block but the info block: the snapshot that ends a close
// is itself programmed after the table was saved, so its own erase is counted only in memory.
uint64_t EcHash()
{
    uint64_t h = 1469598103934665603ull;
    for (uint32_t b = 0; b < gFtlInfo.ecTblEntries; b++)
        if (b != gFtlInfo.infoBlk)
            h = (h ^ EcTbl[b]) * 1099511628211ull;
    return h;
}

TEST(WearLevelling, EraseCountTableSurvivesACleanRestart)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [](BootContext& ctx) {
        const uint32_t spb = gFtlInfo.secPerBlk;
        for (uint32_t i = 0; i < 6; i++)
            FtlWrite(0, (i % 3) * spb, spb, Pattern((i % 3) * spb, spb, i + 1).data());
        FtlClose();
        ctx.Put("hash", EcHash());
        ctx.Put("max", gFtlInfo.maxEc);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootResult second = Boot(image, [](BootContext& ctx) {
        ctx.Put("hash", EcHash());
        ctx.Put("max", gFtlInfo.maxEc);
        ctx.Put("clean", gFtlInfo.tablesClean);
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("clean"), 1u) << "loaded from the snapshot";
    EXPECT_EQ(second.Value("hash"), first.Value("hash"));
    EXPECT_EQ(second.Value("max"), first.Value("max"));
    EXPECT_GT(first.Value("max"), 0u);
}

// Three logical blocks written whole; the thresholds brought down to the worn end so that the
// next write's check is due: the coldest block moves, every sector reads back, also after a
// power loss.
TEST(WearLevelling, StaticMoveAtMaxLevelEcKeepsEverySector)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<Step> steps;
    for (uint32_t i = 0; i < 3; i++)
        steps.push_back({(10 + i) * g.spb, g.spb});
    steps.push_back({20 * g.spb + 1, 2});
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, 3);
        u16 before[3];
        for (u16 i = 0; i < 3; i++)
            before[i] = GetRemapBlk(10 + i, 0);
        gFtlInfo.maxLevelEc = gFtlInfo.maxEc;
        gFtlInfo.minLevelEc = gFtlInfo.maxEc;
        gFtlInfo.wlRequest = 1;
        RunSteps(ctx, steps, 3);
        uint32_t moved = 0;
        for (u16 i = 0; i < 3; i++)
            moved += GetRemapBlk(10 + i, 0) != before[i];
        ctx.Put("moved", moved);
        ctx.Put("moves", gFtlInfo.totalOverhead);
        ctx.Put("wlEnable", gFtlInfo.wlEnable);
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("moves"), 1u);
    EXPECT_EQ(first.Value("moved"), 1u) << "one cold block moved";
    EXPECT_EQ(first.Value("wlEnable"), 1u);
    BootResult second = Boot(image,
        [&](BootContext& ctx) { CheckSectors(ctx, AllowedAfter(steps, steps.size(), false)); });
    EXPECT_TRUE(second.ok()) << second.failure;
}

TEST(WearLevelling, DueCheckWithNothingMappedChangesNothing)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        gFtlInfo.maxLevelEc = gFtlInfo.maxEc;
        const u16 minLevel = gFtlInfo.minLevelEc, maxLevel = gFtlInfo.maxLevelEc;
        const u16 minEc = gFtlInfo.minEc;
        gFtlInfo.wlRequest = 1;
        FtlWrite(0, 3, 1, Pattern(3, 1, 1).data()); // a partial page: cached, nothing mapped
        ctx.Put("moves", gFtlInfo.totalOverhead);
        ctx.Put("request", gFtlInfo.wlRequest);
        if (gFtlInfo.minLevelEc != minLevel || gFtlInfo.maxLevelEc != maxLevel)
            ctx.Fail("the thresholds moved");
        if (gFtlInfo.minEc != minEc)
            ctx.Fail("the minimum count changed");
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("moves"), 0u);
    EXPECT_EQ(r.Value("request"), 0u) << "the request is consumed";
}

// The thresholds: raised together, the upper one pulled back to maxEc + 1 when the gap exceeds 64.
TEST(WearLevelling, ThresholdsFollowTheMinimum)
{
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        gFtlInfo.minLevelEc = 100;
        gFtlInfo.maxLevelEc = 200;
        gFtlInfo.maxEc = 150;
        AdjNewThreshold(10);
        ctx.Put("min", gFtlInfo.minLevelEc);
        ctx.Put("max", gFtlInfo.maxLevelEc);
        gFtlInfo.minLevelEc = 10;
        gFtlInfo.maxLevelEc = 70;
        AdjNewThreshold(4);
        ctx.Put("min2", gFtlInfo.minLevelEc);
        ctx.Put("max2", gFtlInfo.maxLevelEc);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("min"), 110u);
    EXPECT_EQ(r.Value("max"), 151u);
    EXPECT_EQ(r.Value("min2"), 14u);
    EXPECT_EQ(r.Value("max2"), 74u) << "a gap of 60 stays";
}

// The gap limit of the thresholds: a gap of 64 stays, 65 pulls the upper one back to maxEc + 1
// (only when it lies above maxEc); then the worn end of the free queue is counted again against
// the new upper threshold (the queue holds 10 blocks of count 60, 10 of 70, the rest 80).
struct Adjust {
    u16 min, max, maxEc, d;
    u16 newMin, newMax;
    u32 young; // queued blocks that are not worn afterwards (kEvery: all of them)
};
constexpr u32 kEvery = ~0u;

TEST(WearLevelling, TheGapLimitAndTheWornEndAfterAThresholdMove)
{
    const Adjust kRows[] = {
        {10, 74, 40, 5, 15, 79, 20},        // a gap of 64: both raised
        {10, 75, 40, 5, 15, 41, 0},         // 65: the upper one comes down to maxEc + 1
        {10, 100, 120, 5, 15, 105, kEvery}, // far apart, but the upper one is not above maxEc
    };
    FtlImage image(kProfile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const std::vector<uint16_t> queued = FreeQueueBlocks();
        for (u32 i = 0; i < queued.size(); i++)
            EcTbl[queued[i]] = i < 10 ? 60 : i < 20 ? 70 : 80;
        for (size_t i = 0; i < std::size(kRows); i++) {
            const Adjust& a = kRows[i];
            f.minLevelEc = a.min;
            f.maxLevelEc = a.max;
            f.maxEc = a.maxEc;
            AdjNewThreshold(a.d);
            const std::string n = std::to_string(i);
            ctx.Put("min" + n, f.minLevelEc);
            ctx.Put("max" + n, f.maxLevelEc);
            ctx.Put("young" + n, f.freeCount - f.restCount);
            ctx.Put("queued", f.freeCount);
        }
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    for (size_t i = 0; i < std::size(kRows); i++) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(r.Value("min" + n), kRows[i].newMin) << "row " << i;
        EXPECT_EQ(r.Value("max" + n), kRows[i].newMax) << "row " << i;
        const u32 young = kRows[i].young == kEvery ? (u32)r.Value("queued") : kRows[i].young;
        EXPECT_EQ(r.Value("young" + n), young) << "row " << i;
    }
}

// When a system area is stated with the most worn count above the upper threshold, the upper
// threshold moves up to it; when it then lies more than 128 above the average count, the
// thresholds are rescaled to half the average and the average + 64, and the counts with them:
// a count above the new upper threshold comes down to it, one within 64 of the new lower
// threshold or above it goes to the lower threshold, and smaller ones stay. Three free blocks get
// counts 300, 30 and 10, and the total is set for the average asked.
TEST(WearLevelling, AStatedSystemAreaRescalesThresholdsFarAboveTheAverage)
{
    struct Row {
        u32 average;
        bool rescaled;
    };
    const Row kRows[] = {{172, false}, {171, true}};
    for (const Row& row : kRows) {
        FtlImage image(kProfile);
        ASSERT_TRUE(image.ok()) << image.error();
        BootResult r = Boot(image, [&](BootContext& ctx) {
            FtlInfo& f = gFtlInfo;
            FtlSetSysProtAddr(f.secPerBlk); // settles the first block that wear levelling counts
            const std::vector<uint16_t> queued = FreeQueueBlocks();
            const u16 worn = queued[queued.size() - 1], mid = queued[queued.size() - 2],
                      young = queued[queued.size() - 3];
            EcTbl[young] = 10;
            EcTbl[mid] = 30;
            EcTbl[worn] = 300;
            f.maxEc = 300;
            f.maxLevelEc = 64;
            f.totalEraseCount = row.average * f.wlBlkCount;
            FtlSetSysProtAddr(f.secPerBlk);
            ctx.Put("minLevel", f.minLevelEc);
            ctx.Put("maxLevel", f.maxLevelEc);
            ctx.Put("maxEc", f.maxEc);
            ctx.Put("worn", EcTbl[worn]);
            ctx.Put("mid", EcTbl[mid]);
            ctx.Put("young", EcTbl[young]);
        });
        ASSERT_TRUE(r.ok()) << "average " << row.average << ": " << r.failure;
        if (!row.rescaled) {
            EXPECT_EQ(r.Value("maxLevel"), 300u);
            EXPECT_EQ(r.Value("maxEc"), 300u);
            EXPECT_EQ(r.Value("worn"), 300u);
            EXPECT_EQ(r.Value("mid"), 30u);
            continue;
        }
        EXPECT_EQ(r.Value("minLevel"), row.average / 2);
        EXPECT_EQ(r.Value("maxLevel"), row.average + 64);
        EXPECT_EQ(r.Value("maxEc"), row.average + 64);
        EXPECT_EQ(r.Value("worn"), row.average + 64);
        EXPECT_EQ(r.Value("mid"), row.average / 2);
        EXPECT_EQ(r.Value("young"), 10u);
    }
}

// A static move made due the way the flash gets there: logical blocks 10 to 13 written whole,
// lb 10 on the least worn block, and the free queue rebuilt with the erase counts of a flash
// near its upper threshold (kMaxLevel): `young` blocks well below it, then one block of count
// `next`, then worn blocks. The probe, two whole pages into lb 13, opens an exchange and so takes
// one free block; the queue raises the request when at most 15 young blocks are left and the
// most worn count has reached the threshold, and the end of the write runs the move.
constexpr u16 kMaxLevel = 74;
constexpr u16 kMinLevel = kMaxLevel - 64;
constexpr u16 kCold = 10; // on the least worn block
constexpr u16 kWorn = 11; // on the most worn block
constexpr u16 kProbe = 13;

struct DueMove {
    const char* name;
    u32 young;  // free blocks of count kMinLevel + 10 at the head of the queue
    u16 next;   // the count of the block after them (worn from kMaxLevel - 4 on)
    u16 coldEc; // the count of lb 10's block (the other written blocks: 30)
    u16 maxEc;  // the most worn count of the flash
    bool moves;
};

std::vector<Step> DueMoveSteps(uint32_t spb, uint32_t spp)
{
    std::vector<Step> steps;
    for (u16 lb = kCold; lb <= kProbe; lb++)
        steps.push_back({lb * spb, spb});
    steps.push_back({kProbe * spb, 2 * spp}); // the probe
    return steps;
}

// Runs the steps before the probe and sets the counts; returns the block a move would go to
// (the head of the worn end of the queue).
u16 ArrangeDueMove(BootContext& ctx, const DueMove& c, const std::vector<Step>& steps)
{
    FtlInfo& f = gFtlInfo;
    FtlDelayWriteCacheEn(0);
    RunSteps(ctx, steps, 0, steps.size() - 1);
    for (u16 lb = kCold; lb <= kProbe; lb++)
        EcTbl[GetRemapBlk(lb, 0)] = 30;
    EcTbl[GetRemapBlk(kCold, 0)] = c.coldEc;
    EcTbl[GetRemapBlk(kWorn, 0)] = c.maxEc;
    f.maxEc = c.maxEc;
    f.minEc = kMinLevel;
    f.minLevelEc = kMinLevel;
    f.maxLevelEc = kMaxLevel;
    const std::vector<uint16_t> queued = FreeQueueBlocks();
    f.freeHead = f.freeTail = 0;
    f.freeCount = f.restCount = 0;
    for (u32 i = 0; i < queued.size(); i++) {
        const u16 b = queued[i];
        EcTbl[b] = i < c.young ? kMinLevel + 10 : i == c.young ? c.next : kMaxLevel - 2;
        QueueIn(b);
    }
    return queued.size() > c.young ? queued[c.young] : 0;
}

u32 FirstPageAge(u16 blk)
{
    std::vector<uint8_t> spare(8 * FTL_SPARE_SLOT, 0xFF);
    FlashReadEnhanced(blk * gFtlInfo.secPerBlk, nullptr, spare.data(), 8, 0xFFFFFFFFu);
    return FtlSpareAge(spare.data());
}

const DueMove kDueMoves[] = {
    {"FifteenYoungBlocksAtTheThreshold", 15, kMaxLevel - 2, kMinLevel, kMaxLevel, true},
    {"SixteenYoungBlocks", 16, kMaxLevel - 2, kMinLevel, kMaxLevel, false},
    {"MostWornOneBelowTheThreshold", 15, kMaxLevel - 2, kMinLevel, kMaxLevel - 1, false},
    {"SixteenthBlockOneBelowTheWornCount", 15, kMaxLevel - 5, kMinLevel, kMaxLevel, false},
    {"SixteenthBlockAtTheWornCount", 15, kMaxLevel - 4, kMinLevel, kMaxLevel, true},
    // The coldest block one above the lower threshold: both thresholds follow it up by one, so
    // the most worn block must be 64 above the coldest.
    {"DifferenceOfSixtyThree", 15, kMaxLevel - 2, kMinLevel + 1, kMaxLevel, false},
    {"DifferenceOfSixtyFour", 15, kMaxLevel - 2, kMinLevel + 1, kMaxLevel + 1, true},
};

void PrintTo(const DueMove& c, std::ostream* os) { *os << c.name; }

class WearThreshold : public ::testing::TestWithParam<DueMove> { };

TEST_P(WearThreshold, AMoveStartsExactlyAtTheThreshold)
{
    const DueMove& c = GetParam();
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    const std::vector<Step> steps = DueMoveSteps(g.spb, g.spp);
    BootResult first = Boot(image, [&](BootContext& ctx) {
        const u16 target = ArrangeDueMove(ctx, c, steps);
        const u16 cold = GetRemapBlk(kCold, 0);
        const u32 coldAge = FirstPageAge(cold);
        const u32 moves = gFtlInfo.totalOverhead;
        RunSteps(ctx, steps, steps.size() - 1);
        const u16 now = GetRemapBlk(kCold, 0);
        ctx.Put("moves", gFtlInfo.totalOverhead - moves);
        ctx.Put("moved", now != cold);
        ctx.Put("intoTheWornEnd", now == target);
        ctx.Put("ageRaise", FirstPageAge(now) - coldAge);
        ctx.Put("request", gFtlInfo.wlRequest);
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("moves"), c.moves ? 1u : 0u);
    EXPECT_EQ(first.Value("moved"), c.moves ? 1u : 0u);
    EXPECT_EQ(first.Value("request"), 0u) << "a request is consumed by the write";
    if (c.moves) {
        EXPECT_EQ(first.Value("intoTheWornEnd"), 1u) << "the cold data goes into a worn block";
        EXPECT_EQ(first.Value("ageRaise"), 1u) << "the moved copy outranks its source";
    }
    // A power loss: the scan finds every sector where the move left it.
    BootResult second = Boot(image,
        [&](BootContext& ctx) { CheckSectors(ctx, AllowedAfter(steps, steps.size(), false)); });
    EXPECT_TRUE(second.ok()) << second.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, WearThreshold, ::testing::ValuesIn(kDueMoves),
    [](const ::testing::TestParamInfo<DueMove>& i) { return std::string(i.param.name); });

// A power cut during the write that runs a static move (the probe's own pages, then the copy of
// the cold block into a worn one), at its first and last eight programs and erases and every
// eighth between: the next start-up finds every sector, whether the move was done, not begun, or
// is carried on from its partial copy, and every block in one role (the start-up's self-check).
// A cut at the copy's last page leaves that page unreadable: the partial copy must not pass for a
// complete block.
TEST(WearMoveCut, ACutAnywhereInAStaticMoveKeepsEverySector)
{
    const DueMove& c = kDueMoves[0];
    FtlImage probe(kProfile);
    ASSERT_TRUE(probe.ok()) << probe.error();
    const Geometry g = GeometryOf(probe);
    ASSERT_NE(g.spb, 0u);
    const std::vector<Step> steps = DueMoveSteps(g.spb, g.spp);
    BootResult whole = Boot(probe, [&](BootContext& ctx) {
        ArrangeDueMove(ctx, c, steps);
        const uint64_t ops = ctx.Programs() + ctx.Erases();
        const u32 moves = gFtlInfo.totalOverhead;
        RunSteps(ctx, steps, steps.size() - 1);
        ctx.Put("ops", ctx.Programs() + ctx.Erases() - ops);
        ctx.Put("moves", gFtlInfo.totalOverhead - moves);
    });
    ASSERT_TRUE(whole.ok()) << whole.failure;
    ASSERT_EQ(whole.Value("moves"), 1u);
    const uint64_t ops = whole.Value("ops");
    ASSERT_GT(ops, g.spb / g.spp) << "the move copies a whole block";
    // The first and last operations of the probe and of the copy, and every 8th between them.
    std::vector<uint64_t> cuts;
    for (uint64_t k = 1; k <= ops; k++)
        if (k <= 8 || k + 8 > ops || k % 8 == 0)
            cuts.push_back(k);
    for (uint64_t k : cuts) {
        FtlImage image(kProfile);
        ASSERT_TRUE(image.ok()) << image.error();
        BootResult first = Boot(image, [&](BootContext& ctx) {
            ArrangeDueMove(ctx, c, steps);
            ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program_or_erase, k);
            RunSteps(ctx, steps, steps.size() - 1);
        });
        ASSERT_EQ(first.exitCode, cx::hw::kPowerLossExitCode) << "cut " << k << ": no cut";
        const uint64_t acked = first.Value("acked");
        BootResult second = Boot(
            image, [&](BootContext& ctx) { CheckSectors(ctx, AllowedAfter(steps, acked, true)); });
        ASSERT_TRUE(second.ok()) << "cut at operation " << k << " of " << ops << ": "
                                 << second.failure;
    }
}

// Which logical block a static move takes: the search starts half-way across the logical space
// from the last write (wrapping at the end) and returns the first mapped block whose physical
// block is at or below the known minimum count; when none is, the one with the lowest count after
// a whole pass, the later one in search order on a tie. Each case writes its logical blocks whole,
// gives their blocks the counts, and makes a move due; the probe, one sector of logical block
// `probe` (held in the write cache, so nothing is mapped), is the last write the search starts
// from.
struct MoveChoice {
    const char* name;
    u16 probe;
    u16 knownMin;
    std::vector<std::pair<u16, u16>> blocks; // logical block, count of its physical block
    u16 moved;
};

void PrintTo(const MoveChoice& c, std::ostream* os) { *os << c.name; }

const MoveChoice kMoveChoices[] = {
    {"TheLowestCountWins", 0, 5, {{40, 15}, {45, 12}, {50, 14}}, 45},
    {"OnATieTheLaterBlockWins", 0, 5, {{40, 12}, {45, 12}, {50, 14}}, 45},
    {"ABlockAtTheKnownMinimumEndsTheSearch", 0, 13, {{40, 13}, {45, 9}, {50, 10}}, 40},
    {"TheSearchStartsHalfWayFromTheLastWrite", 0, 12, {{10, 12}, {40, 12}, {55, 12}}, 40},
    {"ALaterLastWriteStartsLater", 20, 12, {{10, 12}, {40, 12}, {55, 12}}, 55},
    {"TheSearchWrapsAtTheEnd", 40, 12, {{5, 12}, {10, 12}, {55, 12}}, 10},
    {"BlocksBeforeTheStartComeLast", 0, 5, {{10, 12}, {40, 14}, {55, 13}}, 10},
};

class WearMoveChoice : public ::testing::TestWithParam<MoveChoice> { };

TEST_P(WearMoveChoice, TheMoveTakesTheColdestBlockInSearchOrder)
{
    const MoveChoice& c = GetParam();
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<Step> steps;
    for (const auto& [lb, ec] : c.blocks)
        steps.push_back({lb * g.spb, g.spb});
    steps.push_back({c.probe * g.spb + 3, 1});
    BootResult r = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, steps.size() - 1);
        std::vector<u16> before;
        for (const auto& [lb, ec] : c.blocks) {
            before.push_back(GetRemapBlk(lb, 0));
            EcTbl[before.back()] = ec;
        }
        f.minEc = c.knownMin;
        f.minLevelEc = f.maxLevelEc = f.maxEc = 100;
        f.wlRequest = 1;
        RunSteps(ctx, steps, steps.size() - 1);
        uint64_t moved = 0, count = 0;
        for (size_t i = 0; i < c.blocks.size(); i++) {
            if (GetRemapBlk(c.blocks[i].first, 0) != before[i]) {
                moved = c.blocks[i].first;
                count++;
            }
        }
        ctx.Put("moved", moved);
        ctx.Put("count", count);
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("count"), 1u) << "one block moved";
    EXPECT_EQ(r.Value("moved"), c.moved);
}

INSTANTIATE_TEST_SUITE_P(Cases, WearMoveChoice, ::testing::ValuesIn(kMoveChoices),
    [](const ::testing::TestParamInfo<MoveChoice>& i) { return std::string(i.param.name); });

// The system area's logical blocks hold the images on the lowest, protected blocks, and a move
// must never take them, however cold: the search runs over the logical blocks from the first one
// after the area. Here the two image blocks are the coldest of the flash.
TEST(WearMoveChoiceArea, TheMoveNeverTakesASystemAreaBlock)
{
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    constexpr u16 kUser = 40;
    BootOptions stated;
    stated.systemArea = 2 * g.spb;
    const std::vector<Step> steps{{kUser * g.spb, g.spb}, {30 * g.spb + 3, 1}};
    BootResult r = Boot(image, stated, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        FtlDelayWriteCacheEn(0);
        if (FtlWriteImage(0, 2 * g.spb, Pattern(0, 2 * g.spb, 7).data()) != 0)
            ctx.Fail("the image write");
        RunSteps(ctx, steps, 0, 1);
        const u16 area0 = GetRemapBlk(0, 0), area1 = GetRemapBlk(1, 0);
        const u16 user = GetRemapBlk(kUser, 0);
        EcTbl[area0] = EcTbl[area1] = 0;
        EcTbl[user] = 12;
        f.minEc = 5;
        f.minLevelEc = f.maxLevelEc = f.maxEc = 100;
        f.wlRequest = 1;
        RunSteps(ctx, steps, 1);
        ctx.Put("firstUser", f.firstUserLogicBlk);
        ctx.Put("areaKept", GetRemapBlk(0, 0) == area0 && GetRemapBlk(1, 0) == area1);
        ctx.Put("userMoved", GetRemapBlk(kUser, 0) != user);
        std::vector<uint8_t> buf(2 * g.spb * 512);
        FtlRead(0, 0, 2 * g.spb, buf.data());
        if (FirstDifference(buf, Pattern(0, 2 * g.spb, 7)) != -1)
            ctx.Fail("the images changed");
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("firstUser"), 2u);
    EXPECT_EQ(r.Value("areaKept"), 1u);
    EXPECT_EQ(r.Value("userMoved"), 1u);
}

// After a power loss the full scan reads each block's count from its first page (an erased page
// counts 0) and derives the thresholds: the lower one at the least worn count, the upper one 64
// above it, or at the most worn count when that lies further up; the lower one then stays at the
// minimum while the average count is below the upper threshold less 64. The first boot gives every
// free block the count `count` and writes four logical blocks whole (each erase records that
// count plus one); the flash keeps erased blocks.
struct ScanCounts {
    const char* name;
    u16 count;
    u16 minLevel, maxLevel; // expected
};

void PrintTo(const ScanCounts& c, std::ostream* os) { *os << c.name; }

const ScanCounts kScanCounts[] = {
    {"UpperThresholdSixtyFourAboveTheLeastWorn", 20, 0, 64},
    {"UpperThresholdAtTheMostWorn", 100, 0, 101},
};

class WearScanCounts : public ::testing::TestWithParam<ScanCounts> { };

TEST_P(WearScanCounts, TheScanRebuildsTheThresholdsFromTheCounts)
{
    const ScanCounts& c = GetParam();
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<Step> steps;
    for (u16 lb = 10; lb < 14; lb++)
        steps.push_back({lb * g.spb, g.spb});
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        for (uint16_t b : FreeQueueBlocks())
            EcTbl[b] = c.count;
        RunSteps(ctx, steps);
        // The power goes.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootResult second = Boot(image, [&](BootContext& ctx) {
        ctx.Put("minLevel", gFtlInfo.minLevelEc);
        ctx.Put("maxLevel", gFtlInfo.maxLevelEc);
        ctx.Put("maxEc", gFtlInfo.maxEc);
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
    });
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.Value("maxEc"), c.count + 1u);
    EXPECT_EQ(second.Value("minLevel"), c.minLevel);
    EXPECT_EQ(second.Value("maxLevel"), c.maxLevel);
}

INSTANTIATE_TEST_SUITE_P(Cases, WearScanCounts, ::testing::ValuesIn(kScanCounts),
    [](const ::testing::TestParamInfo<ScanCounts>& i) { return std::string(i.param.name); });

// A static move of a logical block with an open exchange: one written in order is completed in
// place and then copied on into a new block; one in page-remap mode is merged, and the merge is
// the move. Either way the logical block ends in one block that no exchange names, with every
// sector, also after a power loss.
struct OpenMove {
    const char* name;
    bool pageRemap; // the exchange's two pages rewritten once more
};

void PrintTo(const OpenMove& c, std::ostream* os) { *os << c.name; }

class WearMoveOpen : public ::testing::TestWithParam<OpenMove> { };

TEST_P(WearMoveOpen, TheMovedBlockKeepsTheExchangesPages)
{
    const OpenMove& c = GetParam();
    constexpr u16 kLb = 40;
    auto&& [image, g] = ScriptImage(kProfile);
    ASSERT_TRUE(Ready(image, g));
    std::vector<Step> steps{{kLb * g.spb, g.spb}, {kLb * g.spb, 2 * g.spp}};
    if (c.pageRemap)
        steps.push_back({kLb * g.spb, 2 * g.spp});
    steps.push_back({3, 1}); // the probe: one sector of logical block 0, held in the cache
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, steps.size() - 1);
        const ExchBlkInfo* open = nullptr;
        for (const ExchBlkInfo& e : f.exchBlk)
            if (e.inUse == 1 && e.logicBlk == kLb)
                open = &e;
        if (open == nullptr || open->pageRemap != (c.pageRemap ? 1 : 0)) {
            ctx.Fail("the exchange is not open as the case needs");
            return;
        }
        const u16 before = GetRemapBlk(kLb, 0);
        EcTbl[before] = 0;
        f.minEc = 0;
        f.minLevelEc = 0;
        f.maxLevelEc = f.maxEc;
        f.wlRequest = 1;
        const u32 moves = f.totalOverhead;
        RunSteps(ctx, steps, steps.size() - 1);
        ctx.Put("moves", f.totalOverhead - moves);
        ctx.Put("moved", GetRemapBlk(kLb, 0) != before);
        ctx.Put("stillOpen", open->inUse == 1 && open->logicBlk == kLb);
        CheckSectors(ctx, AllowedAfter(steps, steps.size(), false));
        // The power goes.
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("moves"), 1u);
    EXPECT_EQ(first.Value("moved"), 1u);
    EXPECT_EQ(first.Value("stillOpen"), 0u);
    BootResult second = Boot(image,
        [&](BootContext& ctx) { CheckSectors(ctx, AllowedAfter(steps, steps.size(), false)); });
    EXPECT_TRUE(second.ok()) << second.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, WearMoveOpen,
    ::testing::Values(OpenMove{"InOrder", false}, OpenMove{"PageRemapped", true}),
    [](const ::testing::TestParamInfo<OpenMove>& i) { return std::string(i.param.name); });

// How hot a logical block's data is decides where in the free queue its new exchange block comes
// from: with an average age of 8 (a quarter of it: 2), an exchange of age above 10 is hot and takes
// the least worn block (the head), one below 6 is cold and takes the block half-way into the young
// region, the ages between take the block a quarter into it. The logical block is rewritten whole
// until its next exchange has the age asked for (a fresh block has age 1, each copy one more).
struct Heat {
    u32 age;
    u32 eighths; // the queue position taken, in eighths of the young region
};

TEST(WearHeat, AnExchangeTakesItsBlockByHowHotTheDataIs)
{
    const Heat kRows[] = {{11, 0}, {10, 2}, {6, 2}, {5, 4}};
    constexpr u16 kLb = 10;
    for (const Heat& h : kRows) {
        FtlImage image(kProfile);
        ASSERT_TRUE(image.ok()) << image.error();
        BootResult r = Boot(image, [&](BootContext& ctx) {
            FtlInfo& f = gFtlInfo;
            FtlDelayWriteCacheEn(0);
            const u32 base = kLb * f.secPerBlk;
            for (u32 i = 0; i + 2 < h.age; i++)
                FtlWrite(0, base, f.secPerBlk, Pattern(base, f.secPerBlk, i + 1).data());
            // The opening of the next exchange makes the average 8.
            f.LbaTotleCount = 8 * f.wlBlkCount - 1;
            const std::vector<uint16_t> queued = FreeQueueBlocks();
            ctx.Put("young", f.freeCount - f.restCount);
            FtlWrite(0, base, 2 * f.secPerPage, Pattern(base, 2 * f.secPerPage, 99).data());
            const u16 nb = GetRemapBlk(kLb, 0);
            uint64_t pos = ~0ull;
            for (u32 k = 0; k < queued.size(); k++)
                if (queued[k] == nb)
                    pos = k;
            ctx.Put("pos", pos);
            for (const ExchBlkInfo& e : f.exchBlk)
                if (e.inUse == 1 && e.logicBlk == kLb)
                    ctx.Put("age", e.age);
        });
        ASSERT_TRUE(r.ok()) << "age " << h.age << ": " << r.failure;
        EXPECT_EQ(r.Value("age"), h.age);
        EXPECT_EQ(r.Value("pos"), r.Value("young") * h.eighths / 8) << "age " << h.age;
    }
}

} // namespace
} // namespace ftltest
