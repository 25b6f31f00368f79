// Bounded torture runs on three kinds of chip: every boot after a power cut, a program or erase
// failure or a bit flip finds every sector as the durability contract allows. The runs are
// replayable (every cut at a program or erase, no write pool), so a failure repeats exactly.
//
// The 512-byte-page chip runs without flash faults: its pool (24 FTL blocks of eight physical
// blocks, 16 of them logical capacity) has too few blocks to spare for a failure that retires a
// whole FTL block every few hundred page programs; its power cuts stay.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "served_board.h"

namespace {

struct Chip {
    const char* name;
    const char* profile;
    const char* make;  // further make options: bad blocks (within what the loader's table
                       // takes), a system area of two FTL blocks for the image writes
    const char* extra; // further torture options
};

class Torture : public ::testing::TestWithParam<Chip> { };

TEST_P(Torture, BoundedRunFindsNothingLostOrCorrupt)
{
    e2e::Workdir dir;
    std::string image = dir.path("board.img");
    e2e::ToolResult made = e2e::run_board(
        "make " + image + " --chip " + GetParam().profile + " --seed 5 " + GetParam().make);
    ASSERT_EQ(made.status, 0) << made.output;
    e2e::ToolResult run = e2e::run_board("torture " + image
        + " --seed 17 --ops 400 --cut-every 40 --replayable " + GetParam().extra);
    EXPECT_EQ(run.status, 0) << run.output;
    size_t at = run.output.rfind("torture: ");
    ASSERT_NE(at, std::string::npos) << run.output;
    unsigned long long boots, cuts, ops, lost, corrupt;
    ASSERT_EQ(std::sscanf(run.output.c_str() + at,
                  "torture: %llu boots, %llu cuts, %llu ops, %llu lost, %llu corrupt", &boots,
                  &cuts, &ops, &lost, &corrupt),
        5)
        << run.output;
    EXPECT_EQ(ops, 400u);
    EXPECT_GT(cuts, 2u) << "a run without power cuts proves little";
    EXPECT_GT(boots, cuts);
    EXPECT_EQ(lost, 0u) << run.output;
    EXPECT_EQ(corrupt, 0u) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Chips, Torture,
    ::testing::Values(
        Chip{"slc_2k", "samsung-k9f1g08-f1-small", "--bad-blocks 3 --system-area 1024", ""},
        Chip{"slc_512_byte_pages", "samsung-k9f1208-512-small", "--bad-blocks 1 --system-area 512",
            ""},
        Chip{"mlc_hynix_read_retry", "hynix-h27ubg8t2b-de-small",
            "--bad-blocks 3 --system-area 16384", "--fault-rate 0.001 --span 65536"}),
    [](const ::testing::TestParamInfo<Chip>& info) { return std::string(info.param.name); });

// The 512-byte-page chip (32 FTL blocks) with its system area stated at every start-up, before
// any image is written: the first boot reads every sector (which maps every logical block) and is
// cut. The area takes the lowest blocks of the pool, so that the protected range takes no free
// block from it: the pool keeps its blocks, and every logical block the first boot maps reads the
// same in the next one.
TEST(TortureSmallPages, SystemAreaStatedFirstLeavesThePoolWhole)
{
    e2e::Workdir dir;
    std::string image = dir.path("board.img");
    e2e::ToolResult made = e2e::run_board("make " + image
        + " --chip samsung-k9f1208-512-small --seed 5 --bad-blocks 1 --system-area 512");
    ASSERT_EQ(made.status, 0) << made.output;
    e2e::ToolResult run = e2e::run_board(
        "torture " + image + " --seed 17 --ops 3 --cut-every 40 --replayable --fault-rate 0.001");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("2 cuts, 3 ops, 0 lost, 0 corrupt"), std::string::npos) << run.output;
}

// A run that fills the 2 KiB SLC chip's pool (every exchange open, the cache ring full): the FTL
// keeps a few free blocks by closing exchanges early, so that a write after a clean restart
// still finds a block and the synced data stays. It lost hundreds of synced sectors before.
TEST(TortureFullPool, SyncedDataSurvivesOnAFullPool)
{
    e2e::Workdir dir;
    std::string image = dir.path("board.img");
    e2e::ToolResult made = e2e::run_board("make " + image + " --chip samsung-k9f1g08-f1-small");
    ASSERT_EQ(made.status, 0) << made.output;
    e2e::ToolResult run
        = e2e::run_board("torture " + image + " --seed 7 --ops 400 --cut-every 40 --replayable");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("400 ops, 0 lost, 0 corrupt"), std::string::npos) << run.output;
}

// Seeds of sweep runs that once failed, replayed: each row's image and run as the sweep made them
// (scripts/torture-sweep.sh prints both commands with a failure).
struct Replay {
    const char* name;
    const char* make;
    const char* torture;
};

class TortureReplay : public ::testing::TestWithParam<Replay> { };

TEST_P(TortureReplay, NothingLostOrCorrupt)
{
    e2e::Workdir dir;
    std::string image = dir.path("board.img");
    e2e::ToolResult made = e2e::run_board("make " + image + " " + GetParam().make);
    ASSERT_EQ(made.status, 0) << made.output;
    e2e::ToolResult run
        = e2e::run_board("torture " + image + " --replayable " + GetParam().torture);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(" 0 lost, 0 corrupt"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Seeds, TortureReplay,
    ::testing::Values(
        // A read of a never-written block maps a fresh block, whose first program fails: the
        // read is served from the replacement, never from the failed block (uncorrectable).
        Replay{"fresh_block_program_fails",
            "--chip samsung-k9f2g08-da-small --seed 104729 --bad-blocks 2 --system-area 512",
            "--seed 104729 --ops 38 --fault-rate 0.001"},
        // A merge's target fails a program and the power goes while its replacement is copied:
        // the redone merge keeps the failed target, which claims the logical block, accounted
        // for (the self-check after the start-up names any block lost to the pool).
        Replay{"merge_target_replacement_cut",
            "--chip hynix-h27ubg8t2b-de-small --seed 1127826239 --bad-blocks 1 --system-area 512",
            "--seed 1127826239 --ops 87 --fault-rate 0.001"},
        // A cut at the confirm of a page that waited behind a cache program leaves the later
        // page half programmed and the earlier one erased; the recovery programs the earlier
        // page again within the chip's page order.
        Replay{"cut_behind_a_cache_program",
            "--chip hynix-h27ubg8t2b-de --seed 848867275 --bad-blocks 3 --system-area 512",
            "--seed 848867275 --ops 113 --span 65536"},
        // An area of half a logical block, and a write behind it that opens an exchange in the
        // lowest block of the pool while the area's last sector lies in the source high up: the
        // protected range ends with the area's own blocks and takes no free block below that
        // sector (the pool keeps its blocks at the next start-up, and no write into the range is
        // refused unseen).
        Replay{"area_exchange_in_a_low_block",
            "--chip samsung-k9gbg08-d7-small --seed 415551356 --bad-blocks 4 --system-area 512",
            "--seed 415551356 --ops 160 --fault-rate 0.0002"},
        // A merge whose target fails its first erase goes on into the replacement for the rest
        // of its first run too, never into the failed block, where synced data would be lost.
        Replay{"merge_target_erase_fails",
            "--chip micron-mt29f4g08-dc-small --seed 1872522127 --bad-blocks 1 --system-area 1024",
            "--seed 1872522127 --ops 200 --fault-rate 0.0002 --span 65536"},
        // A merge's target fails the program of its last page and the power goes while its
        // replacement is copied; the next start-up redoes the merge, and the failed target (as
        // old as the redone copy, its last page unreadable) never takes the logical block back
        // at the start-up after that.
        Replay{"merge_target_last_page_fails",
            "--chip samsung-k9f2g08-da --seed 1684221740 --bad-blocks 3 --system-area 1024",
            "--seed 1684221740 --ops 188 --fault-rate 0.0002 --span 65536"},
        // The last page of a page-remapped exchange fails, found only inside the merge that
        // follows: the merge's journal named the failed block, and the start-up that redid the
        // merge after a cut read its failed page and queued it, recorded bad, as free.
        Replay{"exchange_page_fails_inside_its_merge",
            "--chip samsung-k9f1g08-f1-small --seed 1258163773 --bad-blocks 0 --system-area 1024",
            "--seed 1258163773 --ops 78 --fault-rate 0.001"},
        // An exchange written in order closes on a worn-out pool and a page of its copy fails
        // with no block to replace it: the exchange keeps its written pages (they never read
        // their older copies from the source).
        Replay{"in_order_close_copy_fails", "--chip samsung-k9f1g08-f1-small",
            "--seed 2 --ops 300 --fault-rate 0.01"},
        // A read near the ECC limit refreshes a bad-block table copy in place: the pages behind
        // its table pages stay erased, so the next table page (a block retired later) is
        // programmed once, as the MLC chip requires.
        Replay{"table_copy_refresh_mlc",
            "--chip hynix-h27ubg8t2b-de-small --seed 2133938810 --bad-blocks 3 --system-area 512",
            "--seed 2133938810 --ops 310 --fault-rate 0.01"},
        // A merge whose target fails with no replacement records the target bad before its end
        // record, so that a cut while the table records it leaves the merge to be redone or
        // skipped by its begin record: the target, which carries the logical block's newest age,
        // is never taken for the logical block (its failed page reads broken).
        Replay{"failed_merge_target_cut",
            "--chip samsung-k9f2g08-da-small --seed 1310540128 --bad-blocks 0 --system-area 512",
            "--seed 1310540128 --ops 30 --fault-rate 0.01"},
        // A merge's target failed, the journal record naming its replacement failed too, and the
        // power went while the journal block was copied: the scan took the partial copy (same
        // age) for the journal, lost the merge's records and reopened the half-merged target as
        // an exchange of the source.
        Replay{"journal_replacement_cut",
            "--chip samsung-k9f2g08-da-small --seed 1799112329 --bad-blocks 0 --system-area 512",
            "--seed 1799112329 --ops 90 --fault-rate 0.01"},
        // A page of an exchange fails and the chain of replacements it starts runs out of
        // blocks while the pages written before are copied: the exchange goes back to its block
        // (which still holds them) and does not stay in the last copy, which lacks one.
        Replay{"replacement_chain_runs_out",
            "--chip samsung-k9f1g08-f1-small --seed 44841174 --bad-blocks 1 --system-area 0",
            "--seed 44841174 --ops 300 --fault-rate 0.01"},
        // A chain of replaced merge targets cut by a power loss, where the scan's newest copy is
        // an earlier replacement than the one the journal's last record names: the merge is
        // redone, and that copy is not reopened as an exchange of the merge's exchange block.
        Replay{"merge_target_chain_cut",
            "--chip samsung-k9f1g08-f1-small --seed 2100163415 --bad-blocks 0 --system-area 1024",
            "--seed 2100163415 --ops 140 --fault-rate 0.01"},
        // A merge after a full scan took the last free block for its target and left the
        // exchange journal without one: cut unjournalled, its half-merged target was reopened as
        // an exchange of the source (28 synced sectors lost).
        Replay{"merge_without_journal_block",
            "--chip samsung-k9f1g08-f1-small --seed 94742498 --bad-blocks 4 --system-area 1024",
            "--seed 94742498 --ops 50 --fault-rate 0.01"},
        // A refresh of a partly filled cache block stages its pages in the copy journal's
        // block; a program there fails, and the staging copy goes on in the replacement, which
        // fails in turn: the replacement stays out of the queue until the copy is done with it,
        // and the block the chain ends in goes back to the pool (it was claimed by nothing).
        Replay{"journal_block_staging_replaced",
            "--chip hynix-h27ubg8t2b-de-small --seed 1223645680 --bad-blocks 1 --system-area 0",
            "--seed 1223645680 --ops 232 --fault-rate 0.01 --span 65536"}),
    [](const ::testing::TestParamInfo<Replay>& info) { return std::string(info.param.name); });

// Sweep seeds in kill mode (the write pool on), replayed: the small 512-byte-page chip with two
// bad blocks turns read-only within a few dozen writes, so queued writes fail in the write-back
// after they were acknowledged, and a read before the next sync finds their old data. The board
// counts the failure at once (its next sync reports it), and torture must take those sectors as
// old or new; it called them lost. The pool's timing differs from run to run, so each seed is run
// a few times (a run takes well under a second).
TEST(TortureKillMode, AWriteBackThatFailsBeforeItsSyncLeavesOldOrNew)
{
    e2e::Workdir dir;
    std::string image = dir.path("board.img");
    for (const char* seed : {"6", "8", "49479746"}) {
        for (int round = 0; round < 3; ++round) {
            e2e::ToolResult made = e2e::run_board("make " + image
                + " --chip samsung-k9f1208-512-small --bad-blocks 2 --system-area 0 --force --seed "
                + seed);
            ASSERT_EQ(made.status, 0) << made.output;
            e2e::ToolResult run
                = e2e::run_board("torture " + image + " --ops 80 --seed " + std::string(seed));
            EXPECT_EQ(run.status, 0) << run.output;
            ASSERT_NE(run.output.find("80 ops, 0 lost, 0 corrupt"), std::string::npos)
                << run.output;
        }
    }
}

} // namespace
