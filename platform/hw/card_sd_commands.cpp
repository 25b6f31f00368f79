// The SD cards' command tables (regular and application) and the commands only SD cards have:
// interface condition, application commands, published addresses, the switch function, bus
// width, card-detect pull-up and SCR.
#include <array>

#include "memory_card.h"

namespace cx::hw {
namespace {

using S = CardState;
constexpr auto states = card_states;
constexpr uint32_t kAnyState = kCardAnyState;
constexpr uint32_t kAddressedStates = states({S::stby, S::tran, S::data, S::rcv, S::prg, S::dis});

} // namespace

using M = MemoryCard;
using R = MemoryCard::Reply;

std::span<const MemoryCard::CommandSpec> MemoryCard::sd_table()
{
    // Commands 6 and 42 also appear in the application table with other handlers, so the number
    // alone does not say what a command does.
    static constexpr std::array kSdCommands{
        M::CommandSpec{0, "GO_IDLE_STATE", R::none, kAnyState, true, &M::go_idle},
        M::CommandSpec{2, "ALL_SEND_CID", R::r2_cid, states({S::ready}), true, &M::all_send_cid},
        M::CommandSpec{3, "SEND_RELATIVE_ADDR", R::r6, states({S::ident, S::stby}), true,
            &M::sd_send_relative_addr},
        M::CommandSpec{6, "SWITCH_FUNC", R::r1, states({S::tran}), false, &M::sd_switch_func},
        M::CommandSpec{7, "SELECT_CARD", R::r1b,
            states({S::stby, S::tran, S::data, S::prg, S::dis}), true, &M::select_card},
        M::CommandSpec{8, "SEND_IF_COND", R::r7, states({S::idle}), true, &M::sd_send_if_cond},
        M::CommandSpec{9, "SEND_CSD", R::r2_csd, states({S::stby}), true, &M::send_csd},
        M::CommandSpec{10, "SEND_CID", R::r2_cid, states({S::stby}), true, &M::send_cid},
        M::CommandSpec{12, "STOP_TRANSMISSION", R::r1b, states({S::data, S::rcv}), false,
            &M::stop_transmission},
        M::CommandSpec{13, "SEND_STATUS", R::r1, kAddressedStates, true, &M::send_status},
        M::CommandSpec{16, "SET_BLOCKLEN", R::r1, states({S::tran}), true, &M::set_blocklen},
        M::CommandSpec{17, "READ_SINGLE_BLOCK", R::r1, states({S::tran}), false, &M::read_single},
        M::CommandSpec{
            18, "READ_MULTIPLE_BLOCK", R::r1, states({S::tran}), false, &M::read_multiple},
        M::CommandSpec{24, "WRITE_BLOCK", R::r1, states({S::tran}), false, &M::write_single},
        M::CommandSpec{
            25, "WRITE_MULTIPLE_BLOCK", R::r1, states({S::tran}), false, &M::write_multiple},
        M::CommandSpec{42, "LOCK_UNLOCK", R::r1, states({S::tran}), true, &M::lock_unlock},
        M::CommandSpec{55, "APP_CMD", R::r1,
            states({S::idle, S::stby, S::tran, S::data, S::rcv, S::prg, S::dis}), true,
            &M::sd_app_cmd},
    };
    return kSdCommands;
}
std::span<const MemoryCard::CommandSpec> MemoryCard::sd_app_table()
{
    static constexpr std::array kSdAppCommands{
        M::CommandSpec{6, "SET_BUS_WIDTH", R::r1, states({S::tran}), true, &M::sd_set_bus_width},
        M::CommandSpec{41, "SD_SEND_OP_COND", R::r3, states({S::idle}), true, &M::sd_app_op_cond},
        M::CommandSpec{
            42, "SET_CLR_CARD_DETECT", R::r1, states({S::tran}), true, &M::sd_set_clr_card_detect},
        M::CommandSpec{51, "SEND_SCR", R::r1, states({S::tran}), true, &M::sd_send_scr},
    };
    return kSdAppCommands;
}

// The argument carries a voltage code in bits 11:8 and a check pattern in bits 7:0, and both are
// echoed: 0x1AA is answered with 0x1AA. A successful call is remembered in sd_if_cond_, without
// which a high-capacity card never leaves idle in sd_app_op_cond.
MemoryCard::Outcome MemoryCard::sd_send_if_cond(uint32_t arg)
{
    if (id_.kind != CardKind::sd2)
        return Outcome::illegal; // SD 1.x cards do not know CMD8
    if (((arg >> 8) & 0xF) != 1)
        return Outcome::silent; // voltage not supported: no answer
    sd_if_cond_ = true;
    reply_word_ = arg & 0xFFF;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::sd_app_cmd(uint32_t arg)
{
    // An idle card has not published an address yet, so the argument is checked only in the other
    // states. A command addressed to another card gets no answer and leaves app_ untouched.
    if (state_ != CardState::idle && !addressed(arg))
        return Outcome::silent;
    app_ = true;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::sd_app_op_cond(uint32_t arg)
{
    const uint32_t window = id_.ocr & 0x00FF8000u;
    // The "not ready" reply is prepared first, so each early return below that responds reports
    // bit 31 clear. Only the last step replaces it.
    reply_word_ = id_.ocr & ~kOcrPowerUpDone;
    // An inquiry keeps the card in idle and uses up none of the busy answers.
    if ((arg & 0x00FF8000u) == 0)
        return Outcome::respond; // an inquiry: the card only tells its window
    // With no voltage in common the card goes inactive and stays silent, as in mmc_send_op_cond.
    if ((arg & window) == 0) {
        state_ = CardState::ina;
        return Outcome::silent;
    }
    // A high-capacity card powers up only for a host that announced itself with CMD8 and HCS.
    const bool high_capacity = id_.kind == CardKind::sd2 && (id_.ocr & kOcrHighCapacity);
    // The host sees this as a card that stays busy. The test comes before the countdown, so such
    // attempts do not bring power-up any closer.
    if (high_capacity && (!sd_if_cond_ || !(arg & kOcrHighCapacity)))
        return Outcome::respond;
    if (busy_answers_left_ > 0) {
        --busy_answers_left_;
        return Outcome::respond;
    }
    reply_word_ = id_.ocr | kOcrPowerUpDone;
    state_ = CardState::ready;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::sd_send_relative_addr(uint32_t arg)
{
    // The list is walked in a circle: with a count of 2, successive calls publish entries 0, 1, 0.
    // The command is also allowed in stby, so a host can ask for another address. The count must
    // not be 0.
    rca_ = id_.rca_sequence[rca_next_ % id_.rca_count];
    ++rca_next_;
    state_ = CardState::stby;
    return Outcome::respond;
}

// Bit 31 of the argument separates a real switch from a mere check, and both send the same kind of
// 64-byte status. Only group 1, the bus speed, can change.
MemoryCard::Outcome MemoryCard::sd_switch_func(uint32_t arg)
{
    const unsigned sd_spec = register_bits(id_.scr, 59, 56);
    if (sd_spec == 0)
        return Outcome::illegal; // SD 1.0 cards have no switch function
    const bool do_switch = arg & 0x80000000u;
    const unsigned want = arg & 0xF;
    const bool offers_hs = id_.sd_high_speed;
    std::vector<uint8_t> st(64, 0);
    // Bit 511 is the top bit of byte 0, so the current figure of 100 fills bytes 0 and 1 as 00 64.
    auto set = [&](unsigned hi, unsigned lo, uint32_t v) { set_register_bits(st, hi, lo, v); };
    set(511, 496, 100);                         // maximum current, mA
    set(415, 400, offers_hs ? 0x8003 : 0x8001); // group 1 functions
    // Each group has a 16-bit support mask above the previous one: group 2 is bits 431:416 and
    // group 6 is bits 495:480. 0x8001 offers function 0 and the "no change" code 15, while 0x8003
    // in group 1 adds function 1.
    for (unsigned g = 2; g <= 6; ++g)
        set(415 + 16 * (g - 1), 400 + 16 * (g - 1), 0x8001);
    // The result starts as the current speed, so a request of 0xF reports the present function.
    // Asking for high speed on a card without it gives 0xF instead.
    unsigned result = high_speed_ ? 1 : 0;
    if (want == 1)
        result = offers_hs ? 1 : 0xF;
    else if (want == 0)
        result = 0;
    set(379, 376, result);
    set(375, 368, sd_spec >= 2 ? 1 : 0); // data structure version: busy bits present
    // A result of 0xF matches neither branch, so a refused request leaves the speed as it was. In
    // check mode the status shows what would be selected, but high_speed_ stays the same.
    if (do_switch && result == 1)
        high_speed_ = true;
    else if (do_switch && result == 0)
        high_speed_ = false;
    begin_register_read(std::move(st));
    data_.command = 6;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::sd_set_bus_width(uint32_t arg)
{
    const unsigned code = arg & 3;
    // Bit 2 of this field announces the 4-bit bus. The 0x5 written by sd_common has it set.
    const bool four_bit = register_bits(id_.scr, 51, 48) & 0x4;
    if (code == 0)
        width_ = 1;
    else if (code == 2 && four_bit)
        width_ = 4;
    else
        return Outcome::illegal;
    return Outcome::respond;
}

// The command is acknowledged without changing any state, whichever way the pull-up is asked to
// go.
MemoryCard::Outcome MemoryCard::sd_set_clr_card_detect(uint32_t arg) { return Outcome::respond; }

MemoryCard::Outcome MemoryCard::sd_send_scr(uint32_t arg)
{
    // The register is already kept in sending order, so its 8 bytes are copied as they are.
    begin_register_read(std::vector<uint8_t>(id_.scr.begin(), id_.scr.end()));
    data_.command = 51;
    return Outcome::respond;
}

} // namespace cx::hw
