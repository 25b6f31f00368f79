// The host controller model on its own terms: the clock it drives, response checks, the FIFO's
// word packing, interrupts, and DMA moves through the platform DMA service.
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "emmc_card_fixture.h"

namespace cx::hw::test {
namespace {

// At 512 bytes a sector this is a 2 MiB card. The highest sector the tests here address is 23, in
// the DMA round trip.
constexpr uint32_t kSectors = 4096;

TEST(EmmcHost, CardClockFollowsTheDividerOnlyAfterAClockUpdate)
{
    CardBench b(emmc_identity(kSectors));
    SdmmcHost& host = b.system().host();
    // The card clock is 48000 kHz over twice the divider, and divider 0 passes it through
    // undivided: 48000 / (2 * 120) = 200.
    const std::pair<uint32_t, uint32_t> dividers[]
        = {{120, 200}, {2, 12000}, {1, 24000}, {0, 48000}};
    for (auto [div, khz] : dividers) {
        b.d().clock(div);
        EXPECT_EQ(host.card_clock_khz(), khz) << div;
    }
    // Writing the divider register alone must change nothing. The clock still shows divider 0 from
    // the end of the loop until update_clock() loads the new value: 48000 / (2 * 60) = 400.
    b.d().write(reg::kClkdiv, 60);
    EXPECT_EQ(host.card_clock_khz(), 48000u) << "not yet loaded";
    b.d().update_clock();
    EXPECT_EQ(host.card_clock_khz(), 400u);
    b.d().clock(60, false);
    EXPECT_EQ(host.card_clock_khz(), 0u);
    EXPECT_TRUE(b.d().command(kInit | kRsp | 0, 0).timed_out()) << "no clock, no answer";
}

TEST(EmmcHost, ResponseCrcIsFlaggedOnlyWhenTheCommandAsksForTheCheck)
{
    CardBench b(emmc_identity(kSectors));
    b.d().command(kInit | 0, 0);
    // R3 carries no CRC: checking it fails, not checking passes.
    EXPECT_TRUE(b.d().command(r3(1) | kChkCrc, 0x40FF8000).status & kRespCrc);
    EXPECT_FALSE(b.d().command(r3(1), 0x40FF8000).status & kRespCrc);
    // A long response where a short one was expected is a response error.
    identify_mmc(b.d());
    // CMD7 with address 0 deselects the card and takes it back to stand-by, the state in which
    // CMD9 is answered. Without it the card would stay silent, and the result would be a timeout
    // instead of a response error.
    b.d().command(r1(7), 0);
    EXPECT_TRUE(b.d().command(r1(9), 2u << 16).status & kRespErr);
}

TEST(EmmcHost, ShortReadsPackBytesLowestFirstAndEndInAPartialWord)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    // EXT_CSD read with a 6-byte block: the card's CRC framing fails, but the bytes arrive
    // packed into the FIFO as the host does it.
    SdmmcDriver& d = b.d();
    // The sizes go in before the command, because the command starts the transfer with whatever
    // they hold. Equal block size and byte count ask for a single block.
    d.write(reg::kBlksiz, 6);
    d.write(reg::kBytcnt, 6);
    // Writing ones clears the raw interrupt bits, so the kDto seen further down belongs to this
    // read.
    d.write(reg::kRintsts, ~0u);
    d.write(reg::kCmd, kStart | rd(8));
    // Bits 17 to 29 of the status register count the words in the FIFO. Six bytes fill one word
    // and half of the next, hence 2.
    EXPECT_EQ((d.read(reg::kStatus) >> 17) & 0x1FFF, 2u) << "two words for six bytes";
    // Each read pops a word. The two initialisers run left to right, so w0 is the older word.
    const uint32_t w0 = d.read(reg::kData), w1 = d.read(reg::kData);
    EXPECT_EQ(w0, 0u); // EXT_CSD bytes 0..3 are 0 on this card
    EXPECT_EQ(w1 >> 16, 0u) << "the second word holds bytes 4 and 5 in its low half only";
    EXPECT_TRUE(d.read(reg::kStatus) & (1u << 2));
    EXPECT_TRUE(d.read(reg::kRintsts) & kDto);
    // The value is of no interest; the read is made for its side effect on the empty FIFO.
    d.read(reg::kData);
    EXPECT_TRUE(d.read(reg::kRintsts) & kFifoRun) << "an empty FIFO read underruns";
}

TEST(EmmcHost, FifoHoldsThirtyTwoWordsAndOverrunsBeyond)
{
    CardBench b(emmc_identity(kSectors));
    SdmmcDriver& d = b.d();
    // No command is running, so nothing drains the FIFO and 32 writes fill it exactly. Status bit
    // 3 then reports full, and the 33rd write is the first to set kFifoRun.
    for (uint32_t i = 0; i < 32; ++i)
        d.write(reg::kData, i);
    EXPECT_TRUE(d.read(reg::kStatus) & (1u << 3));
    EXPECT_FALSE(d.read(reg::kRintsts) & kFifoRun);
    d.write(reg::kData, 99);
    EXPECT_TRUE(d.read(reg::kRintsts) & kFifoRun);
    // 0x12 combines the FIFO reset in bit 1 with the interrupt enable in bit 4.
    d.write(reg::kCtrl, 0x12); // FIFO reset
    EXPECT_TRUE(d.read(reg::kStatus) & (1u << 2));
}

TEST(EmmcHost, InterruptLineRisesForUnmaskedBitsWhileInterruptsAreEnabled)
{
    CardBench b(emmc_identity(kSectors));
    SdmmcDriver& d = b.d();
    d.command(kInit | 0, 0);
    // The interrupt log is global, so the checks below compare against this count and not against
    // fixed numbers.
    const unsigned after_enabled = g_irq_log.raised;
    EXPECT_GE(after_enabled, 1u);
    EXPECT_EQ(g_irq_log.last_mintsts & kCmdDone, kCmdDone);
    d.write(reg::kCtrl, 0x00); // interrupts off
    d.command(r3(1), 0x40FF8000);
    EXPECT_EQ(g_irq_log.raised, after_enabled);
    // The masked status reads 0 with interrupts off, although the raw command-done bit is still
    // pending, as the next step shows.
    EXPECT_EQ(d.read(reg::kMintsts), 0u);
    // The line follows a level: enabling interrupts over a pending bit raises it at once, with no
    // new command.
    d.write(reg::kCtrl, 0x10); // on again over the pending command-done bit
    EXPECT_EQ(g_irq_log.raised, after_enabled + 1);
    // Now the global enable stays on and the mask alone has to keep the line down.
    d.write(reg::kIntmask, 0);
    d.command(r3(1), 0x40FF8000);
    EXPECT_EQ(g_irq_log.raised, after_enabled + 1);
}

TEST(EmmcHost, CommandWaitingForThePreviousDataStaysUntakenWhileItRuns)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    SdmmcDriver& d = b.d();
    // A two-block read by the CPU stalls with the FIFO full.
    d.write(reg::kBlksiz, 512);
    d.write(reg::kBytcnt, 1024);
    d.write(reg::kCmdarg, 0);
    // 1024 bytes are 256 words and the FIFO holds 32, so the transfer cannot finish until the CPU
    // reads. Status bit 10 shows that it is still running.
    d.write(reg::kCmd, kStart | rd(18));
    EXPECT_TRUE(d.read(reg::kStatus) & (1u << 10));
    d.write(reg::kCmdarg, 2u << 16);
    d.write(reg::kCmd, kStart | r1(13));
    // The host clears kStart when it takes a command. Seeing it still set means CMD13 is waiting
    // behind the read.
    EXPECT_TRUE(d.read(reg::kCmd) & kStart);
    // Each read frees one FIFO word and lets the stalled transfer go on, until all 256 words have
    // passed and kDto is set.
    while (!(d.read(reg::kRintsts) & kDto))
        d.read(reg::kData);
    EXPECT_FALSE(d.read(reg::kCmd) & kStart) << "taken once the transfer ended";
}

TEST(EmmcHost, DmaMovesMultiBlockReadsAndWritesThroughChannel10)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    std::vector<uint8_t> data(8 * 512);
    // The bytes count up from 3 and wrap from 255 to 0.
    std::iota(data.begin(), data.end(), uint8_t(3));
    const Exchange w = b.d().write_data(wr(25), 16, 512, data, true);
    // The mask holds the error bits as well as kDto, so equality proves the transfer ended and
    // that neither error came with it.
    EXPECT_EQ(w.status & (kDataCrc | kEbe | kDto), kDto);
    b.system().clock().advance(1000000);
    b.d().command(r1(12) | kStop | (1u << 16), 0);
    std::vector<uint8_t> stored(data.size());
    // Reading the image directly checks the write without relying on the read path tested next.
    ASSERT_TRUE(b.system().image().read(CardArea::user, 16 * 512, stored));
    EXPECT_EQ(stored, data);

    std::vector<uint8_t> back(data.size());
    const Exchange r = b.d().read_data(rd(18), 16, 512, back, true);
    // CMD18 is open-ended, so CMD12 has to end it.
    b.d().command(r1(12) | kStop, 0);
    EXPECT_EQ(r.status & (kDataCrc | kDrto | kDto), kDto);
    EXPECT_EQ(back, data);
    const cx::kernel::DmaChannelState st = cx::kernel::dma_channel_state(kEmmcDmaChannel);
    // The channel's totals run across both transfers: one buffer each, and 4096 / 4 = 1024 words
    // each way, 2048 in all.
    EXPECT_EQ(st.buffers_done, 2u);
    EXPECT_EQ(st.units_moved, 2u * data.size() / 4);
    EXPECT_FALSE(st.running);
    EXPECT_EQ(b.system().host().counters().dma_units, 2u * data.size() / 4);
}

TEST(EmmcHost, DmaReadLeavesTheTailOfAnOddLengthForTheCpu)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    // EXT_CSD read as one 66-byte block (the card's CRC framing fails, the bytes still arrive):
    // a DMA buffer of 16 words takes the first 64 bytes, the last two stay in the FIFO.
    SdmmcDriver& d = b.d();
    // Static storage keeps the client valid after the test body, which ends without freeing the
    // channel.
    static cx41_dma_client client{"tail"};
    cx41_dma_request(kEmmcDmaChannel, &client, nullptr);
    cx41_dma_config(kEmmcDmaChannel, 4, 16);
    cx41_dma_devconfig(kEmmcDmaChannel, CX41_DMASRC_HW, kEmmcHostPhysBase + reg::kData);
    auto* buf = static_cast<uint8_t*>(kzalloc(64, GFP_KERNEL));
    // The buffer is queued and the channel started before the command goes out, so the channel is
    // ready when the first words arrive.
    ASSERT_EQ(cx41_dma_enqueue(kEmmcDmaChannel, buf, virt_to_phys(buf), 64), 0);
    // 0x30 is the interrupt enable in bit 4 together with the DMA enable in bit 5.
    d.write(reg::kCtrl, 0x30);
    cx41_dma_ctrl(kEmmcDmaChannel, CX41_DMAOP_START);
    d.write(reg::kBlksiz, 66);
    d.write(reg::kBytcnt, 66);
    d.write(reg::kCmd, kStart | rd(8));
    // 66 bytes make 17 words. DMA takes 16 of them and one is left, holding the last two bytes.
    EXPECT_EQ((d.read(reg::kStatus) >> 17) & 0x1FFF, 1u) << "the partial last word stays";
    EXPECT_EQ(cx::kernel::dma_channel_state(kEmmcDmaChannel).buffers_done, 1u);
    kfree(buf);
}

TEST(EmmcHost, DmaServiceRefusesWhatItCannotMove)
{
    CardBench b(emmc_identity(kSectors));
    static cx41_dma_client client{"refusals"}, other{"other"};
    ASSERT_EQ(cx41_dma_request(kEmmcDmaChannel, &client, nullptr), 0);
    EXPECT_EQ(cx41_dma_request(kEmmcDmaChannel, &other, nullptr), -EBUSY);
    // Channels count from 0, so the channel count itself is the first number out of range.
    EXPECT_EQ(cx41_dma_request(CX41_DMA_CHANNELS, &other, nullptr), -EINVAL);
    auto* buf = static_cast<uint8_t*>(kzalloc(512, GFP_KERNEL));
    EXPECT_LT(cx41_dma_enqueue(kEmmcDmaChannel, buf, virt_to_phys(buf), 512), 0)
        << "not configured yet";
    EXPECT_EQ(cx41_dma_config(kEmmcDmaChannel, 3, 16), -EINVAL);
    ASSERT_EQ(cx41_dma_config(kEmmcDmaChannel, 4, 16), 0);
    EXPECT_EQ(cx41_dma_devconfig(kEmmcDmaChannel, CX41_DMASRC_MEM, 0x10000000), -EINVAL)
        << "no device there";
    ASSERT_EQ(cx41_dma_devconfig(kEmmcDmaChannel, CX41_DMASRC_MEM, kEmmcHostPhysBase + 0x100), 0);
    // 510 is not a multiple of the 4-byte unit configured above.
    EXPECT_EQ(cx41_dma_enqueue(kEmmcDmaChannel, buf, virt_to_phys(buf), 510), -EINVAL);
    static uint8_t not_kernel[512];
    EXPECT_EQ(cx41_dma_enqueue(kEmmcDmaChannel, not_kernel, 0x1000, 512), -EFAULT);
    // The injected failure is used up by one enqueue: the next call fails and the same call after
    // it succeeds.
    cx::kernel::dma_fail_next_enqueues(1);
    EXPECT_EQ(cx41_dma_enqueue(kEmmcDmaChannel, buf, virt_to_phys(buf), 512), -ENOMEM);
    EXPECT_EQ(cx41_dma_enqueue(kEmmcDmaChannel, buf, virt_to_phys(buf), 512), 0);
    // Exactly one buffer is queued, so none of the refused calls left anything behind.
    EXPECT_EQ(cx::kernel::dma_channel_state(kEmmcDmaChannel).queued, 1u);
    cx41_dma_ctrl(kEmmcDmaChannel, CX41_DMAOP_STOP);
    EXPECT_EQ(cx::kernel::dma_channel_state(kEmmcDmaChannel).queued, 0u) << "stop drops the queue";
    // A client that does not own the channel cannot free it, and the owner's own call still
    // succeeds afterwards.
    EXPECT_EQ(cx41_dma_free(kEmmcDmaChannel, &other), -EINVAL);
    EXPECT_EQ(cx41_dma_free(kEmmcDmaChannel, &client), 0);
    kfree(buf);
}

TEST(EmmcHost, RemovedCardTimesOutAndComesBackPoweredUp)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    b.system().remove_card();
    // The card-detect bit is active low: 1 means the slot is empty.
    EXPECT_EQ(b.d().read(reg::kCdetect) & 1, 1u);
    EXPECT_TRUE(b.d().read(reg::kRintsts) & 1u) << "card-detect interrupt bit";
    EXPECT_TRUE(b.d().command(r1(13), 2u << 16).timed_out());
    b.system().insert_card();
    EXPECT_EQ(b.d().read(reg::kCdetect) & 1, 0u);
    EXPECT_EQ(b.card().state(), CardState::idle);
    EXPECT_TRUE(b.d().command(r1(13), 2u << 16).timed_out()) << "asleep until CMD0 with clocks";
    // Identification has to run again from the start, as the card came back without an address.
    EXPECT_EQ(identify_mmc(b.d()), 0xC0FF8080u);
}

TEST(EmmcHostDeathTest, UnknownRegisterIsALoudFailure)
{
    CardBench b(emmc_identity(kSectors));
    // The read runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(b.d().read(0x54), "names no register");
}

} // namespace
} // namespace cx::hw::test
