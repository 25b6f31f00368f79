// Card identification of every card kind through the eMMC start-up: the type, capacity, clock,
// bus width and timing each kind ends with (and that the tuned bus carries data to the right
// place), the operating-condition answers accepted and refused, the CID and CSD fields, the
// manufacturer index, the bounded address request and the eleven identification attempts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "emmc/emmc.h"
#include "emmc/sdc.h"
#include "emmc_board.h"
#include "kernel_control.h"

namespace emmctest {
namespace {

using cx::hw::CardArea;
using cx::hw::CardIdentity;

// This helper and the ones below take the identity by value and return the changed copy, so a test
// case can adjust one property without affecting another case.
CardIdentity WithLines(CardIdentity id, unsigned lines)
{
    id.bus_lines = lines;
    return id;
}

CardIdentity WithoutSdHighSpeed(CardIdentity id)
{
    id.sd_high_speed = false;
    return id;
}

CardIdentity WithSecCount(CardIdentity id, uint32_t sectors)
{
    // The sector count is four bytes, least significant first: 0x40000 is stored as 00 00 04 00.
    for (unsigned i = 0; i < 4; i++)
        id.ext_csd[cx::hw::ext_csd::kSecCount + i] = static_cast<uint8_t>(sectors >> (8 * i));
    return id;
}

CardIdentity WithOcr(CardIdentity id, uint32_t ocr)
{
    id.ocr = ocr;
    return id;
}

CardIdentity WithMid(CardIdentity id, uint8_t mid)
{
    cx::hw::set_register_bits(id.cid, 127, 120, mid);
    // The CID carries a checksum over its own contents, so it has to be sealed again after the
    // manufacturer field in bits 120 to 127 has changed.
    cx::hw::seal_register(id.cid);
    return id;
}

struct KindCase {
    const char* name;
    // The table holds a function instead of an identity, so the card description is built when its
    // test runs.
    std::function<CardIdentity()> identity;
    u32 type;
    u32 capacity;
    u32 freqKHz;
    // Bit 0 is set when the wide bus is in use and bit 1 when high speed is. So 3 means both, 2
    // high speed on one line, 1 a wide bus at normal speed.
    u32 mode;
    unsigned hostWidth;
    // This is the clock the controller really produces, which can be lower than freqKHz: 18000 is
    // asked for, but divider 2 gives 12000.
    u32 hostClockKHz;
};

// Capacities are in sectors, for byte-addressed cards too. The cases without high speed lose bit 1
// of the mode and keep the wide bus; the card with one line loses bit 0 and keeps the fast clock.
const KindCase kKinds[] = {
    {"emmc_sector_mode", [] { return cx::hw::emmc_identity(0x40000); }, 0x80, 0x40000, 48000, 3, 8,
        48000},
    {"emmc_byte_mode", [] { return cx::hw::emmc_identity(0x10000, 1, true); }, 0x40, 0x10000, 48000,
        3, 8, 48000},
    {"emmc_26mhz_high_speed", [] { return cx::hw::emmc_identity(0x40000, 1, false, 0x01); }, 0x80,
        0x40000, 24000, 3, 8, 24000},
    // TRAN_SPEED 0x32 gives 25000 kHz, limited to 18000 (12 MHz from the divider).
    {"emmc_without_high_speed", [] { return cx::hw::emmc_identity(0x40000, 1, false, 0x00); }, 0x80,
        0x40000, 18000, 1, 8, 12000},
    // The 8-bit test reads back the missing lines as ones: the 4-bit test decides.
    {"emmc_4_lines", [] { return WithLines(cx::hw::emmc_identity(0x40000), 4); }, 0x80, 0x40000,
        48000, 3, 4, 48000},
    {"emmc_1_line", [] { return WithLines(cx::hw::emmc_identity(0x40000), 1); }, 0x80, 0x40000,
        48000, 2, 1, 48000},
    {"emmc_sec_count_0_keeps_csd_size",
        [] { return WithSecCount(cx::hw::emmc_identity(0x10000, 1, true), 0); }, 0x40, 0x10000,
        48000, 3, 8, 48000},
    {"sd2_high_capacity", [] { return cx::hw::sd2_identity(0x100000, true); }, 0x04, 0x100000,
        48000, 3, 4, 48000},
    {"sd2_standard_capacity", [] { return cx::hw::sd2_identity(0x10000, false); }, 0x08, 0x10000,
        48000, 3, 4, 48000},
    {"sd2_without_high_speed",
        [] { return WithoutSdHighSpeed(cx::hw::sd2_identity(0x100000, true)); }, 0x04, 0x100000,
        24000, 1, 4, 24000},
    {"sd1", [] { return cx::hw::sd1_identity(0x10000); }, 0x10, 0x10000, 24000, 1, 4, 24000},
};

class EmmcIdentKindTest : public ::testing::TestWithParam<KindCase> { };

TEST_P(EmmcIdentKindTest, EndsTunedAndCarriesDataToTheRightSectors)
{
    const KindCase& c = GetParam();
    EmmcBoard board(c.identity());
    board.Start();
    const SDMCard& card = board.record();
    EXPECT_EQ(card.type, c.type);
    EXPECT_EQ(card.capacity, c.capacity);
    EXPECT_EQ(UserCapSize, c.capacity);
    EXPECT_EQ(card.freqKHz, c.freqKHz);
    EXPECT_EQ(card.mode, c.mode);
    EXPECT_EQ(board.host().bus_width(), c.hostWidth);
    EXPECT_EQ(board.host().card_clock_khz(), c.hostClockKHz);
    EXPECT_EQ(card.read, &_SDMMC_Read);
    EXPECT_EQ(card.write, &_SDMMC_Write);

    ArenaBuffer buf(4 * 512);
    // The data starts at sector 10, not 0, because address 0 is the same in bytes and in sectors.
    // A byte-addressed card needs 5120 here and a sector-addressed one 10; a mix-up would put the
    // data elsewhere.
    const std::vector<uint8_t> data = SectorPattern(10, 4);
    memcpy(buf.data(), data.data(), data.size());
    ASSERT_EQ(SDM_Write(2, 10, 4, buf.data()), SDM_OK);
    std::vector<uint8_t> onCard(data.size());
    // Reading the image directly checks the place on the card. A write and a read that were both
    // wrong by the same amount would still agree with each other.
    ASSERT_TRUE(board.sys().image().read(CardArea::user, 10 * 512, onCard));
    EXPECT_EQ(onCard, data);
    memset(buf.data(), 0, buf.size());
    ASSERT_EQ(SDM_Read(2, 10, 4, buf.data()), SDM_OK);
    EXPECT_EQ(buf.bytes(), data);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EmmcIdentKindTest, ::testing::ValuesIn(kKinds),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

struct OcrCase {
    const char* name;
    std::function<CardIdentity()> identity;
    u32 type;   // 0: refused
    u32 result; // of the identification
};

// Bit 31 reports the end of power-up and bit 30 the capacity class. An SD 2 card becomes type 0x04
// with bit 30 set and 0x08 without it, and an eMMC 0x80 or 0x40. The refused answers are an SD 2
// card with bit 24 set and an eMMC with bit 15 clear; the SD 1 card is accepted with bit 24 set.
const OcrCase kOcrs[] = {
    {"sd2_c0ff8080", [] { return WithOcr(cx::hw::sd2_identity(0x100000, true), 0xC0FF8080); }, 0x04,
        SDM_OK},
    {"sd2_80ff8000", [] { return cx::hw::sd2_identity(0x10000, false); }, 0x08, SDM_OK},
    {"sd2_80ff8080", [] { return WithOcr(cx::hw::sd2_identity(0x10000, false), 0x80FF8080); }, 0x08,
        SDM_OK},
    {"sd2_c1ff8000", [] { return WithOcr(cx::hw::sd2_identity(0x100000, true), 0xC1FF8000); }, 0,
        SDM_ERR_UNKNOWN_CARD},
    {"sd1_c1ff8000", [] { return WithOcr(cx::hw::sd1_identity(0x10000), 0xC1FF8000); }, 0x10,
        SDM_OK},
    {"emmc_c0ff8000", [] { return WithOcr(cx::hw::emmc_identity(0x40000), 0xC0FF8000); }, 0x80,
        SDM_OK},
    {"emmc_80ff8000", [] { return WithOcr(cx::hw::emmc_identity(0x10000, 1, true), 0x80FF8000); },
        0x40, SDM_OK},
    {"emmc_c0ff0080", [] { return WithOcr(cx::hw::emmc_identity(0x40000), 0xC0FF0080); }, 0,
        SDM_ERR_UNKNOWN_CARD},
};

class EmmcIdentOcrTest : public ::testing::TestWithParam<OcrCase> { };

TEST_P(EmmcIdentOcrTest, AcceptsOnlyTheKnownAnswers)
{
    const OcrCase& c = GetParam();
    EmmcBoard board(c.identity());
    s32 init = board.Init();
    if (c.type != 0) {
        EXPECT_EQ(init, 0);
        EXPECT_EQ(board.record().type, c.type);
        return;
    }
    EXPECT_EQ(init, -1);
    EXPECT_EQ(board.record().cardId, SDM_CARD_ID_FREE);
    uintptr_t param[2] = {2, 0};
    // Init only reports -1, so the identification is run once more through control code 0 to see
    // the reason for the refusal.
    EXPECT_EQ(SDM_IOCtrl(0, param), c.result);
    EXPECT_EQ(gSDCInfo[2].cardFreqKHz, 0u); // a card not identified leaves the clock off
}

INSTANTIATE_TEST_SUITE_P(Answers, EmmcIdentOcrTest, ::testing::ValuesIn(kOcrs),
    [](const ::testing::TestParamInfo<OcrCase>& info) { return std::string(info.param.name); });

TEST(EmmcIdentTest, RefusedSwitchesLeaveHostAndCardAgreeing)
{
    // CMD6 number 1 sets HS_TIMING, number 2 BUS_WIDTH; the card fails the one given.
    for (unsigned failing : {0u, 1u}) {
        SCOPED_TRACE(failing == 0 ? "high speed" : "bus width");
        EmmcBoard board(cx::hw::emmc_identity(0x40000));
        cx::hw::CardFaultRule rule;
        rule.kind = cx::hw::CardFaultKind::switch_error;
        rule.command = 6;
        // The rule lets this many CMD6 pass before it fails one, so 0 hits the timing switch and 1
        // the width switch.
        rule.skip = failing;
        board.faults().add(rule);
        board.Start();
        const SDMCard& card = board.record();
        // The two tunings are independent. Without high speed the card ends in mode 1 on 8 lines
        // at 12000 kHz; without the wide bus it ends in mode 2 on one line at 48000 kHz.
        EXPECT_EQ(card.mode, failing == 0 ? 1u : 2u);
        // The host may change its width only if the card did. With different widths on the two
        // sides the transfers below could not carry the data.
        EXPECT_EQ(board.host().bus_width(), board.card().bus_width());
        EXPECT_EQ(board.host().bus_width(), failing == 0 ? 8u : 1u);
        EXPECT_EQ(board.host().card_clock_khz(), failing == 0 ? 12000u : 48000u);
        ArenaBuffer buf(8 * 512);
        const std::vector<uint8_t> data = SectorPattern(20, 8);
        memcpy(buf.data(), data.data(), data.size());
        ASSERT_EQ(SDM_Write(2, 20, 8, buf.data()), SDM_OK);
        memset(buf.data(), 0, buf.size());
        ASSERT_EQ(SDM_Read(2, 20, 8, buf.data()), SDM_OK);
        EXPECT_EQ(buf.bytes(), data);
    }
}

TEST(EmmcIdentTest, EmmcRegistersAreDecodedInMmcLayout)
{
    EmmcBoard board(cx::hw::emmc_identity(0x40000));
    board.Start();
    const SDMCard& c = board.record();
    EXPECT_EQ(c.mid, 0x15);
    EXPECT_STREQ(c.oid, "\x01");
    EXPECT_STREQ(c.pnm, "CX41EM");
    EXPECT_EQ(c.prv, 0x10);
    EXPECT_EQ(c.psn, 0x12345678u);
    EXPECT_EQ(c.month, 6);
    // The MMC layout counts the year from 1997, so 2010 is stored as 13.
    EXPECT_EQ(c.year, 2010);
    // Bit 7 of the command classes is set, which is the class for card locking.
    EXPECT_EQ(c.ccc, 0x0F5);
    EXPECT_EQ(c.taac, 0x0Eu);
    EXPECT_EQ(c.nsac, 0u);
    EXPECT_EQ(c.r2wFactor, 2u);
    EXPECT_EQ(c.specVer, 105u);
    EXPECT_EQ(c.rca, 3);
    // The size is in sectors: 256 of them make 128 KiB.
    EXPECT_EQ(c.bootSize, 256u);
    EXPECT_EQ(c.locked, 0);
}

TEST(EmmcIdentTest, SdRegistersAreDecodedInSdLayout)
{
    EmmcBoard board(cx::hw::sd2_identity(0x100000, true));
    board.Start();
    const SDMCard& c = board.record();
    EXPECT_EQ(c.mid, 0x03);
    EXPECT_STREQ(c.oid, "CX");
    // The SD layout has a product name of five characters and an OEM field of two, against six
    // characters in the MMC layout. Decoding with the wrong layout would shift the fields that
    // follow.
    EXPECT_STREQ(c.pnm, "CXSDH");
    EXPECT_EQ(c.prv, 0x20);
    EXPECT_EQ(c.psn, 0x0BADCAFEu);
    EXPECT_EQ(c.month, 3);
    EXPECT_EQ(c.year, 2010);
    EXPECT_EQ(c.ccc, 0x5B5);
    EXPECT_EQ(c.specVer, 3u); // SD_SPEC 2
    // An SD card proposes its own address, so the value comes from the card model; an MMC card is
    // given its address by the host, which is the 3 in the test above.
    EXPECT_EQ(c.rca, 0xB368);
    EXPECT_EQ(c.bootSize, 0u);
}

TEST(EmmcIdentTest, ManufacturerIndexComesFromTheTable)
{
    // 0xFF as a result means that the manufacturer is not in the table. The ids 0x00 and 0xFF have
    // to miss as well, just like the unlisted 0x99.
    const std::pair<uint8_t, u32> cases[]
        = {{0x15, 0}, {0x45, 8}, {0xFE, 10}, {0x00, 0xFF}, {0xFF, 0xFF}, {0x99, 0xFF}};
    for (auto [mid, index] : cases) {
        SCOPED_TRACE(mid);
        EmmcBoard board(WithMid(cx::hw::emmc_identity(0x40000), mid));
        board.Start();
        EXPECT_EQ(MMC_GetMID(), index);
    }
}

TEST(EmmcIdentTest, SdAddressInUseIsRequestedAgain)
{
    CardIdentity id = cx::hw::sd2_identity(0x100000, true);
    // The first answer is address 0, which counts as taken, and the second is 0x1234. Two CMD3 are
    // therefore needed.
    id.rca_sequence = {0, 0x1234, 0, 0};
    id.rca_count = 2;
    EmmcBoard board(id);
    board.Start();
    EXPECT_EQ(board.record().rca, 0x1234);
    EXPECT_EQ(board.Sent(3), 2u);
}

TEST(EmmcIdentTest, SdAddressRequestIsBounded)
{
    CardIdentity id = cx::hw::sd2_identity(0x100000, true);
    id.rca_sequence = {0, 0, 0, 0}; // always the address a free slot holds
    EmmcBoard board(id);
    EXPECT_EQ(board.Init(), -1);
    // Each of the eleven identification attempts asks SD_RCA_ATTEMPTS times before it gives up.
    EXPECT_EQ(board.Sent(3), 11u * SD_RCA_ATTEMPTS);
    // A line is logged for each new attempt after a failure, so eleven attempts leave ten lines.
    EXPECT_EQ(LogLines("retry : 1"), 10u);
}

TEST(EmmcIdentTest, EmmcStillBusyAfter4000OperatingConditionAnswersIsNotIdentified)
{
    // With 3999 busy answers the 4000th one is ready and just in time; with 4000 the limit is used
    // up first. The pair pins the bound to the exact answer.
    for (unsigned busy : {3999u, 4000u}) {
        SCOPED_TRACE(busy);
        cx::hw::EmmcBoardConfig config;
        config.card.power_up_busy_answers = busy;
        EmmcBoard board(cx::hw::emmc_identity(0x40000), config);
        EXPECT_EQ(board.Init(), busy < 4000 ? 0 : -1);
        EXPECT_EQ(LogLines("retry : 2000"), busy < 4000 ? 0u : 10u);
    }
}

TEST(EmmcIdentTest, NoCardMeansElevenAttemptsAndTenRetryLines)
{
    EmmcBoard board(cx::hw::emmc_identity(0x40000));
    // The board is built with a card and loses it before Init, so no command gets an answer.
    board.sys().remove_card();
    EXPECT_EQ(board.Init(), -1);
    // CMD0 opens each attempt once, which makes its count the number of attempts.
    EXPECT_EQ(board.Sent(0), 11u);
    EXPECT_EQ(cx::kernel::log_count("retry : "), 10u);
    // Together with the total above this shows that all ten retry lines are of the same kind.
    EXPECT_EQ(LogLines("retry : 2000"), 10u);
    EXPECT_EQ(board.record().cardId, SDM_CARD_ID_FREE);
    // The failed start-up must leave the controller as before identification: clock off and a
    // single data line.
    EXPECT_EQ(board.host().card_clock_khz(), 0u);
    EXPECT_EQ(board.host().bus_width(), 1u);
}

} // namespace
} // namespace emmctest
