// Write, read back, close, restart: over every round-trip chip profile, a clean restart loads
// the saved tables without a full scan, and a restart after writes without a close scans and
// finds the same data.
#include <gtest/gtest.h>

#include <cstring>

#include "ftl/ftl.h"
#include "ftl/ftl_scan.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "kernel_control.h"

namespace ftltest {
namespace {

// Newest generation per written sector, as the parent expects the device to hold it.
using Model = std::map<uint32_t, uint32_t>;

struct Write {
    uint32_t lba, n;
};

void Apply(Model& m, const std::vector<Write>& ws, uint32_t gen)
{
    for (const Write& w : ws)
        for (uint32_t s = 0; s < w.n; s++)
            m[w.lba + s] = gen;
}

void DoWrites(BootContext& ctx, const std::vector<Write>& ws, uint32_t gen)
{
    for (const Write& w : ws)
        if (FtlWrite(0, w.lba, w.n, Pattern(w.lba, w.n, gen).data()) != 0)
            ctx.Fail("FtlWrite " + std::to_string(w.lba) + "+" + std::to_string(w.n));
}

// Reads every modelled sector back, in runs of up to 64 sectors.
void Verify(BootContext& ctx, const Model& m)
{
    for (auto it = m.begin(); it != m.end();) {
        uint32_t lba = it->first, n = 0;
        auto run = it;
        while (run != m.end() && run->first == lba + n && n < 64) {
            ++run;
            ++n;
        }
        std::vector<uint8_t> buf(n * 512);
        if (FtlRead(0, lba, n, buf.data()) != 0)
            ctx.Fail("FtlRead " + std::to_string(lba));
        for (uint32_t s = 0; s < n; s++, ++it) {
            if (std::memcmp(&buf[s * 512], Pattern(lba + s, 1, it->second).data(), 512) != 0) {
                ctx.Fail("sector " + std::to_string(lba + s) + " does not hold generation "
                    + std::to_string(it->second));
                return;
            }
        }
    }
}

class FtlRoundTrip : public ::testing::TestWithParam<Profile> { };

TEST_P(FtlRoundTrip, SurvivesCloseAndPowerLoss)
{
    FtlImage image(GetParam());
    ASSERT_TRUE(image.ok()) << image.error();
    Model model;
    uint32_t spb = 0, spp = 0;
    // Boot 1: learn the geometry.
    BootResult geo = Boot(image, [](BootContext& ctx) {
        ctx.Put("spb", gFtlInfo.secPerBlk);
        ctx.Put("spp", gFtlInfo.secPerPage);
        ctx.Put("cap", FtlGetCapacity(255));
        FtlClose();
    });
    ASSERT_TRUE(geo.ok()) << geo.failure;
    ASSERT_EQ(geo.initResult, 0);
    spb = (uint32_t)geo.Value("spb");
    spp = (uint32_t)geo.Value("spp");
    const uint32_t cap = (uint32_t)geo.Value("cap");
    ASSERT_GT(cap, 4 * spb);

    // Sequential blocks, partial and unaligned pieces, rewrites and the last sector.
    const std::vector<Write> first = {
        {0, 2 * spb},
        {3 * spb + 5, 3},
        {spb / 2, spp},
        {spb + 1, spp * 3},
        {cap - 1, 1},
        {cap - 2 * spp, spp},
        {2 * spb, 16},
        {2 * spb + spp, 17},
        {5 * spb + 3, 1},
    };
    Apply(model, first, 1);
    BootResult b1 = Boot(image, [&](BootContext& ctx) {
        DoWrites(ctx, first, 1);
        Verify(ctx, model);
        FtlClose();
    });
    ASSERT_TRUE(b1.ok()) << b1.failure;

    // A clean restart loads the snapshot: no scan, far fewer page reads than one per block.
    const std::vector<Write> second = {{spb, spb}, {4 * spb, 2 * spp}, {2 * spp, spp}};
    Model after = model;
    Apply(after, second, 2);
    BootResult b2 = Boot(image, [&](BootContext& ctx) {
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        ctx.Put("blocks", gFtlInfo.totalPhyBlk);
        Verify(ctx, model);
        DoWrites(ctx, second, 2);
        Verify(ctx, after);
        // No close: the power goes with whole pages written, nothing held back.
    });
    ASSERT_TRUE(b2.ok()) << b2.failure;
    EXPECT_EQ(b2.initResult, 0);
    EXPECT_EQ(b2.Value("scanned"), 0u);

    // The restart after the power loss scans and finds the same data.
    BootResult b3 = Boot(image, [&](BootContext& ctx) {
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        Verify(ctx, after);
        FtlClose();
    });
    ASSERT_TRUE(b3.ok()) << b3.failure;
    EXPECT_EQ(b3.initResult, 0);
    EXPECT_EQ(b3.Value("scanned"), 1u);
    // The scan reads the first page of every pool block; the clean load a few pages.
    EXPECT_LT(b2.Value("init_page_reads") + b2.Value("blocks") / 2, b3.Value("init_page_reads"))
        << "clean load " << b2.Value("init_page_reads") << ", scan " << b3.Value("init_page_reads");

    BootResult b4 = Boot(image, [&](BootContext& ctx) {
        ctx.Put("scanned", cx::kernel::log_contains("GetRemapTbl"));
        Verify(ctx, after);
    });
    ASSERT_TRUE(b4.ok()) << b4.failure;
    EXPECT_EQ(b4.Value("scanned"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, FtlRoundTrip, ::testing::ValuesIn(RoundTripProfiles()),
    [](const auto& info) { return ProfileName(info.param); });

} // namespace
} // namespace ftltest
