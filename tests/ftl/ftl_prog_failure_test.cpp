// Program failures under sequential writes: every page whose program fails is replaced with its
// block, and every sector written reads back, in the same boot and after a clean restart. With
// cache programming a page's failure is reported only with a later page, and the replacement
// must still program the page that failed. The writes go from one buffer the caller refills after
// each call, as the front end's pool does, so that a replacement programming a page again from a
// buffer the caller has taken back would show up too.
#include <gtest/gtest.h>

#include <cstring>

#include "ftl/ftl.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "kernel_control.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

void CheckAll(BootContext& ctx, uint32_t total, const char* when)
{
    for (uint32_t lba = 0; lba < total; lba += 64) {
        std::vector<uint8_t> buf(64 * 512);
        if (FtlRead(0, lba, 64, buf.data()) != 0)
            ctx.Fail(std::string(when) + ": FtlRead " + std::to_string(lba));
        const int64_t d = FirstDifference(buf, Pattern(lba, 64, 1));
        if (d >= 0) {
            ctx.Fail(std::string(when) + ": sector " + std::to_string(lba + d));
            return;
        }
    }
}

struct FailureCase {
    const char* chip;
    double programFailureRate;
};

class FtlProgramFailure : public ::testing::TestWithParam<FailureCase> { };

TEST_P(FtlProgramFailure, SequentialWritesKeepEveryPage)
{
    FtlImage image({GetParam().chip, 4});
    ASSERT_TRUE(image.ok()) << image.error();
    const double rate = GetParam().programFailureRate;
    BootResult b = Boot(image, [&](BootContext& ctx) {
        const uint32_t total = 8 * gFtlInfo.secPerBlk;
        const uint32_t n = 256; // 128 KiB
        ctx.Put("total", total);
        ctx.system().faults().set_failure_rates(rate, 0);
        std::vector<uint8_t> buf(n * 512);
        for (uint32_t lba = 0; lba < total; lba += n) {
            const std::vector<uint8_t> data = Pattern(lba, n, 1);
            std::memcpy(buf.data(), data.data(), buf.size());
            if (FtlWrite(0, lba, n, buf.data()) != 0)
                ctx.Fail("FtlWrite " + std::to_string(lba));
            std::memset(buf.data(), 0xA5, buf.size()); // the caller takes its buffer back
        }
        FlashWaitBusy(0, nullptr);
        ctx.system().faults().set_failure_rates(0, 0);
        ctx.Put("failures", cx::kernel::log_count("FlashProgError"));
        CheckAll(ctx, total, "same boot");
        FtlClose();
    });
    ASSERT_TRUE(b.ok()) << b.failure;
    EXPECT_GT(b.Value("failures"), 0u) << "the rate must make programs fail";
    const uint32_t total = uint32_t(b.Value("total"));
    BootResult c = Boot(image, [&](BootContext& ctx) { CheckAll(ctx, total, "next boot"); });
    ASSERT_TRUE(c.ok()) << c.failure;
}

// Two-plane SLC and MLC, both with cache programming from the loader's record.
INSTANTIATE_TEST_SUITE_P(Chips, FtlProgramFailure,
    ::testing::Values(FailureCase{"samsung-k9f2g08-da-small", 0.006},
        FailureCase{"samsung-k9gbg08-d7-small", 0.003}),
    [](const auto& info) {
        return ProfileName({info.param.chip, 4});
    });

} // namespace
} // namespace ftltest
