// The close of an exchange written in order copies the rest of its source behind the written
// pages. When one copied page fails and no block can replace the exchange block, nothing
// acknowledged may be lost: the pages written into the exchange keep reading from it, the others
// from the source, in that boot, after a later write to the block and after a clean restart or a
// power cut (whose full scan must not take the half-copied block for complete).
#include <gtest/gtest.h>

#include "ftl/ftl.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_map.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};
constexpr uint16_t kLb = 7;
constexpr uint32_t kWrittenPages = 4; // written in order before the close (a long write)
constexpr uint32_t kRewrittenPage = 2;

struct CloseFailCase {
    const char* name;
    uint32_t failPage; // the copied page whose program fails; 1000: the last page
    bool rewriteFirst; // a page of the block is rewritten before the restart, else after it
    bool cleanClose;   // false: the power goes after the first boot
};

const CloseFailCase kCases[] = {
    {"FirstCopiedPageThenCut", kWrittenPages, false, false},
    {"PageOfALaterRunThenCut", 11, false, false},
    {"LastPageThenCut", 1000, false, false},
    {"PageOfALaterRunRewrittenThenCut", 11, true, false},
    {"LastPageRewrittenThenCut", 1000, true, false},
    {"PageOfALaterRunRewrittenThenCleanClose", 11, true, true},
    {"LastPageThenCleanClose", 1000, false, true},
};

void PrintTo(const CloseFailCase& c, std::ostream* os) { *os << c.name; }

// The block as written: generation 1 everywhere, 2 on the pages written before the close, 3 on
// the page rewritten after it (once `rewritten`).
std::vector<uint8_t> Expected(bool rewritten)
{
    const uint32_t S = gFtlInfo.secPerPage, spb = gFtlInfo.secPerBlk, base = kLb * spb;
    std::vector<uint8_t> want = Pattern(base, spb, 1);
    const std::vector<uint8_t> two = Pattern(base, kWrittenPages * S, 2);
    std::copy(two.begin(), two.end(), want.begin());
    if (rewritten) {
        const uint32_t at = base + kRewrittenPage * S;
        const std::vector<uint8_t> three = Pattern(at, S, 3);
        std::copy(three.begin(), three.end(), want.begin() + kRewrittenPage * S * 512);
    }
    return want;
}

void CheckBlock(BootContext& ctx, bool rewritten, const std::string& when)
{
    const uint32_t spb = gFtlInfo.secPerBlk;
    std::vector<uint8_t> buf(spb * 512);
    if (FtlRead(0, kLb * spb, spb, buf.data()) != 0)
        return ctx.Fail(when + ": the read failed");
    const int64_t bad = FirstDifference(buf, Expected(rewritten));
    if (bad != -1)
        ctx.Fail(when + ": sector " + std::to_string(bad) + " of the block reads wrong");
}

// One page of the block written again, and the whole block read back.
void Rewrite(BootContext& ctx)
{
    const uint32_t S = gFtlInfo.secPerPage, at = kLb * gFtlInfo.secPerBlk + kRewrittenPage * S;
    if (FtlWrite(0, at, S, Pattern(at, S, 3).data()) != 0)
        ctx.Fail("the rewrite failed");
    CheckBlock(ctx, true, "after the rewrite");
}

class ExchangeCloseFails : public ::testing::TestWithParam<CloseFailCase> { };

TEST_P(ExchangeCloseFails, KeepsEveryAcknowledgedPage)
{
    const CloseFailCase& c = GetParam();
    FtlImage image(kSlc);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlInfo& f = gFtlInfo;
        const uint32_t S = f.secPerPage, spb = f.secPerBlk, base = kLb * spb, P = spb / S;
        FtlDelayWriteCacheEn(0);
        FtlWrite(0, base, spb, Pattern(base, spb, 1).data());
        FtlWrite(0, base, kWrittenPages * S, Pattern(base, kWrittenPages * S, 2).data());
        const uint32_t exch = GetRemap(base, 0) / spb;
        const uint32_t failPage = c.failPage == 1000 ? P - 1 : c.failPage;
        const ChipPage page = ChipPageOf(exch * spb + failPage * S);
        const std::string err = ctx.system().faults().fail_program(page.cs, page.block, page.page);
        if (!err.empty())
            return ctx.Fail(err);
        // No block to replace the exchange block with while it closes.
        std::vector<uint16_t> taken;
        for (uint16_t b = QueueOut(); b != 0; b = QueueOut())
            taken.push_back(b);
        ExchBlkMatchClose(base);
        for (uint16_t b : taken)
            QueueIn(b);
        ctx.Put("stillOpen", GetRemap(base, 0) / spb == exch);
        CheckBlock(ctx, false, "after the close");
        if (c.rewriteFirst)
            Rewrite(ctx);
        if (c.cleanClose)
            FtlClose();
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    EXPECT_EQ(first.Value("stillOpen"), 1u) << "the copy did not fail";
    BootResult second = Boot(image, [&](BootContext& ctx) {
        CheckBlock(ctx, c.rewriteFirst, "after the restart");
        if (!c.rewriteFirst)
            Rewrite(ctx);
    });
    EXPECT_TRUE(second.ok()) << second.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExchangeCloseFails, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<CloseFailCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace ftltest
