// Injected card and host faults as the host's status bits show them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "emmc_card_fixture.h"

namespace cx::hw::test {
namespace {

// The card tests each open a new CardBench of this size, arm a fault for one command index, send
// that command and read the result from the host's status bits or the card's next status.
constexpr uint32_t kSectors = 4096;

// Each card fault on a read or a write, and the bits the host reports for it.
TEST(EmmcFaults, EachCardFaultShowsAsItsHostStatusBits)
{
    struct Case {
        const char* name;
        CardFaultKind kind;
        int command;
        bool write;
        uint32_t expect; // bits that must be set
        uint32_t absent; // bits that must be clear
    };
    // An error does not replace the data-over bit: most rows expect kDto beside it. It is missing
    // where no data phase ends, after a lost response and after a missing start bit. The same
    // fault kind can mean different things by direction: data_end_bit on a write is a CRC status
    // that never arrives.
    const Case cases[] = {
        {"response lost", CardFaultKind::response_timeout, 17, false, kRto, kDto},
        {"response CRC", CardFaultKind::response_crc, 17, false, kRespCrc | kDto, kDataCrc},
        {"response error", CardFaultKind::response_error, 17, false, kRespErr | kDto, kRespCrc},
        {"read data CRC", CardFaultKind::data_crc, 17, false, kDataCrc | kDto, kEbe},
        {"read end bit", CardFaultKind::data_end_bit, 17, false, kEbe | kDto, kDataCrc},
        {"read time-out", CardFaultKind::data_timeout, 17, false, kDrto | kDto, kDataCrc},
        {"read start bit", CardFaultKind::data_start_bit, 17, false, kSbe, kDto},
        {"write CRC token", CardFaultKind::data_crc, 24, true, kDataCrc | kDto, kEbe},
        {"write no CRC status", CardFaultKind::data_end_bit, 24, true, kEbe | kDto, kDataCrc},
    };
    std::array<uint8_t, 512> buf{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardBench b(emmc_identity(kSectors));
        identify_mmc(b.d());
        b.system().faults().add({.kind = c.kind, .command = c.command});
        const Exchange e = c.write ? b.d().write_data(wr(24), 3, 512, buf)
                                   : b.d().read_data(rd(17), 3, 512, buf);
        // Both masks are needed: expect proves the fault is seen, absent proves it is not taken
        // for a neighbouring one. Bits in neither mask are left open.
        EXPECT_EQ(e.status & c.expect, c.expect) << std::hex << e.status;
        EXPECT_EQ(e.status & c.absent, 0u) << std::hex << e.status;
        // The fault was spent: the same command goes through cleanly now.
        b.system().clock().advance(1000000);
        // A card that sent nothing, or heard no block, is still in its data state: a stop ends it.
        if (c.kind == CardFaultKind::data_start_bit || c.kind == CardFaultKind::data_timeout
            || (c.write && c.kind == CardFaultKind::data_end_bit))
            b.d().command(r1(12) | kStop, 0);
        const Exchange again = c.write ? b.d().write_data(wr(24), 3, 512, buf)
                                       : b.d().read_data(rd(17), 3, 512, buf);
        // A card still stuck in its data state would refuse the command and show kRto here, so
        // this also proves that the stop worked.
        EXPECT_EQ(again.status & (kRto | kRespCrc | kRespErr | kDataCrc | kEbe | kDrto | kSbe), 0u);
    }
}

// To the host it is a time-out, but the model treats the command as garbled on its way: the card
// does not start the read, and it reports the CRC error in the answer to the next command it does
// receive.
TEST(EmmcFaults, LostCommandLeavesComCrcErrorForTheNextStatus)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    b.system().faults().add({.kind = CardFaultKind::response_timeout, .command = 18});
    std::array<uint8_t, 1024> buf{};
    EXPECT_TRUE(b.d().read_data(rd(18), 0, 512, buf).timed_out());
    EXPECT_EQ(b.card().state(), CardState::tran) << "the card never saw the command";
    EXPECT_TRUE(b.status() & card_status::kComCrcError);
}

TEST(EmmcFaults, StartBitErrorHaltsTheReadUntilAStopEndsIt)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    // The fault names a block within the transfer, so the command is answered normally and the
    // error falls in the data of this four-block read.
    b.system().faults().add({.kind = CardFaultKind::data_start_bit, .command = 18, .block = 1});
    std::array<uint8_t, 2048> buf{};
    const Exchange e = b.d().read_data(rd(18), 0, 512, buf, true);
    EXPECT_TRUE(e.status & kSbe);
    // No data-over follows, so code that waits for kDto alone would wait forever; the card
    // meanwhile stays in data.
    EXPECT_FALSE(e.status & kDto);
    EXPECT_EQ(b.card().state(), CardState::data);
    const unsigned irqs = g_irq_log.raised;
    const Exchange stop = b.d().command(0x8000414C, 0);
    // The stop delivers the missing data-over together with its own command-done, and both arrive
    // under a single interrupt.
    EXPECT_EQ(stop.status & (kCmdDone | kDto), kCmdDone | kDto);
    EXPECT_EQ(g_irq_log.raised, irqs + 1);
    EXPECT_EQ(b.card().state(), CardState::tran);
}

TEST(EmmcFaults, BusyPeriodHoldsDat0ForItsDeviceTime)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    b.system().faults().add({.kind = CardFaultKind::busy, .command = 24, .busy_ns = 50'000'000});
    std::array<uint8_t, 512> buf{};
    // Taken before the write, so the bus time counts too: 4096 bits at 400 kHz are about 10.2 ms,
    // plus 50 ms busy, which makes the upper limit of 62 ms.
    const uint64_t start = b.system().clock().now_ns;
    b.d().write_data(wr(24), 1, 512, buf); // about 10 ms of bus time at 400 kHz, 1 bit
    unsigned polls = 0;
    // Bit 9 is the card holding DAT0 low. Device time moves on with each register read; without
    // that the loop would not end.
    while (b.d().read(reg::kStatus) & (1u << 9))
        ++polls;
    const uint64_t waited = b.system().clock().now_ns - start;
    EXPECT_GE(waited, 50'000'000u);
    EXPECT_LE(waited, 62'000'000u);
    // 100000 polls in 50 ms means a poll costs less than 500 ns.
    EXPECT_GT(polls, 100000u) << "each poll costs one register access of device time";
    // The busy line is already free, yet the model still says prg: it moves on to tran when the
    // next command, here CMD13, reaches it.
    EXPECT_EQ(b.card().state(), CardState::prg);
    b.status();
    EXPECT_EQ(b.card().state(), CardState::tran);
}

// Unlike a refused switch, which says so in its own response, this one is accepted and fails while
// the card carries it out. A host has to ask for the status afterwards to notice, and the timing
// stays as it was.
TEST(EmmcFaults, LateSwitchFailureShowsInTheFollowingStatus)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    b.system().faults().add({.kind = CardFaultKind::switch_error, .command = 6});
    const Exchange sw = b.d().command(r1(6) | (1u << 16), 0x03B90100);
    EXPECT_FALSE(sw.resp[0] & card_status::kSwitchError);
    b.system().clock().advance(1000000);
    EXPECT_TRUE(b.status() & card_status::kSwitchError);
    EXPECT_FALSE(b.card().high_speed());
}

// skip lets the first matching read pass and times spends the fault on the next two, so four reads
// give good, bad, bad, good.
TEST(EmmcFaults, SkipAndTimesCountMatchingExchanges)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    b.system().faults().add(
        {.kind = CardFaultKind::data_crc, .command = 17, .skip = 1, .times = 2});
    std::array<uint8_t, 512> buf{};
    bool crc[4];
    for (bool& c : crc)
        c = b.d().read_data(rd(17), 0, 512, buf).status & kDataCrc;
    EXPECT_FALSE(crc[0]);
    EXPECT_TRUE(crc[1]);
    EXPECT_TRUE(crc[2]);
    EXPECT_FALSE(crc[3]);
}

// Asks CardFaults directly, with no card or host, so the seed is the only thing that can change
// the outcome.
TEST(EmmcFaults, RatedFaultsRepeatExactlyWithTheSameSeed)
{
    auto pattern = [](uint64_t seed) {
        CardFaults faults(seed);
        // kFaultAlways keeps the entry from being used up, which leaves the rate alone to decide
        // each hit.
        faults.add({.kind = CardFaultKind::data_crc,
            .command = 18,
            .times = kFaultAlways,
            .per_million = 100000});
        std::vector<bool> hits;
        for (int i = 0; i < 2000; ++i)
            hits.push_back(faults.hit(CardFaultKind::data_crc, 18));
        return hits;
    };
    const auto a = pattern(7), b = pattern(7), c = pattern(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    const auto n = std::count(a.begin(), a.end(), true);
    // 100000 per million over 2000 tries is 200 expected hits; the limits leave 100 either way. A
    // fixed seed makes the count the same on each run.
    EXPECT_GT(n, 100);
    EXPECT_LT(n, 300);
}

TEST(EmmcFaults, HostFaultsHoldHandOversAndLoseInterrupts)
{
    CardBench b(emmc_identity(kSectors));
    SdmmcDriver& d = b.d();
    // The count is of reads that still show the bits set: five do, the sixth is clear and ends the
    // loop, so reads ends at 5.
    b.system().host().faults().hold_reset_reads = 5;
    d.write(reg::kCtrl, 3);
    unsigned reads = 0;
    while (d.read(reg::kCtrl) & 3)
        ++reads;
    EXPECT_EQ(reads, 5u);
    d.reset();
    b.system().host().faults().hold_start_bit_reads = 7;
    d.write(reg::kCmdarg, 0);
    // Written to the registers by hand so that the test, not the driver, does the polling and can
    // count it. kInit also gives the card the clocks it needs before it answers the CMD1 below.
    d.write(reg::kCmd, kStart | kInit);
    reads = 0;
    while (d.read(reg::kCmd) & kStart)
        ++reads;
    EXPECT_EQ(reads, 7u);
    // Back to 0 so that the commands below have their start bit released without delay.
    b.system().host().faults().hold_start_bit_reads = 0;
    b.system().host().faults().lose_interrupts = 1;
    const unsigned before = g_irq_log.raised;
    d.command(r3(1), 0x40FF8000);
    // The command ran but its interrupt was swallowed. The counter is then spent, and the same
    // command raises one again.
    EXPECT_EQ(g_irq_log.raised, before);
    d.command(r3(1), 0x40FF8000);
    EXPECT_EQ(g_irq_log.raised, before + 1);
}

} // namespace
} // namespace cx::hw::test
