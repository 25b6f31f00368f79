// A page that cannot be read (more bit errors than the ECC corrects) moved by a block copy: the
// copy must not turn it into a clean page holding the damaged data. Each case damages one page of
// a written block, then makes the FTL copy that block (an exchange close, a page-remap merge);
// the damaged page then reads either its data or an error, never wrong data without one, and
// every other page reads exactly, at once and after a power loss (the damage
// itself is gone then: only what the copy wrote remains). One case fails the copy's program of
// the damaged page, so that the block replacement programs it again.
#include <gtest/gtest.h>

#include <cstring>

#include "ftl/ftl.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_read.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

constexpr uint32_t kBlock = 4;    // logical block written and copied
constexpr uint32_t kBadPage = 10; // its damaged page, copied from the source in every case

struct CopyCase {
    const char* name;
    Profile profile;
    uint32_t rewriteFirstPage;   // a long write of 4 pages from here opens the exchange
    bool failCopiedPage = false; // the program of the damaged page's copy fails
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

const CopyCase kCases[] = {
    {"ExchangeCloseSlc", {"samsung-k9f1g08-f1-small", 4}, 0},
    {"PageRemapMergeSlc", {"samsung-k9f1g08-f1-small", 4}, 2},
    {"ExchangeCloseMlc", {"hynix-h27ubg8t2b-de-small", 4}, 0},
    {"PageRemapMergeMlc", {"hynix-h27ubg8t2b-de-small", 4}, 2},
    {"ExchangeCloseSlcCopyFails", {"samsung-k9f1g08-f1-small", 4}, 0, true},
};

// The generation each sector of the block holds after the rewrite.
uint32_t GenerationOf(const CopyCase& c, uint32_t page)
{
    return page >= c.rewriteFirstPage && page < c.rewriteFirstPage + 4 ? 2 : 1;
}

// Reads the block a page at a time: the damaged page reads its data or fails, every other page
// reads exactly.
void CheckBlock(BootContext& ctx, const CopyCase& c)
{
    const FtlInfo& f = gFtlInfo;
    const uint32_t S = f.secPerPage, base = kBlock * f.secPerBlk;
    std::vector<uint8_t> buf(S * 512);
    for (uint32_t page = 0; page < f.secPerBlk / S; page++) {
        const uint32_t lba = base + page * S;
        const s32 r = FtlRead(0, lba, S, buf.data());
        const bool exact
            = std::memcmp(buf.data(), Pattern(lba, S, GenerationOf(c, page)).data(), S * 512) == 0;
        if (r == 0 && !exact)
            return ctx.Fail("page " + std::to_string(page) + " reads wrong data without an error");
        if (r != 0 && page != kBadPage)
            return ctx.Fail("undamaged page " + std::to_string(page) + " cannot be read");
    }
}

class FtlCopyUnreadable : public ::testing::TestWithParam<CopyCase> { };

TEST_P(FtlCopyUnreadable, ADamagedPageNeverReadsAsCleanWrongData)
{
    const CopyCase& c = GetParam();
    FtlImage image(c.profile);
    ASSERT_TRUE(image.ok()) << image.error();
    BootResult first = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        const FtlInfo& f = gFtlInfo;
        const uint32_t S = f.secPerPage, base = kBlock * f.secPerBlk;
        if (FtlWrite(0, base, f.secPerBlk, Pattern(base, f.secPerBlk, 1).data()) != 0)
            return ctx.Fail("writing the block failed");
        // The damaged page: the chip page that holds the first sectors of the FTL page.
        const uint32_t psn = GetRemap(base + kBadPage * S, 0);
        const uint32_t source = psn / f.secPerBlk;
        const ChipPage bad = ChipPageOf(psn);
        const std::string err
            = ctx.system().faults().add_bit_flips({bad.cs, bad.block, bad.page, 0, 1024, 100});
        if (!err.empty())
            return ctx.Fail(err);
        std::vector<uint8_t> probe(512);
        if (FlashReadEnhanced(psn, probe.data(), nullptr, 1, FLASH_NO_READ_AHEAD) == 0)
            return ctx.Fail("the fault leaves the page readable");
        const uint32_t lba = base + c.rewriteFirstPage * S;
        if (FtlWrite(0, lba, 4 * S, Pattern(lba, 4 * S, 2).data()) != 0)
            return ctx.Fail("the rewrite failed");
        if (c.failCopiedPage) {
            const uint32_t exch = GetRemap(base, 0) / f.secPerBlk;
            if (exch == source)
                return ctx.Fail("no exchange was opened");
            const ChipPage copy = ChipPageOf(exch * f.secPerBlk + kBadPage * S);
            const std::string failed
                = ctx.system().faults().fail_program(copy.cs, copy.block, copy.page);
            if (!failed.empty())
                return ctx.Fail(failed);
        }
        ExchBlkMatchClose(base);
        if (GetRemap(base, 0) / f.secPerBlk == source)
            return ctx.Fail("the block was not copied");
        CheckBlock(ctx, c);
    });
    ASSERT_TRUE(first.ok()) << first.failure;
    BootResult second = Boot(image, [&](BootContext& ctx) { CheckBlock(ctx, c); });
    ASSERT_EQ(second.initResult, 0);
    EXPECT_TRUE(second.ok()) << "after a power loss: " << second.failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, FtlCopyUnreadable, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace ftltest
