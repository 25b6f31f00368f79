// The device time and the register accesses of a fixed workload are part of what the board
// models: how the host moves the controller's buffers (word by word, or in runs) must never
// change them. Each board runs the same steps (start-up, erase, a cached program sequence,
// whole, odd and spare-only reads, an erase and an erased read) and must land on the device
// clock and the counters recorded for it, to the nanosecond and to the access.
#include <gtest/gtest.h>

#include <cstdio>

#include "board.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"

using namespace cxtest;

namespace {

struct Expected {
    const char* board; // SpecName
    uint64_t start_ns, work_ns, accesses, skipped_polls, pio_cycles, transfer_bytes;
};

// Recorded from the word-at-a-time controller copies.
const Expected kExpected[] = {
    {"samsung_k9f1208_512_small_gen2", 474930, 42400110, 296522, 281707, 53, 51744},
    {"samsung_k9f1208_512_small_gen4", 477030, 42417135, 296438, 281755, 53, 51744},
    {"samsung_k9f1208_512_small_gen3", 487875, 46465500, 333952, 260542, 48369, 0},
    {"samsung_k9f1g08_f1_small_gen2", 243930, 9391260, 74923, 62015, 17, 52840},
    {"samsung_k9f1g08_f1_small_gen3", 243480, 9384285, 74662, 62027, 17, 52828},
    {"samsung_k9f1g08_f1_small_gen4", 245130, 9395385, 74747, 62027, 17, 52828},
    {"samsung_k9f2g08_da_small_gen2", 244380, 5204160, 47012, 33161, 25, 52840},
    {"samsung_k9f2g08_da_small_gen4", 245580, 5208435, 46837, 33171, 25, 52828},
    {"samsung_k9gbg08_d7_small_gen3", 212400, 14705985, 137444, 90572, 25, 192600},
    {"samsung_k9gbg08_d7_small_gen4", 213450, 14744685, 137709, 90531, 25, 192600},
    {"samsung_tlc_d7_192_small_gen4", 493650, 20361285, 158373, 105030, 21, 98440},
    {"hynix_h27ubg8t2b_de_small_gen4", 288000, 16824585, 152072, 104827, 38, 192600},
    {"toshiba_tc58nvg1s3e_da_small_gen3", 243930, 8598435, 69426, 54711, 25, 52828},
    {"micron_mt29f4g08_dc_small_gen4", 234030, 3433485, 34927, 21017, 40, 52828},
    {"samsung_k9f2g16_ca_small_gen4", 179280, 8805585, 70376, 57625, 17, 52828},
};

struct Counts {
    uint64_t start_ns = 0, work_ns = 0, accesses = 0, skipped_polls = 0, pio_cycles = 0,
             transfer_bytes = 0;
};

// The fixed workload on a started board; the counters it leaves.
Counts RunWorkload(Board& board)
{
    Counts r;
    r.start_ns = board.Now();
    const uint32_t spp = gFlashInfo.secPerPage;
    const uint32_t block = board.DataBlock(1);
    EXPECT_TRUE(board.Erase(block));
    EXPECT_TRUE(board.WritePages(block, 4, /*salt*/ 3, /*cacheFlag*/ 1));
    EXPECT_TRUE(board.ExpectPages(block, 4, 3));
    EXPECT_EQ(board.Read(block + 1, spp + 1).result, 0);
    std::vector<uint8_t> spare(spp * 16);
    EXPECT_EQ(FlashReadEnhanced(block + spp, nullptr, spare.data(), static_cast<u8>(spp), 0), 0);
    EXPECT_TRUE(board.Erase(block));
    EXPECT_TRUE(board.ExpectErased(block, spp));
    const cx::hw::NandOperationCounts ops = board.ops();
    r.work_ns = board.Now() - r.start_ns;
    r.accesses = ops.register_accesses;
    r.skipped_polls = ops.skipped_polls;
    r.pio_cycles = ops.pio_cycles;
    r.transfer_bytes = ops.transfer_bytes;
    return r;
}

class DeviceTime : public BoardTest { };

TEST_P(DeviceTime, AFixedWorkloadKeepsItsDeviceTimeAndAccessCounts)
{
    const std::string name = SpecName(GetParam());
    const Counts got = RunWorkload(*board_);
    const Expected* want = nullptr;
    for (const Expected& e : kExpected)
        if (name == e.board)
            want = &e;
    ASSERT_NE(want, nullptr) << "no recorded values; this board gives\n    {\"" << name << "\", "
                             << got.start_ns << ", " << got.work_ns << ", " << got.accesses << ", "
                             << got.skipped_polls << ", " << got.pio_cycles << ", "
                             << got.transfer_bytes << "},";
    EXPECT_EQ(got.start_ns, want->start_ns);
    EXPECT_EQ(got.work_ns, want->work_ns);
    EXPECT_EQ(got.accesses, want->accesses);
    EXPECT_EQ(got.skipped_polls, want->skipped_polls);
    EXPECT_EQ(got.pio_cycles, want->pio_cycles);
    EXPECT_EQ(got.transfer_bytes, want->transfer_bytes);
}

INSTANTIATE_TEST_SUITE_P(AllBoards, DeviceTime, ::testing::ValuesIn(AllBoards()),
    [](const auto& info) { return SpecName(info.param); });

} // namespace
