// The free-block queue: sorted insertion by erase count, the blocks it ignores, and where each
// allocation mode takes its block (young region, rest region of worn blocks).
#include <gtest/gtest.h>

#include "ftl/ftl_queue.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};
constexpr u16 kFirst = 30; // block of queue position 0 in the fixtures below (all in the table)

// Empties the queue (its head at an index near the wrap of the array) and queues blocks
// kFirst + i with the given erase counts.
void FillQueue(const std::vector<u16>& ecs)
{
    FtlInfo& f = gFtlInfo;
    f.freeHead = f.freeTail = FTL_FREE_QUEUE - 3;
    f.freeCount = f.restCount = 0;
    for (size_t i = 0; i < ecs.size(); i++) {
        EcTbl[kFirst + i] = ecs[i];
        QueueIn((u16)(kFirst + i));
    }
}

std::string Join(const std::vector<u16>& v)
{
    std::string s;
    for (u16 x : v)
        s += std::to_string(x) + " ";
    return s;
}

TEST(FtlQueue, KeepsEraseCountOrderAndIgnoresBlockZeroDuplicatesAndAFullQueue)
{
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        FtlInfo& f = gFtlInfo;
        // Counts 9, 3, 5, 5 arrive in that order; then another 5 goes behind both 5s.
        FillQueue({9, 3, 5, 5, 5});
        const std::vector<u16> want = {kFirst + 1, kFirst + 2, kFirst + 3, kFirst + 4, kFirst + 0};
        if (FreeQueueBlocks() != want)
            ctx.Fail("order " + Join(FreeQueueBlocks()));
        QueueIn(0);
        QueueIn(kFirst + 2);
        if (FreeQueueBlocks() != want)
            ctx.Fail("block 0 or a queued block changed the queue: " + Join(FreeQueueBlocks()));
        const u16 head = f.freeHead, tail = f.freeTail;
        f.freeCount = FTL_FREE_QUEUE;
        QueueIn(kFirst + 60);
        ctx.Put("fullUnchanged",
            f.freeCount == FTL_FREE_QUEUE && f.freeHead == head && f.freeTail == tail);
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("fullUnchanged"), 1u);
}

struct AllocCase {
    const char* name;
    u32 young, rest;
    u32 allocMode;
    u8 ftlReady;
    u16 wlEnable;
    u32 position; // queue position of the block taken
};

class FtlQueueAlloc : public ::testing::TestWithParam<AllocCase> { };

TEST_P(FtlQueueAlloc, TakesTheBlockAtItsPosition)
{
    const AllocCase& c = GetParam();
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult r = Boot(image, [&](BootContext& ctx) {
        ctx.SkipEndCheck(); // the tables are set up by hand
        FtlInfo& f = gFtlInfo;
        f.maxLevelEc = 64; // worn from 60
        std::vector<u16> ecs;
        for (u32 i = 0; i < c.young; i++)
            ecs.push_back((u16)i);
        for (u32 i = 0; i < c.rest; i++)
            ecs.push_back((u16)(60 + i));
        FillQueue(ecs);
        ctx.Put("restCounted", f.restCount);
        f.ftlReady = c.ftlReady;
        f.wlEnable = c.wlEnable;
        f.allocMode = c.allocMode;
        f.maxEc = 70;
        f.wlRequest = 0;
        const u16 b = QueueOut();
        ctx.Put("position", (u32)(b - kFirst));
        ctx.Put("count", f.freeCount);
        ctx.Put("rest", f.restCount);
        ctx.Put("mode", f.allocMode);
        ctx.Put("wlRequest", f.wlRequest);
        f.ftlReady = 1;
        f.wlEnable = 1;
    });
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.Value("restCounted"), c.rest);
    EXPECT_EQ(r.Value("position"), c.position);
    EXPECT_EQ(r.Value("count"), c.young + c.rest - 1);
    EXPECT_EQ(r.Value("rest"), c.position >= c.young ? c.rest - 1 : c.rest);
    EXPECT_EQ(r.Value("mode"), c.wlEnable == 1 ? 1u : c.allocMode);
    // Few young blocks in service with maxEc past the threshold: a wear-levelling check is due.
    EXPECT_EQ(
        r.Value("wlRequest"), (c.young <= 15 && c.ftlReady == 1 && c.wlEnable == 1) ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlQueueAlloc,
    ::testing::Values(AllocCase{"normal_quarter_in", 40, 0, 1, 1, 1, 10},
        AllocCase{"cold_half_in", 40, 0, 2, 1, 1, 20}, AllocCase{"hot_at_head", 40, 0, 0, 1, 1, 0},
        AllocCase{"many_young_cold_stays_young", 40, 4, 2, 1, 1, 20},
        AllocCase{"few_young_cold_takes_first_worn", 10, 4, 2, 1, 1, 10},
        AllocCase{"few_young_normal_stays_young", 10, 4, 1, 1, 1, 2},
        AllocCase{"start_up_cold_stays_young", 10, 4, 2, 0, 1, 5},
        AllocCase{"wear_move_takes_first_worn", 40, 4, 1, 1, 0, 40}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ftltest
