// The card models through the host model: identification of each card kind, commands refused
// by the state machine, addressing, bus tests, switches and the clock they allow, and locking.
#include <gtest/gtest.h>

#include <array>

#include "emmc_card_fixture.h"

namespace cx::hw::test {
namespace {

// No card state passes between tests: each builds its own CardBench on a newly created image,
// drives it with raw command words and compares response words, status bits and the model's state.
// Valid sectors run from 0 to 8191, so kSectors itself doubles as the first address past the end.
constexpr uint32_t kSectors = 8192; // 4 MiB

struct KindCase {
    const char* name;
    CardIdentity id;
    // OCR of the last, ready answer. Bit 31 says power-up is done and bit 30 says the card takes
    // sector addresses, so 0xC0FF8080 and 0x80FF8080 are the same eMMC card in sector and in byte
    // mode.
    uint32_t ready_ocr;
};

TEST(EmmcCard, EachKindAnswersItsIdentificationSequence)
{
    const KindCase cases[] = {
        {"emmc-sector", emmc_identity(kSectors), 0xC0FF8080},
        {"emmc-byte", emmc_identity(kSectors, 1, true), 0x80FF8080},
        {"sd2-high", sd2_identity(kSectors, true), 0xC0FF8000},
        {"sd2-standard", sd2_identity(kSectors, false), 0x80FF8000},
        {"sd1", sd1_identity(kSectors), 0x80FF8000},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        CardBench b(c.id);
        SdmmcDriver& d = b.d();
        d.command(kInit | 0, 0);
        const bool mmc = c.id.kind == CardKind::emmc;
        // The probes the identification starts with: only an SD 2.00 card answers CMD8, no
        // memory card answers CMD5, only SD cards answer CMD55.
        const Exchange cmd8 = d.command(r1(8), 0x1AA);
        EXPECT_EQ(cmd8.timed_out(), c.id.kind != CardKind::sd2);
        if (!cmd8.timed_out()) {
            // A CMD8 answer echoes the argument, voltage range and check pattern alike.
            EXPECT_EQ(cmd8.resp[0], 0x1AAu);
        }
        EXPECT_TRUE(d.command(r3(5), 0).timed_out());
        EXPECT_EQ(d.command(r1(55), 0).timed_out(), mmc);
        // CMD0 again, so that identification starts from idle and not from whatever the probes
        // left behind, such as a pending CMD55.
        d.command(kInit | 0, 0);

        uint32_t ocr;
        // An eMMC card is given its address by the host, an SD card picks its own; so this 2
        // stands for eMMC and identify_sd overwrites it for SD.
        uint16_t rca = 2;
        if (mmc) {
            ocr = identify_mmc(d, rca);
        } else {
            ocr = identify_sd(d, c.id.kind == CardKind::sd2, &rca);
            EXPECT_EQ(rca, c.id.rca_sequence[0]);
        }
        EXPECT_EQ(ocr, c.ready_ocr);
        EXPECT_EQ(b.card().state(), CardState::tran);
        // CID and CSD come back as the four response words of the registers.
        d.command(r1(7), 0); // deselect
        EXPECT_EQ(b.card().state(), CardState::stby);
        // CMD9 and CMD10 are taken in stby and not in tran, hence the deselect above. The address
        // goes in the upper half of the argument: 2 becomes 0x20000.
        const Exchange cid = d.command(r2(10), uint32_t(rca) << 16);
        const Exchange csd = d.command(r2(9), uint32_t(rca) << 16);
        const auto cid_words = register_words(c.id.cid), csd_words = register_words(c.id.csd);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(cid.resp[i], cid_words[i]);
            EXPECT_EQ(csd.resp[i], csd_words[i]);
        }
        EXPECT_EQ(cid.status & (kRespCrc | kRespErr | kRto), 0u);
    }
}

// A busy answer already carries the whole OCR except bit 31: three times 0x40FF8080, then
// 0xC0FF8080 on the fourth CMD1. The card enters ready with that last answer.
TEST(EmmcCard, PowerUpBusyAnswersComeBeforeTheReadyOcr)
{
    EmmcBoardConfig board;
    board.card.power_up_busy_answers = 3;
    CardBench b(emmc_identity(kSectors), board);
    b.d().command(kInit | 0, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(b.d().command(r3(1), 0x40FF8000).resp[0], 0x40FF8080u);
    EXPECT_EQ(b.d().command(r3(1), 0x40FF8000).resp[0], 0xC0FF8080u);
    EXPECT_EQ(b.card().state(), CardState::ready);
}

// The ACMD41 argument has bit 30 set, so the host does claim high-capacity support; the missing
// CMD8 alone keeps the card busy. Ten rounds show that it is not just a slow power-up.
TEST(EmmcCard, HighCapacitySdCardStaysBusyForAHostWithoutCmd8)
{
    CardBench b(sd2_identity(kSectors, true));
    b.d().command(kInit | 0, 0);
    for (int i = 0; i < 10; ++i) {
        // CMD55 covers just the one command after it, so it is repeated before each ACMD41.
        b.d().command(r1(55), 0);
        EXPECT_FALSE(b.d().command(r3(41), 0x40FF8000).resp[0] & (1u << 31));
    }
}

// The same CMD1 is sent twice, and the CMD0 with kInit between them is the sole difference, so the
// first time-out can only come from the missing clocks.
TEST(EmmcCard, FirstCommandAfterPowerUpNeedsTheInitialisationClocks)
{
    CardBench b(emmc_identity(kSectors));
    EXPECT_TRUE(b.d().command(r3(1), 0x40FF8000).timed_out());
    b.d().command(kInit | 0, 0);
    EXPECT_FALSE(b.d().command(r3(1), 0x40FF8000).timed_out());
}

// A command its state does not accept gets no response, leaves the state alone and shows
// ILLEGAL_COMMAND in the next status.
TEST(EmmcCard, StateRefusalsTimeOutAndReportIllegalCommand)
{
    struct Refusal {
        const char* name;
        bool selected; // in tran (else stby)
        uint32_t word, arg;
    };
    // Arguments are ones the card would accept in the right state, so the state is what refuses
    // them: CMD9 carries 0x20000, the card's own address 2. CMD12 has no transfer to stop, and
    // CMD14 needs a CMD19 before it.
    const Refusal refusals[] = {
        {"read in stby", false, r1(17), 0},
        {"write in stby", false, r1(24), 0},
        {"CMD2 in stby", false, r2(2), 0},
        {"CMD1 in tran", true, r3(1), 0x40FF8000},
        {"CMD3 in tran", true, r1(3), 0x30000},
        {"CMD9 in tran", true, r2(9), 0x20000},
        {"CMD12 in tran", true, r1(12), 0},
        {"bus test read without a bus test write", true, r1(14), 0},
        {"unknown index", true, r1(60), 0},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // A new card for each row keeps an ILLEGAL_COMMAND flag of one row from showing up in the
        // next.
        CardBench b(emmc_identity(kSectors));
        identify_mmc(b.d());
        // identify_mmc leaves the card selected, in tran; CMD7 with address 0 takes it back to
        // stby.
        if (!r.selected)
            b.d().command(r1(7), 0);
        const CardState before = b.card().state();
        EXPECT_TRUE(b.d().command(r.word, r.arg).timed_out());
        EXPECT_EQ(b.card().state(), before);
        const uint32_t st = b.status();
        EXPECT_TRUE(st & card_status::kIllegalCommand);
        // Bits 12 to 9 of the status hold the current state, so the CardState values must equal
        // the standard's numbers: stby 3, tran 4. A card in tran shows 0x800 here.
        EXPECT_EQ((st >> 9) & 0xF, uint32_t(before));
        // Reading the status clears the flag, so a second CMD13 must find it gone.
        EXPECT_FALSE(b.status() & card_status::kIllegalCommand) << "reported once";
    }
}

TEST(EmmcCard, SectorAndByteAddressingReachTheSameBlock)
{
    std::array<uint8_t, 512> block{};
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 7 + 1);
    for (bool byte_mode : {false, true}) {
        SCOPED_TRACE(byte_mode ? "byte" : "sector");
        CardBench b(emmc_identity(kSectors, 1, byte_mode));
        identify_mmc(b.d());
        // Sector 5 is argument 5 in sector mode and 2560 in byte mode.
        const uint32_t arg = byte_mode ? 5 * 512 : 5;
        EXPECT_EQ(b.d().write_data(wr(24), arg, 512, block).status & (kDataCrc | kEbe), 0u);
        std::array<uint8_t, 512> stored{};
        // Looks in the image directly, at byte 2560. A write and a read that mapped the address
        // wrongly in the same way would still agree with each other, and this check would catch
        // them.
        ASSERT_TRUE(b.system().image().read(CardArea::user, 5 * 512, stored));
        EXPECT_EQ(stored, block);
        std::array<uint8_t, 512> back{};
        EXPECT_EQ(b.d().read_data(rd(17), arg, 512, back).status & (kDataCrc | kDrto), 0u);
        EXPECT_EQ(back, block);
    }
}

TEST(EmmcCard, BadAddressesAnswerWithErrorBitsAndSendNoData)
{
    struct BadAddress {
        bool byte_mode;
        uint32_t arg;
        uint32_t bit;
    };
    // 8192 and 8192 * 512 both name the first sector past the end, one in each mode. 513 lies
    // inside the card but is no multiple of 512, so it is an alignment error and not a range
    // error.
    const BadAddress cases[] = {
        {false, kSectors, card_status::kOutOfRange},
        {true, kSectors * 512u, card_status::kOutOfRange},
        {true, 513, card_status::kAddressError},
    };
    for (const BadAddress& c : cases) {
        CardBench b(emmc_identity(kSectors, 1, c.byte_mode));
        identify_mmc(b.d());
        std::array<uint8_t, 512> out{};
        const Exchange e = b.d().read_data(rd(17), c.arg, 512, out);
        EXPECT_TRUE(e.resp[0] & c.bit);
        // The command itself is answered, with the error bit in its response; the host then waits
        // for data that never comes and ends with a read time-out. The card has not left tran.
        EXPECT_TRUE(e.status & kDrto);
        EXPECT_EQ(b.card().state(), CardState::tran);
    }
}

// The bus test answers the inverse of what it received on the lines the card has; data at a
// width the card was not switched to fails its CRC.
TEST(EmmcCard, BusTestShowsTheWiredLines)
{
    struct Wiring {
        unsigned lines;
        unsigned host_width;
        bool passes;
    };
    // What counts is whether the card has at least as many lines as the host uses: 4 lines fail at
    // width 8, while 8 lines pass at width 4.
    const Wiring cases[] = {{8, 8, true}, {4, 8, false}, {4, 4, true}, {1, 4, false}, {8, 4, true}};
    for (const Wiring& w : cases) {
        SCOPED_TRACE(std::to_string(w.lines) + " lines, host " + std::to_string(w.host_width));
        CardIdentity id = emmc_identity(kSectors);
        id.bus_lines = w.lines;
        CardBench b(id);
        identify_mmc(b.d());
        // Just the host changes width. The bus test works before any CMD6, which is how a host can
        // find out the width to switch to.
        b.d().width(w.host_width);
        // Both patterns drive each line high and low: 0x55 and 0xAA alternate over 8 lines, and
        // the nibbles 5 and A do so over 4.
        const std::vector<uint8_t> pattern = w.host_width == 8
            ? std::vector<uint8_t>{0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA}
            : std::vector<uint8_t>{0x5A, 0x5A, 0x5A, 0x5A};
        b.d().write_data(wr(19), 0, uint32_t(pattern.size()), pattern);
        // Starts as zeros, so a read that delivers nothing cannot pass for a good answer.
        std::vector<uint8_t> back(pattern.size());
        b.d().read_data(rd(14), 0, uint32_t(back.size()), back);
        // Inverted, 0x55 comes back as 0xAA, 0xAA as 0x55 and 0x5A as 0xA5. The leading bytes are
        // enough to decide.
        const bool ok = w.host_width == 8 ? back[0] == 0xAA && back[1] == 0x55 : back[0] == 0xA5;
        EXPECT_EQ(ok, w.passes);
        EXPECT_EQ(b.card().state(), CardState::tran);
    }
}

// The host goes to 8 bits first while the card still sends on one line, so the read fails. The
// CMD6 goes over the command line, which the width does not touch, and can therefore still repair
// the mismatch.
TEST(EmmcCard, DataFailsItsCrcUntilTheCardIsSwitchedToTheHostWidth)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    b.d().width(8);
    std::array<uint8_t, 512> out{};
    EXPECT_TRUE(b.d().read_data(rd(17), 0, 512, out).status & kDataCrc);
    b.d().command(r1(6) | (1u << 16), 0x03B70200); // BUS_WIDTH = 8 bits
    EXPECT_EQ(b.card().bus_width(), 8u);
    EXPECT_EQ(b.d().read_data(rd(17), 0, 512, out).status & kDataCrc, 0u);
}

// 48 MHz needs high-speed timing and the 52 MHz card type; refused switches say SWITCH_ERROR.
TEST(EmmcCard, HighSpeedSwitchDecidesTheClockTheDataTakes)
{
    struct Speed {
        uint8_t card_type;
        bool switch_hs;
        bool clean_at_48mhz;
        bool switch_refused;
    };
    // Card type bit 0 stands for 26 MHz and bit 1 for 52 MHz. 0x01 accepts the high-speed switch
    // yet is still too slow for 48 MHz; 0x00 offers neither speed, so the switch is refused.
    const Speed cases[] = {
        {0x03, false, false, false},
        {0x03, true, true, false},
        {0x01, true, false, false},
        {0x00, true, false, true},
    };
    for (const Speed& s : cases) {
        SCOPED_TRACE("card type " + std::to_string(s.card_type) + (s.switch_hs ? " HS" : ""));
        CardBench b(emmc_identity(kSectors, 1, false, s.card_type));
        identify_mmc(b.d());
        if (s.switch_hs) {
            const Exchange e = b.d().command(r1(6) | (1u << 16), 0x03B90100);
            EXPECT_EQ(bool(e.resp[0] & card_status::kSwitchError), s.switch_refused);
        }
        // The divider halves as well as divides: 60 gave 48 MHz / (2 * 60) = 400 kHz, and 0 passes
        // the 48 MHz through.
        b.d().clock(0); // 48 MHz
        std::array<uint8_t, 512> out{};
        EXPECT_EQ(!(b.d().read_data(rd(17), 0, 512, out).status & kDataCrc), s.clean_at_48mhz);
    }
}

TEST(EmmcCard, PartitionAccessSelectsTheBootArea)
{
    // Boot partitions are sized in units of 128 KiB: 2 units are 256 KiB, or 512 sectors.
    CardBench b(emmc_identity(kSectors, 2));
    std::array<uint8_t, 512> mark{};
    mark.fill(0xB1);
    // Byte 512 of the boot area is its sector 1, the one read back below. The user area's sector 1
    // holds no such mark, so reading the wrong area shows.
    ASSERT_TRUE(b.system().image().write(CardArea::boot1, 512, mark));
    identify_mmc(b.d());
    // The value 0x09 is two fields: boot partition 1 in bits 5 to 3 and access 1 in bits 2 to 0.
    // 0x0B below changes the access field to 3.
    b.d().command(r1(6), 0x03B30900); // PARTITION_CONFIG: boot from 1, access boot 1
    EXPECT_EQ(b.card().access_area(), CardArea::boot1);
    std::array<uint8_t, 512> out{};
    b.d().read_data(rd(17), 1, 512, out);
    EXPECT_EQ(out, mark);
    // The boot partition is 512 sectors: sector 512 is past its end.
    EXPECT_TRUE(b.d().read_data(rd(17), 512, 512, out).resp[0] & card_status::kOutOfRange);
    // Access partition 3 does not exist on this card.
    EXPECT_TRUE(b.d().command(r1(6), 0x03B30B00).resp[0] & card_status::kSwitchError);
    // A refused switch must leave the earlier selection in force.
    EXPECT_EQ(b.card().access_area(), CardArea::boot1);
}

TEST(EmmcCard, SdSwitchFunctionReportsAndEntersHighSpeed)
{
    CardBench b(sd2_identity(kSectors, true));
    uint16_t rca;
    identify_sd(b.d(), true, &rca);
    std::array<uint8_t, 64> st{};
    // Bit 31 clear asks what would happen without doing it. The lowest digit requests function 1
    // of group 1, and each F leaves its group as it is. The card must therefore still be at normal
    // speed afterwards.
    b.d().read_data(rd(6), 0x00FFFFF1, 64, st);
    EXPECT_TRUE(register_bits(st, 401, 401));   // high speed offered
    EXPECT_EQ(register_bits(st, 379, 376), 1u); // group 1 would switch to function 1
    EXPECT_EQ(register_bits(st, 383, 380), 0u);
    EXPECT_FALSE(b.card().high_speed());
    // The same request with bit 31 set carries the switch out.
    b.d().read_data(rd(6), 0x80FFFFF1, 64, st);
    EXPECT_TRUE(b.card().high_speed());
    // SCR over ACMD51, most significant byte first.
    std::array<uint8_t, 8> scr{};
    // The card now has an address, so CMD55 must carry it; with 0 it would speak to no card.
    b.d().command(r1(55), uint32_t(rca) << 16);
    b.d().read_data(rd(51), 0, 8, scr);
    EXPECT_EQ(scr[0] & 0x0F, 2); // SD_SPEC
}

// Builds the CMD42 data block: flags, password length, password. Flag 0x01 with "secret" gives 8
// bytes: 01, 06 and six characters. The length is one byte, so pwd must stay below 256 characters.
std::vector<uint8_t> lock_block(uint8_t flags, const std::string& pwd)
{
    std::vector<uint8_t> v{flags, uint8_t(pwd.size())};
    v.insert(v.end(), pwd.begin(), pwd.end());
    return v;
}

// CMD42 with its block; returns the status of the command after it (the card checks the
// password once the block is in, so LOCK_UNLOCK_FAILED shows in the next response).
uint32_t lock_command(CardBench& b, uint8_t flags, const std::string& pwd)
{
    const auto blk = lock_block(flags, pwd);
    // CMD42 takes its size from the block length, so CMD16 has to come first; 8 for the example
    // above.
    b.d().command(r1(16), uint32_t(blk.size()));
    b.d().write_data(wr(42), 0, uint32_t(blk.size()), blk);
    b.system().clock().advance(1000000); // past the card's busy period
    // Puts the block length back to 512 for the reads and writes that follow, and its response is
    // the one that carries the result of the password check.
    return b.d().command(r1(16), 512).resp[0];
}

TEST(EmmcCard, PasswordLocksAtPowerUpAndUnlocksWithTheRightPassword)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    // 0x01 stores the password without locking, so the card stays open until its next power-up.
    lock_command(b, 0x01, "secret");
    EXPECT_FALSE(b.card().locked());
    b.reopen(); // power cycle: the password is in the image
    EXPECT_TRUE(b.card().locked());
    identify_mmc(b.d());
    EXPECT_TRUE(b.status() & card_status::kLocked);
    std::array<uint8_t, 512> out{};
    // A locked card treats a read as a refused command: no response at all, not an error bit.
    EXPECT_TRUE(b.d().read_data(rd(17), 0, 512, out).timed_out());
    // "wrong!" is as long as "secret", so the content and not the length makes it fail. 0x00 is a
    // plain unlock.
    EXPECT_TRUE(lock_command(b, 0x00, "wrong!") & card_status::kLockUnlockFailed);
    EXPECT_TRUE(b.card().locked());
    lock_command(b, 0x00, "secret");
    EXPECT_FALSE(b.card().locked());
    EXPECT_EQ(b.d().read_data(rd(17), 0, 512, out).status & (kRto | kDataCrc), 0u);
    // Changing the password sends the old one followed by the new one.
    lock_command(b, 0x05, "secretnew");
    // 0x05 is set (0x01) plus lock (0x04), so the change also locks the card at once.
    EXPECT_TRUE(b.card().locked());
    // 0x02 removes the password, given the current one, and unlocks the card. With nothing left in
    // the image, the next power-up leaves it open.
    lock_command(b, 0x02, "new");
    EXPECT_FALSE(b.card().locked());
    b.reopen();
    EXPECT_FALSE(b.card().locked());
}

TEST(EmmcCard, ForcedEraseClearsDataAndPasswordOfALockedCard)
{
    CardBench b(emmc_identity(kSectors));
    identify_mmc(b.d());
    std::array<uint8_t, 512> data{};
    data.fill(0x77);
    b.d().write_data(wr(24), 9, 512, data);
    b.system().clock().advance(1000000);
    // 0x08 is the forced erase, meant for a locked card whose password is lost. Here no password
    // is set yet, so it must fail and leave sector 9 alone.
    EXPECT_TRUE(lock_command(b, 0x08, "") & card_status::kLockUnlockFailed)
        << "an unlocked card refuses";
    lock_command(b, 0x05, "pw");
    // No password is needed: the price of getting in is the data, and sector 9 reads back as
    // zeros.
    lock_command(b, 0x08, "");
    EXPECT_FALSE(b.card().locked());
    std::array<uint8_t, 512> out{};
    b.d().read_data(rd(17), 9, 512, out);
    EXPECT_EQ(out, (std::array<uint8_t, 512>{}));
    // A password still kept in the image would lock the card again at this power-up.
    b.reopen();
    EXPECT_FALSE(b.card().locked());
}

} // namespace
} // namespace cx::hw::test
