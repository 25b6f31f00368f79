// The block replacement contract of the NAND layer: a failed program or erase is reported once,
// at the PSN that failed, the failed block's pages (those below the failed one, then the failed
// page itself) land at the same offsets of the block the FTL hands out, each with its own spare
// words, the old block is marked bad, and the operation that found the failure goes on where its
// data now belongs: in the new block when it was in the failed block, in its own block otherwise,
// also when it is on another chip. Run through the real FlashProgError and FlashCopyProg with the
// FTL's hooks answered by the stand-in of tests/support.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "kernel_control.h"
#include "nand/flash_info.h"
#include "nand/flash_init.h"
#include "nand/nand_api.h"
#include "nand_faults.h"
#include "standin_ftl_replace.h"

using namespace cxtest;

namespace {

enum class Fault { program, erase };
enum class Next { same_block, other_block, other_chip };
enum class Where { first, middle, last };

struct ReplaceCase {
    const char* profile;
    Fault fault;
    Where where; // page of the failed program
    Next next;   // the operation after the failure
};

std::string CaseName(const ReplaceCase& c)
{
    std::string name = SpecName(BoardSpec(c.profile, 4));
    name += c.fault == Fault::program ? "_program" : "_erase";
    if (c.fault == Fault::program)
        name += c.where == Where::first ? "_first" : c.where == Where::middle ? "_middle" : "_last";
    name += c.next == Next::same_block ? "_then_same_block"
        : c.next == Next::other_block  ? "_then_other_block"
                                       : "_then_other_chip";
    return name;
}

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << CaseName(c); }

class BlockReplacement : public ::testing::TestWithParam<ReplaceCase> {
protected:
    void SetUp() override
    {
        board_ = std::make_unique<Board>(BoardSpec(GetParam().profile, 4));
        ASSERT_TRUE(board_->ok()) << board_->error();
        cxtest::FtlStandinReset();
        auto& ftl = cxtest::FtlStandinState();
        ftl.ready = true;
        blockSec_ = board_->BlockSec();
        spp_ = gFlashInfo.secPerPage;
        for (uint32_t i = 20; i < 24; i++)
            ftl.freeBlocks.push_back(static_cast<uint16_t>(board_->DataBlock(i) / blockSec_));
        failed_ = board_->DataBlock(3);
        other_ = board_->DataBlock(5);
        if (GetParam().next == Next::other_chip)
            other_ = gFlashInfo.chipSec[0] + 2 * blockSec_;
        cx::kernel::clear_log();
    }
    void TearDown() override { cxtest::FtlStandinReset(); }

    // Programs page `page` of the block at `block` with its own data and spare words.
    void Program(uint32_t block, uint32_t page, uint32_t salt = 1)
    {
        const uint32_t psn = block + page * spp_;
        data_.push_back(Pattern(psn, spp_, salt));
        spare_.push_back(SparePattern(psn, spp_, salt));
        ASSERT_EQ(FlashProgEnhanced(psn, data_.back().data(), spare_.back().data(), 0), 0);
    }
    // The page at psn reads back as Pattern(origin) with the spare words of SparePattern(origin).
    void ExpectPage(uint32_t psn, uint32_t origin, uint32_t salt, const std::string& what)
    {
        std::vector<uint8_t> buf(spp_ * 512), spare(spp_ * 16);
        ASSERT_EQ(FlashReadEnhanced(
                      psn, buf.data(), spare.data(), static_cast<u8>(spp_), FLASH_NO_READ_AHEAD),
            0)
            << what;
        EXPECT_TRUE(buf == Pattern(origin, spp_, salt)) << what << ": data";
        const std::vector<uint8_t> want = SparePattern(origin, spp_, salt);
        for (uint32_t s = 0; s < 8; s++)
            EXPECT_EQ(SpareWord(spare, s), SpareWord(want, s)) << what << ": spare word " << s;
    }
    uint32_t PageIndex(Where w) const
    {
        const uint32_t pages = blockSec_ / spp_;
        return w == Where::first ? 0 : w == Where::middle ? pages / 2 : pages - 1;
    }

    std::unique_ptr<Board> board_;
    uint32_t blockSec_ = 0, spp_ = 0, failed_ = 0, other_ = 0;
    std::vector<std::vector<uint8_t>> data_, spare_;
};

TEST_P(BlockReplacement, FailureMovesTheBlockAndTheNextOperationFollows)
{
    const ReplaceCase c = GetParam();
    auto& ftl = cxtest::FtlStandinState();
    const uint16_t replacement = ftl.freeBlocks.front();
    const uint32_t newBlock = replacement * blockSec_;
    ASSERT_EQ(FlashBlockErase(other_, nullptr), 0);

    if (c.fault == Fault::erase) {
        cx::hw::NandPageAddress a = board_->PageOf(failed_);
        board_->system().faults().fail_erase(a.chip_select, a.block);
        u32 out = 0;
        EXPECT_EQ(FlashBlockErase(failed_, &out), -1);
        EXPECT_EQ(out, newBlock) << "the erase hands back the replacement block";
        EXPECT_EQ(cx::kernel::log_count("FlashProgError at addr=" + Hex(failed_)), 1u);
        ASSERT_EQ(ftl.badBlocks, std::vector<uint16_t>{uint16_t(failed_ / blockSec_)});
        EXPECT_EQ(ftl.programs, 0u) << "an erase failure copies nothing";
        ASSERT_EQ(FlashBlockErase(newBlock, nullptr), 0);
        const uint32_t target = c.next == Next::same_block ? newBlock : other_;
        Program(target, 0, 5);
        EXPECT_EQ(FlashWaitBusy(target, nullptr), 0);
        ExpectPage(target, target, 5, "the next program");
        return;
    }

    ASSERT_EQ(FlashBlockErase(failed_, nullptr), 0);
    const uint32_t k = PageIndex(c.where);
    for (uint32_t p = 0; p < k; p++)
        Program(failed_, p);
    cx::hw::NandPageAddress a = board_->PageOf(failed_ + k * spp_);
    board_->system().faults().fail_program(a.chip_select, a.block, a.page);
    Program(failed_, k);
    EXPECT_FALSE(cx::kernel::log_contains("FlashProgError")) << "found only by the next operation";

    // The next operation: the following page of the same block, or a page of another block.
    uint32_t nextPsn = c.next == Next::same_block ? failed_ + (k + 1) * spp_ : other_;
    Program(nextPsn / blockSec_ * blockSec_, nextPsn % blockSec_ / spp_, 3);
    EXPECT_EQ(FlashWaitBusy(0, nullptr), 0);

    EXPECT_EQ(cx::kernel::log_count("FlashProgError at addr=" + Hex(failed_ + k * spp_)), 1u)
        << "reported once, at the failed page";
    ASSERT_EQ(ftl.badBlocks, std::vector<uint16_t>{uint16_t(failed_ / blockSec_)});
    ASSERT_EQ(ftl.moves.size(), 1u);
    EXPECT_EQ(ftl.moves[0].newBlock, replacement);
    for (uint32_t p = 0; p <= k; p++)
        ExpectPage(newBlock + p * spp_, failed_ + p * spp_, 1, "page " + std::to_string(p));
    if (c.next == Next::same_block)
        ExpectPage(newBlock + (k + 1) * spp_, nextPsn, 3, "the next page, moved with its block");
    else
        ExpectPage(other_, other_, 3, "the next page, in its own block");
}

// A program of the recovery's own copy fails too: the copy takes the next buffer slot, the
// second replacement takes over, and the data and the handed-back PSN follow it there.
class NestedReplacement : public BlockReplacement { };

TEST_P(NestedReplacement, FailureDuringTheCopyMovesOnToASecondBlock)
{
    auto& ftl = cxtest::FtlStandinState();
    const uint16_t first = ftl.freeBlocks[0], second = ftl.freeBlocks[1];
    ASSERT_EQ(FlashBlockErase(failed_, nullptr), 0);
    const uint32_t k = PageIndex(Where::middle);
    for (uint32_t p = 0; p < k; p++)
        Program(failed_, p);
    cx::hw::NandPageAddress a = board_->PageOf(failed_ + k * spp_);
    board_->system().faults().fail_program(a.chip_select, a.block, a.page);
    cx::hw::NandPageAddress b = board_->PageOf(first * blockSec_ + 1 * spp_);
    board_->system().faults().fail_program(b.chip_select, b.block, b.page);
    Program(failed_, k);

    u32 next = failed_ + (k + 1) * spp_;
    EXPECT_EQ(FlashWaitBusy(next, &next), -1);
    EXPECT_EQ(next, second * blockSec_ + (k + 1) * spp_) << "the PSN follows into the second block";
    EXPECT_EQ(FlashCopyProgBufIndex, 0u) << "every copy slot given back";
    EXPECT_EQ(ftl.badBlocks, (std::vector<uint16_t>{first, uint16_t(failed_ / blockSec_)}));
    for (uint32_t p = 0; p <= k; p++)
        ExpectPage(
            second * blockSec_ + p * spp_, failed_ + p * spp_, 1, "page " + std::to_string(p));
}

// A page programmed without data (the FTL tags a newly mapped block so) that fails is programmed
// again in the replacement with its spare words: the new block does not start erased.
TEST(BlockReplacementWithoutData, FailedTagPageIsProgrammedAgain)
{
    Board board(BoardSpec("samsung-k9f1g08-f1-small", 4));
    ASSERT_TRUE(board.ok()) << board.error();
    cxtest::FtlStandinReset();
    auto& ftl = cxtest::FtlStandinState();
    ftl.ready = true;
    const u32 blockSec = board.BlockSec(), spp = gFlashInfo.secPerPage;
    const u16 replacement = static_cast<u16>(board.DataBlock(20) / blockSec);
    ftl.freeBlocks.push_back(replacement);
    const u32 failed = board.DataBlock(3);
    ASSERT_TRUE(board.Erase(failed));
    board.FailProgram(failed);
    const std::vector<uint8_t> spare = SparePattern(failed, spp, 4);
    ASSERT_EQ(FlashProgEnhanced(failed, nullptr, spare.data(), 0), 0);
    EXPECT_EQ(FlashWaitBusy(0, nullptr), -1);
    const Sectors page = board.Read(replacement * blockSec, spp);
    ASSERT_EQ(page.result, 0);
    for (u32 k = 0; k < 8; k++)
        EXPECT_EQ(SpareWord(page.spare, k), SpareWord(spare, k)) << "spare word " << k;
    cxtest::FtlStandinReset();
}

// With cache programming a page's failure is reported late: with the page after it (bit 1), or,
// for a page that ended with the cache confirm and is followed by no other page, once the array
// is done. However late, the failed page is the one replaced: every page of the sequence lands in
// the new block with its own data and spare words, the page that came after the failed one too.
TEST(CacheSequenceReplacement, EveryPageOfTheSequenceLandsInTheNewBlock)
{
    struct Case {
        const char* what;
        const char* profile;
        uint32_t pages;   // programs of the sequence, pages 0 .. pages - 1
        bool closed;      // the last program has no cache flag (as the FTL ends a batch)
        uint32_t failing; // page whose program fails
    };
    const Case cases[] = {
        {"first of two", "samsung-k9f2g08-da-small", 2, true, 0},
        {"inside the sequence", "samsung-k9f2g08-da-small", 5, true, 2},
        {"just before the closing page", "samsung-k9f2g08-da-small", 4, true, 2},
        {"the closing page", "samsung-k9f2g08-da-small", 4, true, 3},
        {"last cache page, then a read", "samsung-k9f2g08-da-small", 3, false, 2},
        {"inside, then a read", "samsung-k9f2g08-da-small", 3, false, 1},
        {"inside the sequence on MLC", "samsung-k9gbg08-d7-small", 5, true, 1},
        {"first of two on MLC", "samsung-k9gbg08-d7-small", 2, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board(BoardSpec(c.profile, 4));
        ASSERT_TRUE(board.ok()) << board.error();
        ASSERT_EQ(gFlashInfo.cacheProgEn, 1) << "the loader allows cache programming";
        cxtest::FtlStandinReset();
        auto& ftl = cxtest::FtlStandinState();
        ftl.ready = true;
        const u32 blockSec = board.BlockSec(), spp = gFlashInfo.secPerPage;
        const u16 replacement = static_cast<u16>(board.DataBlock(20) / blockSec);
        ftl.freeBlocks.push_back(replacement);
        const u32 failed = board.DataBlock(3);
        const u32 other = board.DataBlock(5);
        ASSERT_TRUE(board.Erase(failed));
        ASSERT_TRUE(board.Erase(other));
        ASSERT_EQ(FlashWaitBusy(0, nullptr), 0);
        board.FailProgram(failed + c.failing * spp);
        cx::kernel::clear_log();
        std::vector<std::vector<uint8_t>> data, spare;
        for (uint32_t p = 0; p < c.pages; p++) {
            data.push_back(Pattern(failed + p * spp, spp, 6));
            spare.push_back(SparePattern(failed + p * spp, spp, 6));
            // The writer follows its block into the replacement, as the FTL does through the
            // block move, once a later program has found the failure.
            const u32 at = (ftl.moves.empty() ? failed : replacement * blockSec) + p * spp;
            const u32 cacheFlag = c.closed && p + 1 == c.pages ? 0 : 1;
            ASSERT_EQ(FlashProgEnhanced(at, data.back().data(), spare.back().data(), cacheFlag), 0);
        }
        if (c.closed)
            FlashWaitBusy(0, nullptr);
        else
            board.Read(other, spp); // the read completes the pending program first
        EXPECT_EQ(
            cx::kernel::log_count("FlashProgError at addr=" + Hex(failed + c.failing * spp)), 1u);
        EXPECT_EQ(cx::kernel::log_count("FlashProgError"), 1u);
        ASSERT_EQ(ftl.badBlocks, std::vector<uint16_t>{uint16_t(failed / blockSec)});
        for (uint32_t p = 0; p < c.pages; p++) {
            const Sectors page = board.Read(replacement * blockSec + p * spp, spp);
            ASSERT_EQ(page.result, 0) << "page " << p;
            EXPECT_TRUE(page.data == data[p]) << "page " << p << ": data";
            for (u32 k = 0; k < 8; k++)
                EXPECT_EQ(SpareWord(page.spare, k), SpareWord(spare[p], k))
                    << "page " << p << ": spare word " << k;
        }
        cxtest::FtlStandinReset();
    }
}

std::vector<ReplaceCase> Cases()
{
    std::vector<ReplaceCase> cases;
    const char* profiles[] = {"samsung-k9f2g08-da-small", "samsung-k9f1g08-f1-small",
        "samsung-k9f1208-512-small", "micron-mt29f4g08-dc-small"};
    for (const char* p : profiles) {
        const bool chips = std::string(p) == "micron-mt29f4g08-dc-small";
        cases.push_back({p, Fault::program, Where::first, Next::same_block});
        cases.push_back({p, Fault::program, Where::middle, Next::same_block});
        cases.push_back({p, Fault::program, Where::last, Next::other_block});
        cases.push_back({p, Fault::program, Where::middle, Next::other_block});
        cases.push_back({p, Fault::erase, Where::first, Next::same_block});
        cases.push_back({p, Fault::erase, Where::first, Next::other_block});
        if (chips) {
            cases.push_back({p, Fault::program, Where::middle, Next::other_chip});
            cases.push_back({p, Fault::program, Where::last, Next::other_chip});
            cases.push_back({p, Fault::erase, Where::first, Next::other_chip});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Contract, BlockReplacement, ::testing::ValuesIn(Cases()),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return CaseName(info.param); });

std::vector<ReplaceCase> NestedCases()
{
    std::vector<ReplaceCase> cases;
    for (const ReplaceCase& c : Cases())
        if (c.fault == Fault::program && c.where == Where::middle && c.next == Next::same_block)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Contract, NestedReplacement, ::testing::ValuesIn(NestedCases()),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return CaseName(info.param); });

} // namespace
