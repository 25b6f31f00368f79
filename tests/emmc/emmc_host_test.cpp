// The host controller layer on an identified eMMC: card clock dividers, bus width, the FIFO and
// DMA paths by length, the busy refusal and busy time-out, the response flags at and above the
// identification clock, and the clean-up after a response time-out, a start-bit error, a lost
// interrupt, a refused DMA transfer and a controller that never takes a command.
#include <gtest/gtest.h>

#include <cstring>

#include "dma_bus.h"
#include "emmc/emmc.h"
#include "emmc/sdc.h"
#include "emmc/sdc_regs.h"
#include "emmc_board.h"

namespace emmctest {
namespace {

using cx::hw::CardArea;
using cx::hw::CardFaultKind;
using cx::hw::CardFaultRule;

constexpr u32 kRca = 3; // the first MMC address
// CMD13 takes the card address in the upper 16 bits of its argument: 3 << 16 is 0x30000.
constexpr u32 kStatusWord = kRca << 16;
// The card state sits in bits 9 to 12 of the status response. State 4 is the transfer state, which
// gives 0x800 under the mask 0x1E00.
constexpr u32 kTranState = 4u << 9;

class EmmcHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sectors go straight into the card image before the start-up, so reads have known
        // data without depending on the write path.
        ASSERT_TRUE(board.sys().image().write(CardArea::user, 0, SectorPattern(0, 4)));
        board.Start();
    }

    // CMD16 with `len`, then one block of `len` bytes with `word` at address 0.
    u32 Block(u32 word, u32 len, void* buf)
    {
        u32 resp[4] = {};
        // A failure of CMD16 is recorded but does not stop the helper; the caller gets the result
        // of the data command alone. A fault armed for the data command therefore shows up in the
        // return value.
        EXPECT_EQ(SDC_BusRequest(2, SD_CMD16, len, resp, 0, 0, nullptr), SDM_OK);
        return SDC_BusRequest(2, word, 0, resp, len, len, buf);
    }
    // The counter runs on for the life of the board, so callers compare it before and after a
    // request.
    uint64_t DmaUnits() { return board.host().counters().dma_units; }
    // A request left the controller as the next one needs it: status clear, DMA off and stopped,
    // FIFO empty, the normal interrupt mask.
    void ExpectControllerIdle()
    {
        EXPECT_EQ(board.HostReg(SDMMC_RINTSTS), 0u);
        EXPECT_EQ(board.HostReg(SDMMC_CTRL) & SDMMC_CTRL_DMA_EN, 0u);
        EXPECT_NE(board.HostReg(SDMMC_STATUS) & SDMMC_STATUS_FIFO_EMPTY, 0u);
        EXPECT_EQ(board.HostReg(SDMMC_INTMASK), SDMMC_INTMASK_NORMAL);
        EXPECT_FALSE(cx::kernel::dma_channel_state(EMMC_DMA_CHANNEL).running);
    }
    // One sector read through the controller still works and returns the stored data.
    void ExpectReadWorks()
    {
        ArenaBuffer buf(512);
        u32 resp[4] = {};
        // The block length is set again because an earlier request may have failed before it got
        // that far or left another length behind.
        ASSERT_EQ(SDC_BusRequest(2, SD_CMD16, 512, resp, 0, 0, nullptr), SDM_OK);
        EXPECT_EQ(SDC_BusRequest(2, SD_CMD17, 0, resp, 512, 512, buf.data()), SDM_OK);
        EXPECT_EQ(buf.bytes(), SectorPattern(0, 1));
    }

    // gtest builds a new fixture for each test, so every test starts with its own board, on an
    // identified card and without the faults armed by another test.
    EmmcBoard board{cx::hw::emmc_identity(0x40000)};
};

TEST_F(EmmcHostTest, ClockDividerFollowsTheRequestedFrequency)
{
    struct Case {
        u32 khz;
        u32 divider;
        u32 cardClockKHz;
    };
    // The card clock is 48000 / (2 * divider), and divider 0 passes 48000 through. The divider is
    // rounded up so that the card never runs faster than asked: 18000 needs 1.33, takes 2 and gets
    // 12000; 46000 needs 0.52, takes 1 and gets 24000; 95 needs 252.6, takes 253 and gets 94 after
    // truncation.
    const Case cases[] = {
        {200, 120, 200},
        {400, 60, 400},
        {18000, 2, 12000},
        {24000, 1, 24000},
        {46000, 1, 24000},
        {48000, 0, 48000},
        {95, 253, 94},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.khz);
        EXPECT_EQ(SDC_UpdateCardFreq(2, c.khz), SDM_OK);
        EXPECT_EQ(board.HostReg(SDMMC_CLKDIV), c.divider);
        EXPECT_EQ(board.host().card_clock_khz(), c.cardClockKHz);
        // The record keeps the frequency that was asked for, not the one the divider reaches:
        // 46000 here while the card runs at 24000.
        EXPECT_EQ(gSDCInfo[2].cardFreqKHz, c.khz);
        EXPECT_EQ(board.HostReg(SDMMC_CLKENA), SDMMC_CLKENA_ON);
    }
}

TEST_F(EmmcHostTest, FrequencyTheDividerCannotReachLeavesTheClockOff)
{
    // 94 kHz would need 48000 / 188 = 255.3, rounded up to 256, one more than an eight-bit divider
    // holds. The row with 95 kHz and divider 253 is the neighbour that still works.
    EXPECT_EQ(SDC_UpdateCardFreq(2, 94), SDM_ERR_CONTROLLER);
    EXPECT_EQ(board.HostReg(SDMMC_CLKENA), 0u);
    EXPECT_EQ(board.host().card_clock_khz(), 0u);
}

TEST_F(EmmcHostTest, ZeroFrequencyIsRefusedWithTheClockRunning)
{
    // Unlike the unreachable frequency above, zero is refused before the clock is touched: the
    // record and the card both stay at the 48000 kHz set by the start-up.
    EXPECT_EQ(SDC_UpdateCardFreq(2, 0), SDM_ERR_PARAM);
    EXPECT_EQ(gSDCInfo[2].cardFreqKHz, 48000u);
    EXPECT_EQ(board.host().card_clock_khz(), 48000u);
}

TEST_F(EmmcHostTest, PowerSaveKeepsTheLowPowerBitWithTheClock)
{
    emmc_clk_power_save = 1;
    EXPECT_EQ(SDC_ControlClock(2, 1), SDM_OK);
    EXPECT_EQ(board.HostReg(SDMMC_CLKENA), SDMMC_CLKENA_ON | SDMMC_CLKENA_LOW_POWER);
    EXPECT_EQ(SDC_ControlClock(2, 0), SDM_OK);
    // Switching the clock off clears only the enable bit. The low-power bit stays, and the
    // recorded frequency drops to 0.
    EXPECT_EQ(board.HostReg(SDMMC_CLKENA), SDMMC_CLKENA_LOW_POWER);
    EXPECT_EQ(gSDCInfo[2].cardFreqKHz, 0u);
}

TEST_F(EmmcHostTest, BusWidthCodesMapToTheCardTypeRegister)
{
    // Codes 1, 2 and 3 stand for 1, 4 and 8 lines. The register uses bit 0 for 4 lines and bit 16
    // for 8, and neither for a single line.
    const std::pair<u32, u32> widths[] = {{1, 0}, {2, 1}, {3, 0x10000}};
    for (auto [code, ctype] : widths) {
        EXPECT_EQ(SDC_SetHostBusWidth(2, code), SDM_OK);
        EXPECT_EQ(board.HostReg(SDMMC_CTYPE), ctype);
    }
    for (u32 code : {0u, 4u}) {
        EXPECT_EQ(SDC_SetHostBusWidth(2, code), SDM_ERR_PARAM);
        // A refused code must not disturb the register, so it still holds the 8-line value from
        // the last accepted code.
        EXPECT_EQ(board.HostReg(SDMMC_CTYPE), 0x10000u);
    }
    u32 cap = 0;
    EXPECT_EQ(SDC_GetHostBusWidth(2, &cap), SDM_OK);
    // The capability is given as a width code, so 3 means 8 lines.
    EXPECT_EQ(cap, 3u);
}

TEST_F(EmmcHostTest, ShortTransfersUseTheFifoAndLongOnesTheDma)
{
    // The bus test takes any length: CMD19 writes the pattern, CMD14 reads it back inverted.
    struct Case {
        u32 len;
        uint64_t writeUnits;
        uint64_t readUnits;
    };
    // Units are 32-bit words, so 68 bytes make 17 and 512 bytes make 128; 0 means the FIFO path
    // was taken. The limits differ by direction: a read of 64 bytes still uses the FIFO and one of
    // 68 the DMA, while a write stays on the FIFO up to 128 bytes and changes over by 132.
    const Case cases[] = {
        {8, 0, 0},
        {64, 0, 0},
        {68, 0, 17},
        {128, 0, 32},
        {132, 33, 33},
        {512, 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> pattern = SectorPattern(3, 1, static_cast<uint8_t>(c.len));
        pattern.resize(c.len);
        ArenaBuffer buf(c.len);
        memcpy(buf.data(), pattern.data(), c.len);
        uint64_t before = DmaUnits();
        ASSERT_EQ(SDC_BusRequest(2, MMC_CMD19, 0, nullptr, c.len, c.len, buf.data()), SDM_OK);
        EXPECT_EQ(DmaUnits() - before, c.writeUnits);
        // Clearing the buffer makes sure that the bytes compared below came from the card and are
        // not left over from the write.
        memset(buf.data(), 0, c.len);
        before = DmaUnits();
        ASSERT_EQ(SDC_BusRequest(2, MMC_CMD14, 0, nullptr, c.len, c.len, buf.data()), SDM_OK);
        EXPECT_EQ(DmaUnits() - before, c.readUnits);
        for (uint8_t& b : pattern)
            b = static_cast<uint8_t>(~b);
        EXPECT_EQ(buf.bytes(), pattern);
        ExpectControllerIdle();
    }
}

TEST_F(EmmcHostTest, SixByteReadTakesTheLastTwoBytesFromTheLowHalfOfAWord)
{
    // The buffer is two bytes longer than the transfer. Those two must keep 0xEE, which shows that
    // the tail is stored as two bytes and not as a whole word.
    ArenaBuffer buf(8, 0xEE);
    const uint8_t pattern[6] = {0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99};
    memcpy(buf.data(), pattern, 6);
    ASSERT_EQ(SDC_BusRequest(2, MMC_CMD19, 0, nullptr, 6, 6, buf.data()), SDM_OK);
    memset(buf.data(), 0xEE, 8);
    ASSERT_EQ(SDC_BusRequest(2, MMC_CMD14, 0, nullptr, 6, 6, buf.data()), SDM_OK);
    // CMD14 returns the complement of the pattern, so 0xEE comes back as 0x11 and 0x99 as 0x66.
    EXPECT_EQ(buf.bytes(), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xEE, 0xEE}));
}

TEST_F(EmmcHostTest, DataCommandWithoutBytesIsRefused)
{
    ArenaBuffer buf(512);
    uint64_t sent = board.Sent(17);
    // The block length is 512 but the data length is 0. The unchanged CMD17 count shows that the
    // refusal comes before the command is sent.
    EXPECT_EQ(SDC_BusRequest(2, SD_CMD17, 0, nullptr, 512, 0, buf.data()), SDM_ERR_PARAM);
    EXPECT_EQ(board.Sent(17), sent);
}

TEST_F(EmmcHostTest, CommandThatWaitsForTheDataLineIsRefusedWhileTheCardIsBusy)
{
    CardFaultRule busy;
    busy.kind = CardFaultKind::busy;
    busy.command = 13;
    // The card stays busy for 200 microseconds after CMD13. CMD13 itself succeeds, the CMD16 that
    // follows is refused without being sent, and the same CMD16 passes once the busy wait has
    // returned.
    busy.busy_ns = 200'000;
    board.faults().add(busy);
    u32 resp[4] = {};
    ASSERT_EQ(SDC_BusRequest(2, SD_CMD13, kStatusWord, resp, 0, 0, nullptr), SDM_OK);
    uint64_t sent = board.Sent(16);
    EXPECT_EQ(SDC_BusRequest(2, SD_CMD16, 512, resp, 0, 0, nullptr), SDM_ERR_BUSY);
    EXPECT_EQ(board.Sent(16), sent);
    EXPECT_EQ(SDC_WaitCardBusy(2), SDM_OK);
    EXPECT_EQ(SDC_BusRequest(2, SD_CMD16, 512, resp, 0, 0, nullptr), SDM_OK);
}

TEST_F(EmmcHostTest, WriteBusyBeyondTheBusyTimeoutFails)
{
    CardFaultRule busy;
    busy.kind = CardFaultKind::busy;
    busy.command = 24;
    // The card holds busy for 5 seconds after the write, longer than the driver is willing to
    // wait.
    busy.busy_ns = 5'000'000'000ull;
    board.faults().add(busy);
    ArenaBuffer buf(512);
    EXPECT_EQ(Block(SD_CMD24, 512, buf.data()), SDM_ERR_BUSY);
}

TEST_F(EmmcHostTest, ResponseFlagsCountOnlyAboveTheIdentificationClock)
{
    struct Case {
        u32 khz;
        CardFaultKind fault;
        u32 result;
    };
    // The limit is 400 inclusive. Both frequencies lead to divider 60 (48000 / 802 is 59.85,
    // rounded up), so the card clock is the same and it is the requested frequency that decides
    // whether the flag counts.
    const Case cases[] = {
        {400, CardFaultKind::response_crc, SDM_OK},
        {401, CardFaultKind::response_crc, SDM_ERR_RESP_CRC},
        {400, CardFaultKind::response_error, SDM_OK},
        {401, CardFaultKind::response_error, SDM_ERR_RESP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.khz);
        ASSERT_EQ(SDC_UpdateCardFreq(2, c.khz), SDM_OK);
        board.Fault(c.fault, 13);
        u32 resp[4] = {};
        EXPECT_EQ(SDC_BusRequest(2, SD_CMD13, kStatusWord, resp, 0, 0, nullptr), c.result);
        EXPECT_EQ(resp[0] & 0x1E00u, kTranState); // the response was copied either way
    }
}

TEST_F(EmmcHostTest, ResponseTimeoutOfADmaReadStopsTheDmaAndResetsTheFifo)
{
    board.Fault(CardFaultKind::response_timeout, 17);
    ArenaBuffer buf(512);
    uint64_t fifoResets = board.host().counters().fifo_resets;
    // The fault is armed for CMD17, so the CMD16 inside the helper passes. At 512 bytes the read
    // is above the FIFO limit, so a DMA transfer is already queued when the response fails to
    // arrive and has to be taken back.
    EXPECT_EQ(Block(SD_CMD17, 512, buf.data()), SDM_ERR_RESP_TIMEOUT);
    EXPECT_GT(board.host().counters().fifo_resets, fifoResets);
    EXPECT_GT(cx::kernel::dma_channel_state(EMMC_DMA_CHANNEL).stops, 0u);
    ExpectControllerIdle();
    ExpectReadWorks();
}

TEST_F(EmmcHostTest, StartBitErrorStopsTheCardAndUnmasksTheStartBitInterrupt)
{
    board.Fault(CardFaultKind::data_start_bit, 18, 1, 1);
    ArenaBuffer buf(2048);
    uint64_t stops = board.Sent(12);
    u32 resp[4] = {};
    // The request asks for four blocks of 512 bytes. CMD18 has no block count of its own, so the
    // card goes on sending until CMD12, which must go out exactly once even though the data
    // failed.
    EXPECT_EQ(SDC_BusRequest(2, SD_CMD18, 0, resp, 512, 2048, buf.data()), SDM_ERR_START_BIT);
    EXPECT_EQ(board.Sent(12), stops + 1);
    // The check of the interrupt mask in this helper is what proves that the start-bit interrupt
    // is enabled again.
    ExpectControllerIdle();
    ExpectReadWorks();
}

TEST_F(EmmcHostTest, LostInterruptFailsTheRequestInsteadOfHanging)
{
    // A lost edge is picked up by the next interrupt (the status stays set), so only losing the
    // last interrupt of a request leaves a wait without its event.
    for (u32 word : {SD_CMD13, SD_CMD17}) {
        SCOPED_TRACE(word & CMD_INDEX);
        // CMD13 waits for one event and CMD17 for two, the command and then the data. Losing 1 and
        // 2 interrupts therefore takes the last one of each request.
        board.host().faults().lose_interrupts = word == SD_CMD13 ? 1 : 2;
        ArenaBuffer buf(512);
        u32 resp[4] = {};
        u32 arg = word == SD_CMD13 ? kStatusWord : 0;
        u32 len = word == SD_CMD13 ? 0 : 512;
        EXPECT_EQ(SDC_BusRequest(2, word, arg, resp, len, len, buf.data()), SDM_ERR_CONTROLLER);
        ExpectControllerIdle();
        ExpectReadWorks();
    }
}

TEST_F(EmmcHostTest, RefusedDmaTransferFailsBeforeTheCommandGoesOut)
{
    for (u32 word : {SD_CMD17, SD_CMD24}) {
        SCOPED_TRACE(word & CMD_INDEX);
        ArenaBuffer buf(512);
        // CMD16 moves no data, so the refused transfer hits the data command that follows it. 512
        // bytes is above the FIFO limit in both directions, so the read and the write both reach
        // the DMA.
        cx::kernel::dma_fail_next_enqueues(1);
        uint64_t sent = board.Sent(word & CMD_INDEX);
        EXPECT_EQ(Block(word, 512, buf.data()), SDM_ERR_CONTROLLER);
        // The count shows the order of steps: the DMA is queued first, and the command is not
        // issued when that fails.
        EXPECT_EQ(board.Sent(word & CMD_INDEX), sent);
        ExpectControllerIdle();
    }
    ExpectReadWorks();
}

TEST_F(EmmcHostTest, ControllerThatKeepsTheStartBitFailsTheRequest)
{
    // The start bit reads as set for the next 20000 reads, more than the driver polls before it
    // gives up.
    board.host().faults().hold_start_bit_reads = 20000;
    u32 resp[4] = {};
    EXPECT_EQ(SDC_BusRequest(2, SD_CMD13, kStatusWord, resp, 0, 0, nullptr), SDM_ERR_CONTROLLER);
    board.host().faults().hold_start_bit_reads = 0;
}

TEST_F(EmmcHostTest, ControllerResetThatNeverEndsIsReported)
{
    board.host().faults().hold_reset_reads = 2000;
    EXPECT_EQ(SDC_ResetController(2), SDM_ERR_CONTROLLER);
    board.host().faults().hold_reset_reads = 0;
    // With the fault gone the same call succeeds, so a reset that timed out does not block a later
    // one. The registers below must then hold the full set-up again.
    EXPECT_EQ(SDC_ResetController(2), SDM_OK);
    EXPECT_EQ(board.HostReg(SDMMC_CTRL), SDMMC_CTRL_INT_EN);
    EXPECT_EQ(board.HostReg(SDMMC_FIFOTH), SDMMC_FIFOTH_VALUE);
    // 48000 clocks of a 48 MHz clock make one millisecond, so the debounce time is 25 ms.
    EXPECT_EQ(board.HostReg(SDMMC_DEBNCE), 48000u * 25u);
    EXPECT_EQ(board.HostReg(SDMMC_INTMASK), SDMMC_INTMASK_NORMAL);
}

TEST_F(EmmcHostTest, ControllersWithoutAWindowAreNeverDriven)
{
    // Only controller 2 is present. The others are refused with a parameter error, both below and
    // above that number.
    for (u32 id : {0u, 1u, 3u}) {
        EXPECT_EQ(SDC_BusRequest(id, SD_CMD13, 0, nullptr, 0, 0, nullptr), SDM_ERR_PARAM);
        EXPECT_EQ(SDC_UpdateCardFreq(id, 400), SDM_ERR_PARAM);
        EXPECT_EQ(SDC_ResetController(id), SDM_ERR_PARAM);
    }
    EXPECT_EQ(SDC_IsCardIdValid(2), 1u);
    EXPECT_EQ(SDC_IsCardIdValid(3), 0u);
}

} // namespace
} // namespace emmctest
