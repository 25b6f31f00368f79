// A worn-out pool: every free block fails its erase, so each write burns the blocks it takes
// until the pool cannot give a replacement and a merge. From then on every write fails and
// programs nothing, everything acknowledged reads back, and the next start-up (after a clean close
// or a power loss) finds the FTL read-only again from the pool alone.
#include <gtest/gtest.h>

#include "ftl/ftl.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_self_check.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "ftl_script.h"
#include "kernel_control.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};

// What each sector may hold after the steps ran with these results: an acknowledged step's data,
// or for a refused one old or new.
Allowed AllowedAfterResults(const std::vector<Step>& steps, const std::vector<s32>& results)
{
    Allowed allowed;
    for (size_t i = 0; i < results.size(); i++)
        for (uint32_t s = 0; s < steps[i].n; s++) {
            auto& a = allowed[steps[i].lba + s];
            if (a.empty())
                a.push_back(0);
            if (results[i] == 0)
                a.assign(1, (uint32_t)i + 1);
            else
                a.push_back((uint32_t)i + 1);
        }
    return allowed;
}

struct WearOutCase {
    const char* name;
    bool cleanClose;
    u32 failingPerStep;  // free blocks that start failing their erases before each step
    const char* entered; // the start of the message the state is entered with (null: either)
};

class FtlWornOutPool : public ::testing::TestWithParam<WearOutCase> { };

TEST_P(FtlWornOutPool, RefusesEveryWriteKeepsEveryAcknowledgedSectorAndStaysReadOnly)
{
    auto&& [image, g] = ScriptImage(kSlc);
    ASSERT_TRUE(Ready(image, g));
    // Ten blocks written while the pool is sound, then rewrites of them and new logical blocks,
    // partial pages among them, while the pool wears out.
    std::vector<Step> steps;
    const uint32_t blocks = g.capacity / g.spb;
    for (uint32_t lb = 1; lb <= 10; lb++)
        steps.push_back({lb * g.spb, 2 * g.spp});
    for (uint32_t i = 0; i < 4 * blocks; i++) {
        const uint32_t lb = 1 + (i * 7) % (blocks - 1);
        steps.push_back({lb * g.spb + (i % 4 == 0 ? 1 : 0), i % 4 == 0 ? 3 : g.spb});
    }
    std::vector<s32> results;
    BootResult a = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        const u32 perFtlBlock = gFtlInfo.secPerBlk / gFlashInfo.secPerPhyBlock;
        bool refusedAll = true;
        u64 programsAtReadOnly = 0;
        for (size_t i = 0; i < steps.size(); i++) {
            if (i == 10 && GetParam().failingPerStep == 0) {
                // Wear: every block's erases fail from a few erases on.
                ctx.system().faults().set_erase_endurance(gFtlInfo.maxEc + 2);
            }
            // From step 10 on, free blocks fail their erases before each step, spread over the
            // queue.
            const std::vector<u16> queued = FreeQueueBlocks();
            for (size_t j = 0; i >= 10 && j < GetParam().failingPerStep && !queued.empty(); j++)
                for (u32 k = 0; k < perFtlBlock; k++)
                    ctx.system().faults().fail_erase(
                        0, queued[(j * 5) % queued.size()] * perFtlBlock + k);
            const bool readOnlyBefore = FtlReadOnly() == 1;
            const u64 before = ctx.Programs() + ctx.Erases();
            const s32 r = FtlWrite(
                0, steps[i].lba, steps[i].n, Pattern(steps[i].lba, steps[i].n, (u32)i + 1).data());
            results.push_back(r);
            ctx.Put("r" + std::to_string(i), (u64)(s64)r);
            if (readOnlyBefore) {
                refusedAll = refusedAll && r == -1;
                programsAtReadOnly += ctx.Programs() + ctx.Erases() - before;
            }
        }
        ctx.Put("readOnly", FtlReadOnly());
        ctx.Put("entered",
            GetParam().entered == nullptr
                || cx::kernel::log_contains(std::string("FTL read-only: ") + GetParam().entered));
        ctx.Put("refusedAll", refusedAll);
        ctx.Put("programsAtReadOnly", programsAtReadOnly);
        CheckSectors(ctx, AllowedAfterResults(steps, results));
        if (GetParam().cleanClose)
            FtlClose();
    });
    ASSERT_TRUE(a.ok()) << a.failure;
    EXPECT_EQ(a.Value("readOnly"), 1u);
    EXPECT_EQ(a.Value("entered"), 1u);
    EXPECT_EQ(a.Value("refusedAll"), 1u);
    EXPECT_EQ(a.Value("programsAtReadOnly"), 0u);
    results.clear();
    for (size_t i = 0; i < steps.size(); i++)
        results.push_back((s32)(s64)a.Value("r" + std::to_string(i)));
    for (size_t i = 0; i < 10; i++)
        EXPECT_EQ(results[i], 0) << "step " << i << " ran on a sound pool";

    BootResult b = Boot(image, [&](BootContext& ctx) {
        ctx.Put("readOnly", FtlReadOnly());
        CheckSectors(ctx, AllowedAfterResults(steps, results));
        const u64 before = ctx.Programs() + ctx.Erases();
        ctx.Put(
            "write", (u64)(s64)FtlWrite(0, 2 * g.spb, g.spp, Pattern(2 * g.spb, g.spp, 99).data()));
        ctx.Put("image", (u64)(s64)FtlWriteImage(0, g.spp, Pattern(0, g.spp, 99).data()));
        ctx.Put("programs", ctx.Programs() + ctx.Erases() - before);
        CheckSectors(ctx, AllowedAfterResults(steps, results));
    });
    ASSERT_EQ(b.initResult, 0);
    ASSERT_TRUE(b.ok()) << b.failure;
    EXPECT_EQ(b.Value("readOnly"), 1u);
    EXPECT_EQ(b.Value("write"), (u64)(s64)-1);
    EXPECT_EQ(b.Value("image"), (u64)(s64)-1);
    EXPECT_EQ(b.Value("programs"), 0u);
}

// Worn blocks fail as they reach their endurance, most of them replaced, until the reserve is
// reached or a failure finds nothing to replace it. Three failing blocks per step soon meet a
// failure with no block left.
const WearOutCase kWearOutCases[] = {
    {"WornBlocksThenCleanClose", true, 0, nullptr},
    {"WornBlocksThenPowerLoss", false, 0, nullptr},
    {"UnrepairedFailureThenCleanClose", true, 3, nullptr},
    {"UnrepairedFailureThenPowerLoss", false, 3, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, FtlWornOutPool, ::testing::ValuesIn(kWearOutCases),
    [](const ::testing::TestParamInfo<WearOutCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace ftltest
