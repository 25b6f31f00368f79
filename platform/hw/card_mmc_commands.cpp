// The eMMC's command table and the commands only MMC cards have: operating conditions, the
// host-assigned address, SWITCH over EXT_CSD, EXT_CSD reads and the bus test pair.
#include <array>

#include "memory_card.h"

namespace cx::hw {
namespace {

using S = CardState;
constexpr auto states = card_states;
constexpr uint32_t kAnyState = kCardAnyState;
// The extra state over the SD list is btst, so the host can still ask for status in the middle of
// a bus test. SEND_STATUS is the one entry that uses this mask.
constexpr uint32_t kAddressedStates
    = states({S::stby, S::tran, S::data, S::rcv, S::prg, S::dis, S::btst});

} // namespace

using M = MemoryCard;
using R = MemoryCard::Reply;

std::span<const MemoryCard::CommandSpec> MemoryCard::mmc_table()
{
    // The array is static, so the returned span stays valid after the call. The state masks encode
    // the start-up order: command 1 needs idle, command 2 needs ready, command 3 needs ident, and
    // most later work needs tran.
    static constexpr std::array kMmcCommands{
        M::CommandSpec{0, "GO_IDLE_STATE", R::none, kAnyState, true, &M::go_idle},
        M::CommandSpec{1, "SEND_OP_COND", R::r3, states({S::idle}), true, &M::mmc_send_op_cond},
        M::CommandSpec{2, "ALL_SEND_CID", R::r2_cid, states({S::ready}), true, &M::all_send_cid},
        M::CommandSpec{
            3, "SET_RELATIVE_ADDR", R::r1, states({S::ident}), true, &M::mmc_set_relative_addr},
        M::CommandSpec{6, "SWITCH", R::r1b, states({S::tran}), false, &M::mmc_switch},
        M::CommandSpec{7, "SELECT_CARD", R::r1b,
            states({S::stby, S::tran, S::data, S::prg, S::dis}), true, &M::select_card},
        M::CommandSpec{8, "SEND_EXT_CSD", R::r1, states({S::tran}), true, &M::mmc_send_ext_csd},
        M::CommandSpec{9, "SEND_CSD", R::r2_csd, states({S::stby}), true, &M::send_csd},
        M::CommandSpec{10, "SEND_CID", R::r2_cid, states({S::stby}), true, &M::send_cid},
        M::CommandSpec{12, "STOP_TRANSMISSION", R::r1b, states({S::data, S::rcv}), false,
            &M::stop_transmission},
        M::CommandSpec{13, "SEND_STATUS", R::r1, kAddressedStates, true, &M::send_status},
        M::CommandSpec{14, "BUSTEST_R", R::r1, states({S::btst}), true, &M::mmc_bustest_read},
        M::CommandSpec{16, "SET_BLOCKLEN", R::r1, states({S::tran}), true, &M::set_blocklen},
        M::CommandSpec{17, "READ_SINGLE_BLOCK", R::r1, states({S::tran}), false, &M::read_single},
        M::CommandSpec{
            18, "READ_MULTIPLE_BLOCK", R::r1, states({S::tran}), false, &M::read_multiple},
        M::CommandSpec{19, "BUSTEST_W", R::r1, states({S::tran}), true, &M::mmc_bustest_write},
        M::CommandSpec{24, "WRITE_BLOCK", R::r1, states({S::tran}), false, &M::write_single},
        M::CommandSpec{
            25, "WRITE_MULTIPLE_BLOCK", R::r1, states({S::tran}), false, &M::write_multiple},
        M::CommandSpec{42, "LOCK_UNLOCK", R::r1, states({S::tran}), true, &M::lock_unlock},
    };
    return kMmcCommands;
}

// The host repeats this command until the reply has bit 31 set. With busy_answers_left_ at 2, two
// calls answer with the bit clear and leave the state alone, and the third moves the card to
// ready.
MemoryCard::Outcome MemoryCard::mmc_send_op_cond(uint32_t arg)
{
    const uint32_t window = id_.ocr & 0x00FF8080u;
    // An argument with no voltage bits at all is not a mismatch: it goes on to the power-up steps,
    // whereas sd_app_op_cond treats it as a pure inquiry.
    if ((arg & 0x00FF8080u) != 0 && (arg & window) == 0) {
        state_ = CardState::ina; // no voltage in common: the card gives up
        return Outcome::silent;
    }
    if (busy_answers_left_ > 0) {
        --busy_answers_left_;
        reply_word_ = id_.ocr & ~kOcrPowerUpDone;
        return Outcome::respond;
    }
    reply_word_ = id_.ocr | kOcrPowerUpDone;
    state_ = CardState::ready;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::mmc_set_relative_addr(uint32_t arg)
{
    // Address 0 is refused because the protocol uses it to deselect cards. The card then keeps its
    // state and its old address; 0x00010000 would give it address 1.
    if ((arg >> 16) == 0)
        return Outcome::illegal;
    rca_ = uint16_t(arg >> 16);
    state_ = CardState::stby;
    return Outcome::respond;
}

// The new byte is computed and checked before anything is stored. For example, 0x03B70200 decodes
// to access 3, index 183 and value 2, which selects the 8-bit bus.
MemoryCard::Outcome MemoryCard::mmc_switch(uint32_t arg)
{
    const unsigned access = (arg >> 24) & 3, index = (arg >> 16) & 0xFF, value = (arg >> 8) & 0xFF;
    if (access == 0)
        return Outcome::respond; // command-set change: only the standard set exists
    // The index is masked to 8 bits, so it stays inside the 512-byte register and the upper half
    // cannot be switched.
    const uint8_t old = ext_csd_[index];
    // Access 3 writes the byte, 1 sets bits and 2 clears bits. The checks below look at this
    // result, not at the argument: setting 0x01 in an old 0x08 is judged as 0x09.
    const uint8_t fresh = access == 3 ? uint8_t(value)
        : access == 1                 ? uint8_t(old | value)
                                      : uint8_t(old & ~value);
    bool valid = false;
    switch (index) {
    case ext_csd::kBootBusWidth:
        valid = fresh <= 0x1F && (fresh & 3) != 3;
        break;
    case ext_csd::kPartitionConfig: {
        // Bits 5:3 choose the boot source (0, 1, 2 or 7) and bits 2:0 the area being accessed (0
        // to 2). Bit 6 may have either value, while bit 7 must be clear.
        const unsigned boot = (fresh >> 3) & 7;
        valid = (fresh & 7) <= 2 && (boot <= 2 || boot == 7) && !(fresh & 0x80);
        break;
    }
    case ext_csd::kBusWidth:
        valid = fresh <= 2;
        break;
    case ext_csd::kHsTiming:
        // High speed is accepted only if CARD_TYPE has bit 0 or bit 1 set.
        valid = fresh == 0 || (fresh == 1 && (ext_csd_[ext_csd::kCardType] & 0x03));
        break;
    default:
        valid = false;
    }
    // A refused value is still answered, but the card stays in tran, never goes busy and keeps the
    // old byte.
    if (!valid) {
        status_ |= card_status::kSwitchError;
        return Outcome::respond;
    }
    state_ = CardState::prg;
    set_busy(behaviour_.switch_busy_ns);
    // An injected failure differs from a refused value: the card has already entered prg and gone
    // busy, and the error goes into status_after_ instead of status_. Returning here keeps the
    // register and the settings derived from it unchanged.
    if (faults_.hit(CardFaultKind::switch_error, 6)) {
        status_after_ |= card_status::kSwitchError;
        return Outcome::respond;
    }
    ext_csd_[index] = fresh;
    CardPersistentState& p = image_.persistent();
    switch (index) {
    case ext_csd::kBootBusWidth:
        p.boot_bus_width = fresh;
        break;
    case ext_csd::kPartitionConfig:
        // The byte is split: bits 6:3 go to the persistent state, while the access bits only steer
        // area_. For example, 0x49 stores 0x48 and selects area 1.
        p.boot_config = fresh & 0x78;
        area_ = CardArea(fresh & 7);
        break;
    case ext_csd::kBusWidth:
        width_ = fresh == 0 ? 1 : fresh == 1 ? 4 : 8;
        break;
    case ext_csd::kHsTiming:
        high_speed_ = fresh == 1;
        break;
    }
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::mmc_send_ext_csd(uint32_t arg)
{
    // The live register is sent, so bytes stored by mmc_switch show up here.
    begin_register_read(ext_csd_);
    data_.command = 8;
    return Outcome::respond;
}

// This leaves the card in rcv, while BUSTEST_R is accepted only in btst, so the state must move on
// before the pattern can be read back.
MemoryCard::Outcome MemoryCard::mmc_bustest_write(uint32_t arg)
{
    data_ = DataPhase{DataKind::bustest_write, 19, false, 0, 0, {}};
    state_ = CardState::rcv;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::mmc_bustest_read(uint32_t arg)
{
    begin_register_read(bus_test_);
    data_.command = 14;
    return Outcome::respond;
}

} // namespace cx::hw
