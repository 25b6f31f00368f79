// The card device manager over an identified eMMC: range checks and addressing of SDM_Read and
// SDM_Write, the retries, recoveries and clock lowering of the block routines, and the control
// codes of SDM_IOCtrl.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emmc/emmc.h"
#include "emmc/sdc.h"
#include "emmc_board.h"
#include "nand/flash_init.h"

namespace emmctest {
namespace {

using cx::hw::CardArea;
using cx::hw::CardFaultKind;

// Fixture tests boot a fresh card whose first 64 sectors hold a known pattern, call the device
// manager on slot 2, and compare the returned code with what the models saw: image contents,
// blocks moved, commands sent, card clock. Host counters run on from start-up, so tests record
// them before a call and check the difference. Injected faults are used up after a set number of
// hits, which lets a later read show that the card has recovered.
constexpr u32 kSectors = 0x40000;

class EmmcDeviceTest : public ::testing::Test {
protected:
    // The pattern goes straight into the image before start-up, so reads are checked against data
    // that the driver did not write itself. A failed assertion here keeps the test body from
    // running.
    void SetUp() override
    {
        ASSERT_TRUE(board.sys().image().write(CardArea::user, 0, SectorPattern(0, 64)));
        board.Start();
    }
    // Reads the image behind the driver's back, so that a check of SDM_Write does not depend on
    // SDM_Read.
    std::vector<uint8_t> OnCard(u32 sector, u32 count)
    {
        std::vector<uint8_t> out(size_t{count} * 512);
        EXPECT_TRUE(board.sys().image().read(CardArea::user, uint64_t{sector} * 512, out));
        return out;
    }

    // 0x40000 sectors of 512 bytes make 128 MiB; the last valid sector is 0x3FFFF.
    EmmcBoard board{cx::hw::emmc_identity(kSectors)};
};

TEST_F(EmmcDeviceTest, RangeChecksOfReadsAndWrites)
{
    struct Case {
        u32 cardId;
        u32 start;
        u32 count;
        u32 result;
    };
    // Each row holds for reads and writes alike. In the wrapping row the 32-bit sum is 1, which a
    // check of the sum alone would accept.
    const Case cases[] = {
        {2, kSectors - 1, 1, SDM_OK},
        {2, kSectors - 2, 2, SDM_OK},
        {2, kSectors, 1, SDM_ERR_PARAM},
        {2, 0, kSectors + 1, SDM_ERR_PARAM},
        {2, 5, 0, SDM_ERR_PARAM},
        {2, 0xFFFFFFFFu, 2, SDM_ERR_PARAM}, // start + count wraps around 32 bits
        {1, 0, 1, SDM_ERR_PARAM},
        {3, 0, 1, SDM_ERR_PARAM},
    };
    // Two sectors are enough, as no accepted row asks for more; the refused rows must not touch
    // the buffer's far end.
    ArenaBuffer buf(2 * 512);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cardId << ": " << c.start << "+" << c.count);
        uint64_t blocks
            = board.host().counters().blocks_read + board.host().counters().blocks_written;
        EXPECT_EQ(SDM_Read(c.cardId, c.start, c.count, buf.data()), c.result);
        EXPECT_EQ(SDM_Write(c.cardId, c.start, c.count, buf.data()), c.result);
        uint64_t moved
            = board.host().counters().blocks_read + board.host().counters().blocks_written - blocks;
        // The read and the write each move count blocks, so an accepted count of 2 gives 4. Zero
        // shows that a refused request moved no data at all.
        EXPECT_EQ(moved, c.result == SDM_OK ? 2u * c.count : 0u);
    }
}

TEST_F(EmmcDeviceTest, WriteProtectedCardRefusesWritesOnly)
{
    // Protection is set in the driver's record, not on the card, so the refusal under test comes
    // from the driver. The buffer is zero-filled: a write that slipped through would replace the
    // pattern in sector 0.
    board.record().writeProtect = 1;
    ArenaBuffer buf(512);
    EXPECT_EQ(SDM_Write(2, 0, 1, buf.data()), SDM_ERR_WRITE_PROTECT);
    EXPECT_EQ(SDM_Read(2, 0, 1, buf.data()), SDM_OK);
    EXPECT_EQ(OnCard(0, 1), SectorPattern(0, 1));
}

TEST_F(EmmcDeviceTest, CardMustBeIdentifiedAndOpen)
{
    // Walks slot 2 through its states: removed gives a parameter error, identified but not opened
    // gives not-open, and opened works again. Element 0 selects the slot.
    uintptr_t param[2] = {2, 0};
    ASSERT_EQ(SDM_IOCtrl(SDM_IOCTRL_REMOVE, param), SDM_OK);
    ArenaBuffer buf(512);
    EXPECT_EQ(SDM_Read(2, 0, 1, buf.data()), SDM_ERR_PARAM);
    EXPECT_EQ(board.host().card_clock_khz(), 0u);
    ASSERT_EQ(SDM_IOCtrl(SDM_IOCTRL_IDENTIFY, param), SDM_OK);
    EXPECT_EQ(SDM_Read(2, 0, 1, buf.data()), SDM_ERR_NOT_OPEN);
    EXPECT_EQ(SDM_Write(2, 0, 1, buf.data()), SDM_ERR_NOT_OPEN);
    ASSERT_EQ(SDM_Open(2), SDM_OK);
    // Sector 3 still holds the pattern from SetUp, so removal and renewed identification left the
    // data alone.
    EXPECT_EQ(SDM_Read(2, 3, 1, buf.data()), SDM_OK);
    EXPECT_EQ(buf.bytes(), SectorPattern(3, 1));
}

TEST_F(EmmcDeviceTest, OneSectorUsesTheSingleBlockCommandsAndSeveralAreStopped)
{
    ArenaBuffer buf(3 * 512);
    struct Case {
        u32 count;
        unsigned read, write;
        uint64_t stops;
    };
    for (Case c : {Case{1, 17, 24, 0}, Case{3, 18, 25, 1}}) {
        SCOPED_TRACE(c.count);
        uint64_t reads = board.Sent(c.read), writes = board.Sent(c.write), stops = board.Sent(12);
        // Sector 100 lies outside the prepared 64 sectors and the seed differs, so matching data
        // can come from this write alone.
        std::vector<uint8_t> data = SectorPattern(100, c.count, 5);
        memcpy(buf.data(), data.data(), data.size());
        ASSERT_EQ(SDM_Write(2, 100, c.count, buf.data()), SDM_OK);
        // Cleared so that the comparison cannot pass on bytes left over from the write.
        memset(buf.data(), 0, buf.size());
        ASSERT_EQ(SDM_Read(2, 100, c.count, buf.data()), SDM_OK);
        EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + data.size()), data);
        EXPECT_EQ(OnCard(100, c.count), data);
        EXPECT_EQ(board.Sent(c.read), reads + 1);
        EXPECT_EQ(board.Sent(c.write), writes + 1);
        // The write and the read each end with one CMD12 when they move several sectors: 2 for
        // three sectors, 0 for one.
        EXPECT_EQ(board.Sent(12), stops + 2 * c.stops);
    }
}

// The fault hits `command` for `times` hits; the three counts are the commands sent during the one
// call, and `lowered` tells whether the card clock must have dropped by its end.
struct RetryCase {
    const char* name;
    bool write;
    u32 count;
    CardFaultKind fault;
    int command;
    unsigned times;
    u32 result;
    uint64_t attempts; // data commands sent
    uint64_t stops;    // CMD12 sent
    uint64_t statusReads;
    bool lowered;
};

// Data errors are resent at a lower clock, three attempts at most: three CRC hits use them all and
// fail. One hit on a three-sector read costs two attempts and two stops, one after the bad
// transfer and one ending the good. A response timeout costs a CMD13 and a resend at full clock,
// while a response CRC or response error still completes in one attempt.
const RetryCase kRetries[] = {
    // A card sending several blocks is stopped after a bad one before the next attempt.
    {"read_data_crc_three_times", false, 3, CardFaultKind::data_crc, 18, 3, SDM_ERR_FAIL, 3, 3, 0,
        true},
    {"read_data_crc_once", false, 3, CardFaultKind::data_crc, 18, 1, SDM_OK, 2, 2, 0, true},
    {"read_one_sector_data_crc_once", false, 1, CardFaultKind::data_crc, 17, 1, SDM_OK, 2, 0, 0,
        true},
    {"read_start_bit_once", false, 1, CardFaultKind::data_start_bit, 17, 1, SDM_OK, 2, 1, 0, true},
    {"read_end_bit_once", false, 3, CardFaultKind::data_end_bit, 18, 1, SDM_OK, 2, 2, 0, true},
    {"read_data_timeout_once", false, 1, CardFaultKind::data_timeout, 17, 1, SDM_OK, 2, 1, 0, true},
    {"read_response_timeout_once", false, 1, CardFaultKind::response_timeout, 17, 1, SDM_OK, 2, 0,
        1, false},
    {"read_response_crc_several", false, 3, CardFaultKind::response_crc, 18, 1, SDM_OK, 1, 1, 0,
        false},
    {"read_response_crc_one", false, 1, CardFaultKind::response_crc, 17, 1, SDM_OK, 1, 0, 0, false},
    {"read_response_error_several", false, 3, CardFaultKind::response_error, 18, 1, SDM_OK, 1, 1, 0,
        false},
    {"write_data_crc_once", true, 3, CardFaultKind::data_crc, 25, 1, SDM_OK, 2, 2, 0, true},
    {"write_end_bit_three_times", true, 1, CardFaultKind::data_end_bit, 24, 3, SDM_ERR_FAIL, 3, 3,
        0, true},
    {"write_response_crc_several", true, 3, CardFaultKind::response_crc, 25, 1, SDM_OK, 1, 1, 0,
        false},
    {"write_response_timeout_once", true, 1, CardFaultKind::response_timeout, 24, 1, SDM_OK, 2, 0,
        1, false},
};

class EmmcRetryTest : public EmmcDeviceTest, public ::testing::WithParamInterface<RetryCase> { };

TEST_P(EmmcRetryTest, RetriesRecoversAndLowersTheClockOnDataErrors)
{
    const RetryCase& c = GetParam();
    // Set up after start-up, so the fault cannot disturb identification and its hits all fall on
    // the call below.
    board.Fault(c.fault, c.command, c.times);
    ArenaBuffer buf(c.count * 512);
    const std::vector<uint8_t> data = SectorPattern(40, c.count, 9);
    // For reads the buffer stays zero-filled, so the expected pattern can only have come from the
    // card.
    if (c.write)
        memcpy(buf.data(), data.data(), data.size());
    uint64_t attempts = board.Sent(static_cast<unsigned>(c.command));
    uint64_t stops = board.Sent(12);
    uint64_t statusReads = board.Sent(13);
    u32 ret
        = c.write ? SDM_Write(2, 40, c.count, buf.data()) : SDM_Read(2, 40, c.count, buf.data());
    EXPECT_EQ(ret, c.result);
    EXPECT_EQ(board.Sent(static_cast<unsigned>(c.command)) - attempts, c.attempts);
    EXPECT_EQ(board.Sent(12) - stops, c.stops);
    EXPECT_EQ(board.Sent(13) - statusReads, c.statusReads);
    // Lowering goes to 2 MHz below the identified 48 MHz; the divider gives 24 MHz.
    EXPECT_EQ(board.host().card_clock_khz(), c.lowered ? 24000u : 48000u);
    // The record keeps the identified clock even when the host now runs slower.
    EXPECT_EQ(board.record().freqKHz, 48000u);
    // A failed transfer promises nothing about the data, so contents are compared on success only.
    if (ret == SDM_OK) {
        if (c.write)
            EXPECT_EQ(OnCard(40, c.count), data);
        else
            EXPECT_EQ(buf.bytes(), SectorPattern(40, c.count));
    }
    // The card is usable afterwards.
    ArenaBuffer after(512);
    // All hits of the fault are spent by now, even in the three-hit rows, so this read must
    // succeed at whichever clock the call left.
    EXPECT_EQ(SDM_Read(2, 2, 1, after.data()), SDM_OK);
    EXPECT_EQ(after.bytes(), SectorPattern(2, 1));
}

// The case name becomes the test name's suffix, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, EmmcRetryTest, ::testing::ValuesIn(kRetries),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(EmmcDeviceTest, ResponseTimeoutWhoseStatusIsLostTooIsReturned)
{
    // With CMD17 alone timing out, the status read leads to a resend and success. Here that status
    // read times out as well, so the first call gives up and returns the timeout; both faults are
    // then spent and the second call works.
    board.Fault(CardFaultKind::response_timeout, 17, 1);
    board.Fault(CardFaultKind::response_timeout, 13, 1);
    ArenaBuffer buf(512);
    EXPECT_EQ(SDM_Read(2, 0, 1, buf.data()), SDM_ERR_RESP_TIMEOUT);
    EXPECT_EQ(SDM_Read(2, 0, 1, buf.data()), SDM_OK);
    EXPECT_EQ(buf.bytes(), SectorPattern(0, 1));
}

TEST_F(EmmcDeviceTest, ControlCodesAnswerPerSlotState)
{
    struct Case {
        u32 code;
        uintptr_t card;
        u32 result;
        uintptr_t param1; // expected afterwards
    };
    // Element 1 starts as 0x77, so that value afterwards means the code left it alone. The
    // capacity, serial and is-open queries overwrite it with 0 even when they refuse slot 1.
    const Case open[] = {
        {SDM_IOCTRL_GET_CAPACITY, 2, SDM_OK, kSectors},
        {SDM_IOCTRL_GET_PSN, 2, SDM_OK, 0x12345678},
        {SDM_IOCTRL_IS_OPEN, 2, SDM_OK, 1},
        {SDM_IOCTRL_GET_BOOT_SIZE, 2, SDM_OK, 256},
        {SDM_IOCTRL_WAIT_BUSY, 2, SDM_OK, 0x77},
        {SDM_IOCTRL_GET_CAPACITY, 1, SDM_ERR_PARAM, 0},
        {SDM_IOCTRL_GET_PSN, 1, SDM_ERR_PARAM, 0},
        {SDM_IOCTRL_IS_OPEN, 1, SDM_ERR_PARAM, 0},
        {SDM_IOCTRL_LOCK, 1, SDM_ERR_PARAM, 0x77},
        {SDM_IOCTRL_IDENTIFY, 3, SDM_ERR_PARAM, 0x77},
        {16, 2, SDM_ERR_PARAM, 0x77},
    };
    for (const Case& c : open) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " card " << c.card);
        uintptr_t param[4] = {c.card, 0x77, 0, 0};
        EXPECT_EQ(SDM_IOCtrl(c.code, param), c.result);
        EXPECT_EQ(param[1], c.param1);
    }

    // Identifying again without SDM_Open leaves the slot known but closed, the state the next
    // table needs.
    uintptr_t param[4] = {2, 0, 0, 0};
    ASSERT_EQ(SDM_IOCtrl(SDM_IOCTRL_REMOVE, param), SDM_OK);
    ASSERT_EQ(SDM_IOCtrl(SDM_IOCTRL_IDENTIFY, param), SDM_OK);
    // The queries, boot size included, again answer 0 on refusal, while the other codes leave 0x77
    // in place.
    const Case closed[] = {
        {SDM_IOCTRL_GET_CAPACITY, 2, SDM_ERR_NOT_OPEN, 0},
        {SDM_IOCTRL_GET_PSN, 2, SDM_ERR_NOT_OPEN, 0},
        {SDM_IOCTRL_IS_OPEN, 2, SDM_ERR_NOT_OPEN, 0},
        {SDM_IOCTRL_GET_BOOT_SIZE, 2, SDM_ERR_NOT_OPEN, 0},
        {SDM_IOCTRL_WAIT_BUSY, 2, SDM_ERR_NOT_OPEN, 0x77},
        {SDM_IOCTRL_SET_PASSWORD, 2, SDM_ERR_NOT_OPEN, 0x77},
        {SDM_IOCTRL_CLEAR_PASSWORD, 2, SDM_ERR_NOT_OPEN, 0x77},
        {SDM_IOCTRL_FORCE_ERASE, 2, SDM_ERR_NOT_OPEN, 0x77},
        {SDM_IOCTRL_LOCK, 2, SDM_ERR_NOT_OPEN, 0x77},
        {SDM_IOCTRL_UNLOCK, 2, SDM_ERR_NOT_OPEN, 0x77},
    };
    for (const Case& c : closed) {
        SCOPED_TRACE(testing::Message() << "closed: code " << c.code);
        uintptr_t p[4] = {c.card, 0x77, 0, 0};
        EXPECT_EQ(SDM_IOCtrl(c.code, p), c.result);
        EXPECT_EQ(p[1], c.param1);
    }
    // The boot-partition codes need no open slot.
    uintptr_t access[2] = {2, 1};
    EXPECT_EQ(SDM_IOCtrl(SDM_IOCTRL_ACCESS_PARTITION, access), SDM_OK);
    EXPECT_EQ(board.card().access_area(), CardArea::boot1);
}

TEST_F(EmmcDeviceTest, BootConfigurationValues)
{
    struct Case {
        u32 code;
        uintptr_t arg1, arg2;
        u32 result;
        unsigned index;
        uint8_t value;
    };
    // Rows build on one another, so their order matters. Byte 179 keeps the boot choice in bits 3
    // to 5 and the access area in bits 0 to 2: 0x12 is 2 and 2, boot from part 1 changes it to
    // 0x0A, and access 1 then gives 0x09. Byte 177 is arg1 * 4 + width - 1, so 1 and 3 give 0x06.
    const Case cases[] = {
        {SDM_IOCTRL_BOOT_FROM_ACCESS, 2, 0, SDM_OK, 179, 0x12},
        {SDM_IOCTRL_BOOT_FROM_PART1, 2, 0, SDM_OK, 179, 0x0A},
        {SDM_IOCTRL_ACCESS_PARTITION, 1, 0, SDM_OK, 179, 0x09},
        {SDM_IOCTRL_ACCESS_PARTITION, 0, 0, SDM_OK, 179, 0x08},
        {SDM_IOCTRL_BOOT_BUS_WIDTH, 1, 3, SDM_OK, 177, 0x06},
        {SDM_IOCTRL_BOOT_BUS_WIDTH, 0, 2, SDM_OK, 177, 0x01},
        {SDM_IOCTRL_BOOT_BUS_WIDTH, 1, 1, SDM_OK, 177, 0x04},
        {SDM_IOCTRL_BOOT_BUS_WIDTH, 0, 0x103, SDM_OK, 177, 0x02}, // low byte of the width
        {SDM_IOCTRL_BOOT_FROM_ACCESS, 8, 0, SDM_ERR_PARAM, 179, 0x08},
        {SDM_IOCTRL_ACCESS_PARTITION, 8, 0, SDM_ERR_PARAM, 179, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " " << c.arg1 << " " << c.arg2);
        uintptr_t param[3] = {2, c.arg1, c.arg2};
        EXPECT_EQ(SDM_IOCtrl(c.code, param), c.result);
        // Read from the card model, also after a refusal: 0x08 from the earlier row must still
        // stand.
        EXPECT_EQ(board.card().ext_csd(c.index), c.value);
    }
}

TEST(EmmcDeviceSdTest, BootPartitionCodesAreRefusedOnAnSdCard)
{
    // Builds its own board, since the fixture's card is an eMMC.
    EmmcBoard board(cx::hw::sd2_identity(0x100000, true));
    board.Start();
    for (u8* p = gIdDataBuf; p < gIdDataBuf + 2048; p++)
        ASSERT_EQ(*p, 0xA5) << "the user area must not pass for the ID data";
    uintptr_t param[3] = {2, 1, 0};
    for (u32 code : {SDM_IOCTRL_BOOT_FROM_ACCESS, SDM_IOCTRL_BOOT_FROM_PART1,
             SDM_IOCTRL_ACCESS_PARTITION, SDM_IOCTRL_BOOT_BUS_WIDTH})
        EXPECT_EQ(SDM_IOCtrl(code, param), SDM_ERR_UNSUPPORTED);
    ArenaBuffer buf(512);
    // The refused codes must leave the card readable.
    EXPECT_EQ(SDM_Read(2, 0, 1, buf.data()), SDM_OK);
}

} // namespace
} // namespace emmctest
