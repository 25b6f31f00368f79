// The card's command funnel, its data phases and the commands both protocols share
// (see memory_card.h).
#include "memory_card.h"

#include <algorithm>
#include <cstring>

namespace cx::hw {
namespace {

using namespace card_status;

// Status bits that a response reports once and then clears.
constexpr uint32_t kClearedOnRead = kOutOfRange | kAddressError | kBlockLenError | kWpViolation
    | kLockUnlockFailed | kComCrcError | kIllegalCommand | kSwitchError;

} // namespace

// Keeps references to the image, its identity, the clock and the faults, so these must outlive the
// card; only the behaviour is copied. The power-up state is derived from them, which is why
// power_cycle runs after the initialisers.
MemoryCard::MemoryCard(
    CardImage& image, const CardBehaviour& behaviour, DeviceClock& clock, CardFaults& faults)
    : image_(image), id_(image.identity()), behaviour_(behaviour), clock_(clock), faults_(faults)
{
    power_cycle();
}

// Rebuilds the volatile state from the identity, the behaviour and the image's persistent part.
// Array contents and counters are left alone. A stored password locks the card again here, even if
// it had been unlocked before.
void MemoryCard::power_cycle()
{
    state_ = CardState::idle;
    clocked_in_ = false;
    app_ = false;
    status_ = 0;
    status_after_ = 0;
    rca_ = 0;
    busy_answers_left_ = behaviour_.power_up_busy_answers;
    sd_if_cond_ = false;
    locked_ = image_.persistent().password_len != 0;
    width_ = 1;
    high_speed_ = false;
    area_ = CardArea::user;
    block_len_ = 512;
    busy_until_ = 0;
    data_ = DataPhase{};
    ext_csd_.assign(id_.ext_csd.begin(), id_.ext_csd.end());
    // The card keeps its boot configuration; partition access, width and timing start over.
    ext_csd_[ext_csd::kPartitionConfig] = image_.persistent().boot_config & 0x78;
    ext_csd_[ext_csd::kBootBusWidth] = image_.persistent().boot_bus_width;
}

std::span<const MemoryCard::CommandSpec> MemoryCard::table(bool app) const
{
    if (id_.kind == CardKind::emmc)
        return mmc_table();
    return app ? sd_app_table() : sd_table();
}

// Busy periods end lazily: no timer fires, so each bus entry point calls this before looking at
// state_. At now_ns equal to busy_until_ the period is already over. A selected card returns to
// tran, a deselected one to stby.
void MemoryCard::settle()
{
    if (clock_.now_ns < busy_until_)
        return;
    if (state_ == CardState::prg)
        state_ = CardState::tran;
    else if (state_ == CardState::dis)
        state_ = CardState::stby;
}

// Overlapping periods merge to the later end, so a short one cannot cut a long one. At time 1000
// with busy_until_ 21000, a request for 5000 ns would end at 6000 and leaves 21000 in place.
void MemoryCard::set_busy(uint64_t ns) { busy_until_ = std::max(busy_until_, clock_.now_ns + ns); }

SdResponse MemoryCard::command(const SdCommand& cmd, const SdBusConditions& bus)
{
    settle();
    if (!clocked_in_) {
        if (!bus.init_clocks)
            return {}; // not yet awake
        clocked_in_ = true;
    }
    ++counters_.commands;
    // The application prefix covers one command only. It is consumed before the fault check, so a
    // command lost on the bus uses it up as well.
    const bool app = app_;
    app_ = false;
    if (faults_.hit(CardFaultKind::response_timeout, cmd.index)) {
        status_ |= kComCrcError;
        ++counters_.lost;
        return {};
    }
    if (state_ == CardState::ina)
        return {};

    auto find = [&](std::span<const CommandSpec> t) -> const CommandSpec* {
        for (const CommandSpec& s : t)
            if (s.index == cmd.index)
                return &s;
        return nullptr;
    };
    const CommandSpec* spec = find(table(app));
    if (spec == nullptr && app)
        spec = find(table(false)); // after CMD55 a regular index is a regular command
    Outcome outcome = Outcome::illegal;
    // Taken after settle but before the handler runs, because the response reports the state in
    // which the command arrived, not the one it leads to.
    const CardState received_in = state_;
    // The outcome starts as illegal, so an unknown index, a state outside the mask or a locked
    // card all end in the refusal below without running a handler. That early return also keeps a
    // null spec from being dereferenced further on.
    if (spec != nullptr && (spec->states & (1u << unsigned(state_)))
        && (!locked_ || spec->when_locked))
        outcome = (this->*spec->run)(cmd.arg);
    if (outcome == Outcome::illegal) {
        status_ |= kIllegalCommand;
        ++counters_.illegal;
        return {};
    }
    if (outcome == Outcome::silent)
        return {};

    uint64_t busy_ns = 0;
    // During an array write the injected busy time is left to write_block, which applies it after
    // a block has been stored.
    const bool write_command = data_.kind == DataKind::array_write;
    if (!write_command && faults_.hit(CardFaultKind::busy, cmd.index, 0, &busy_ns))
        set_busy(busy_ns);
    SdResponse r = build_response(*spec, received_in, app);
    // Merged only after the response is built, so these bits first appear in a later status.
    status_ |= status_after_;
    status_after_ = 0;
    if (faults_.hit(CardFaultKind::response_crc, cmd.index))
        r.crc_error = true;
    if (faults_.hit(CardFaultKind::response_error, cmd.index))
        r.end_bit_error = true;
    return r;
}

// Runs after the handler, so it sees the new state_, RCA and error bits, while the state field
// comes from received_in. Error bits are cleared only by replies that carry them (R1, R1b, R6);
// after other replies they stay pending.
SdResponse MemoryCard::build_response(const CommandSpec& spec, CardState received_in, bool app)
{
    SdResponse r;
    r.answered = spec.reply != Reply::none;
    // The state occupies bits 9 to 12. A command received in tran (4) gives 0x800, and with
    // kReadyForData added the status reads 0x900.
    uint32_t status = status_ | (uint32_t(received_in) << 9) | (locked_ ? kLocked : 0)
        | ((app || app_) ? kAppCmd : 0);
    // Readiness follows the state after the handler, unlike the state field: a write command
    // accepted in tran reports tran but is no longer ready for data, since state_ is already rcv.
    if (state_ != CardState::prg && state_ != CardState::rcv)
        status |= kReadyForData;
    switch (spec.reply) {
    case Reply::none:
        break;
    case Reply::r1:
    case Reply::r1b:
        r.words[0] = status;
        status_ &= ~kClearedOnRead;
        break;
    case Reply::r2_cid:
    case Reply::r2_csd: {
        r.long_response = true;
        auto w = register_words(spec.reply == Reply::r2_cid ? id_.cid : id_.csd);
        std::copy(w.begin(), w.end(), r.words);
        break;
    }
    case Reply::r3:
        r.words[0] = reply_word_;
        r.crc_invalid = true;
        break;
    case Reply::r6:
        // R6 has 16 bits for status, so bits 23, 22 and 19 move to 15, 14 and 13 and the low 13
        // bits stay. With RCA 1, state ident, ready and an illegal command pending, the word is
        // 0x00014500.
        r.words[0] = uint32_t(rca_) << 16 | ((status >> 8) & 0x8000) | ((status >> 8) & 0x4000)
            | ((status >> 6) & 0x2000) | (status & 0x1FFF);
        status_ &= ~kClearedOnRead;
        break;
    case Reply::r7:
        r.words[0] = reply_word_;
        break;
    }
    return r;
}

uint32_t MemoryCard::max_clock_khz() const
{
    if (id_.kind == CardKind::emmc) {
        if (high_speed_ && (ext_csd_[ext_csd::kCardType] & 0x02))
            return 52000;
        return 26000;
    }
    return high_speed_ ? 50000 : 25000;
}

bool MemoryCard::bus_fits(const SdBusConditions& bus) const
{
    // Width must equal the switched width exactly; a narrower bus fails too. The clock limit is
    // inclusive.
    return bus.width == width_ && bus.width <= id_.bus_lines && bus.clock_khz <= max_clock_khz();
}

bool MemoryCard::sector_addressed() const { return (id_.ocr & kOcrHighCapacity) != 0; }

// Checks block length, then alignment, then range, and sets one error bit for the first that
// fails; offset is valid only when this returns true. Sector address 3 and byte address 1536 both
// yield offset 1536, while byte address 100 is an address error.
bool MemoryCard::block_offset(uint32_t arg, uint64_t& offset)
{
    if (block_len_ != 512) {
        status_ |= kBlockLenError;
        return false;
    }
    if (sector_addressed()) {
        // Widened before multiplying: sector 0x800000 times 512 is 2^32, which would wrap to 0 in
        // 32 bits.
        offset = uint64_t(arg) * 512;
    } else {
        if (arg % 512 != 0) {
            status_ |= kAddressError;
            return false;
        }
        offset = arg;
    }
    if (offset / 512 >= image_.sectors(area_)) {
        status_ |= kOutOfRange;
        return false;
    }
    return true;
}

// The reset leaves data_.command at 0. read_block matches faults by that number and recognises the
// bus test by 14, so a caller that needs it must set it after this call.
void MemoryCard::begin_register_read(std::vector<uint8_t> bytes)
{
    data_ = DataPhase{};
    data_.kind = DataKind::register_read;
    data_.bytes = std::move(bytes);
    state_ = CardState::data;
}

// Each byte spreads its bits over the driven lines, so bit modulo width names the line. Width 8 on
// a 4-line card gives 0xF0, width 4 on a 1-line card gives 0xEE. width must not be zero.
uint8_t MemoryCard::bus_test_mask(unsigned width) const
{
    uint8_t mask = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
        if (bit % width >= id_.bus_lines)
            mask |= uint8_t(1u << bit);
    return mask;
}

SdDataStatus MemoryCard::read_block(std::span<uint8_t> out, const SdBusConditions& bus)
{
    settle();
    if (state_ != CardState::data
        || (data_.kind != DataKind::register_read && data_.kind != DataKind::array_read))
        return SdDataStatus::timeout;
    const uint8_t cmd = data_.command;
    const unsigned block = data_.blocks;
    // Injected timeouts and start bit errors return before anything moves, so the phase and its
    // block number stay as they were.
    if (faults_.hit(CardFaultKind::data_timeout, cmd, block))
        return SdDataStatus::timeout;
    if (faults_.hit(CardFaultKind::data_start_bit, cmd, block))
        return SdDataStatus::start_bit_error;
    bool bad = faults_.hit(CardFaultKind::data_crc, cmd, block);
    const bool end_bit = faults_.hit(CardFaultKind::data_end_bit, cmd, block);

    if (data_.kind == DataKind::register_read) {
        const bool bus_test = cmd == 14;
        std::vector<uint8_t> bytes = data_.bytes;
        if (bus_test) {
            // The inverse of what CMD19 received, on the lines the host drives now.
            const uint8_t mask = bus_test_mask(bus.width);
            // With no missing lines, a received 0x5A goes back as 0xA5. The mask is applied after
            // inverting, so missing lines still read as 1.
            for (uint8_t& b : bytes)
                b = uint8_t(~b) | mask;
        } else if (!bus_fits(bus)) {
            bad = true;
        }
        if (out.size() != bytes.size())
            bad = true;
        // A buffer longer than the register keeps 0xFF in its tail; the length mismatch is
        // reported as a CRC error, though the common part is still copied.
        std::fill(out.begin(), out.end(), 0xFF);
        std::memcpy(out.data(), bytes.data(), std::min(out.size(), bytes.size()));
        data_ = DataPhase{};
        state_ = CardState::tran;
    } else {
        if (!image_.read(area_, data_.offset, out) || out.size() != 512) {
            // Past the end of the area: the card stops sending.
            status_ |= kOutOfRange;
            return SdDataStatus::timeout;
        }
        clock_.advance(behaviour_.read_access_ns);
        if (!bus_fits(bus))
            bad = true;
        ++counters_.blocks_read;
        data_.offset += 512;
        // A multiple read keeps its phase and stays in data with the offset moved on by 512, until
        // another command ends it.
        if (!data_.multiple) {
            data_ = DataPhase{};
            state_ = CardState::tran;
        }
    }
    ++data_.blocks;
    if (bad)
        return SdDataStatus::crc_error;
    return end_bit ? SdDataStatus::end_bit_error : SdDataStatus::ok;
}

SdDataStatus MemoryCard::write_block(std::span<const uint8_t> in, const SdBusConditions& bus)
{
    settle();
    if (state_ != CardState::rcv)
        return SdDataStatus::end_bit_error; // nobody listening: no CRC status
    const uint8_t cmd = data_.command;
    // Counted before the checks, so a rejected block uses up its number too and fault matching
    // sees the next number on a retry.
    const unsigned block = data_.blocks++;
    if (faults_.hit(CardFaultKind::data_end_bit, cmd, block))
        return SdDataStatus::end_bit_error;

    if (data_.kind == DataKind::bustest_write) {
        const uint8_t mask = bus_test_mask(bus.width);
        bus_test_.assign(in.begin(), in.end());
        for (uint8_t& b : bus_test_)
            b |= mask;
        data_ = DataPhase{};
        state_ = CardState::btst;
        return SdDataStatus::ok;
    }
    // Only the lock block follows the length set by CMD16; array blocks are 512 bytes.
    const uint32_t expected = data_.kind == DataKind::lock_write ? block_len_ : 512;
    if (faults_.hit(CardFaultKind::data_crc, cmd, block) || !bus_fits(bus)
        || in.size() != expected) {
        // A bad block in a multiple write stores nothing and leaves the offset alone, so the next
        // block goes to the same place. A single write ends here.
        if (!data_.multiple) {
            data_ = DataPhase{};
            state_ = CardState::tran;
        }
        return SdDataStatus::crc_error;
    }
    if (data_.kind == DataKind::lock_write) {
        finish_lock_block(in);
        data_ = DataPhase{};
        state_ = CardState::prg;
        set_busy(behaviour_.write_busy_ns);
        return SdDataStatus::ok;
    }
    if (!image_.write(area_, data_.offset, in)) {
        status_ |= kOutOfRange;
        return SdDataStatus::end_bit_error;
    }
    ++counters_.blocks_written;
    data_.offset += 512;
    uint64_t busy_ns = 0;
    set_busy(behaviour_.write_busy_ns);
    if (faults_.hit(CardFaultKind::busy, cmd, 0, &busy_ns))
        set_busy(busy_ns);
    // A multiple write stays in rcv even while busy, ready for the next block; stop_transmission
    // later decides whether programming is still under way.
    if (!data_.multiple) {
        data_ = DataPhase{};
        state_ = CardState::prg;
    }
    return SdDataStatus::ok;
}

// ---- commands both protocols share ----

MemoryCard::Outcome MemoryCard::go_idle(uint32_t arg)
{
    // power_cycle would lock any card that has a password, so the current lock state is saved
    // first; an unlocked card stays unlocked across CMD0. Without restoring clocked_in_, the card
    // would ignore commands until another initialisation clock train.
    const bool keep_lock = locked_;
    const bool awake = clocked_in_;
    const uint16_t next = uint16_t(rca_next_);
    power_cycle();
    locked_ = keep_lock; // a lock holds until power is lost
    clocked_in_ = awake;
    rca_next_ = next;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::all_send_cid(uint32_t arg)
{
    state_ = CardState::ident;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::send_csd(uint32_t arg)
{
    return addressed(arg) ? Outcome::respond : Outcome::silent;
}

MemoryCard::Outcome MemoryCard::send_cid(uint32_t arg)
{
    return addressed(arg) ? Outcome::respond : Outcome::silent;
}

MemoryCard::Outcome MemoryCard::select_card(uint32_t arg)
{
    // Address 0 equals the RCA of a card that has none yet, so the extra test makes it a deselect.
    // A busy card goes to dis and keeps programming; if selected again before that ends, it
    // returns to prg.
    if (!addressed(arg) || rca_ == 0) {
        // Another card (or none) is selected: this one steps back and stays quiet.
        if (state_ == CardState::tran || state_ == CardState::data)
            state_ = CardState::stby;
        else if (state_ == CardState::prg)
            state_ = CardState::dis;
        return Outcome::silent;
    }
    if (state_ == CardState::stby)
        state_ = CardState::tran;
    else if (state_ == CardState::dis)
        state_ = CardState::prg;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::send_status(uint32_t arg)
{
    return addressed(arg) ? Outcome::respond : Outcome::silent;
}

MemoryCard::Outcome MemoryCard::set_blocklen(uint32_t arg)
{
    // A refused length leaves the old one in force, so block_len_ stays within 1 to 512. The error
    // bit is set before the response is built and shows in it.
    if (arg == 0 || arg > 512)
        status_ |= kBlockLenError;
    else
        block_len_ = arg;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::begin_array_phase(
    uint32_t arg, uint8_t command, bool write, bool multiple)
{
    // Assigned by block_offset only on success, hence read only after that check.
    uint64_t offset;
    if (!block_offset(arg, offset))
        return Outcome::respond; // the error bits answer; no data follows
    data_ = DataPhase{
        write ? DataKind::array_write : DataKind::array_read, command, multiple, offset, 0, {}};
    state_ = write ? CardState::rcv : CardState::data;
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::read_single(uint32_t arg)
{
    return begin_array_phase(arg, 17, false, false);
}

MemoryCard::Outcome MemoryCard::read_multiple(uint32_t arg)
{
    return begin_array_phase(arg, 18, false, true);
}

MemoryCard::Outcome MemoryCard::write_single(uint32_t arg)
{
    return begin_array_phase(arg, 24, true, false);
}

MemoryCard::Outcome MemoryCard::write_multiple(uint32_t arg)
{
    return begin_array_phase(arg, 25, true, true);
}

MemoryCard::Outcome MemoryCard::stop_transmission(uint32_t arg)
{
    // The last block's busy time may still be running: with the clock before busy_until_ the card
    // goes to prg and settles to tran later, otherwise straight to tran.
    if (state_ == CardState::rcv)
        state_ = clock_.now_ns < busy_until_ ? CardState::prg : CardState::tran;
    else
        state_ = CardState::tran;
    data_ = DataPhase{};
    return Outcome::respond;
}

MemoryCard::Outcome MemoryCard::lock_unlock(uint32_t arg)
{
    data_ = DataPhase{DataKind::lock_write, 42, false, 0, 0, {}};
    state_ = CardState::rcv;
    return Outcome::respond;
}

// Takes flags in byte 0, a length in byte 1 and password bytes from byte 2. block is never empty,
// since write_block has matched its size to block_len_, which is at least 1. Unless one branch
// sets ok, the card reports a lock failure and keeps its password and lock state.
void MemoryCard::finish_lock_block(std::span<const uint8_t> block)
{
    CardPersistentState& p = image_.persistent();
    const uint8_t flags = block[0];
    const unsigned len = block.size() > 1 ? block[1] : 0;
    bool ok = false;
    if (flags == 0x08) {
        // Forced erase: only a locked card; it loses its data and its password.
        if (locked_) {
            image_.erase(CardArea::user);
            p.password_len = 0;
            std::memset(p.password, 0, sizeof p.password);
            locked_ = false;
            ok = true;
        }
    } else if (len + 2 <= block.size()) {
        const uint8_t* given = block.data() + 2;
        // A prefix match, because a password change sends old and new together. Clearing, locking
        // and unlocking therefore also require equal length.
        const bool matches = p.password_len != 0 && len >= p.password_len
            && std::memcmp(given, p.password, p.password_len) == 0;
        if (flags & 0x01) {
            // Set: the old password (if any) followed by the new one.
            const unsigned old_len = p.password_len;
            const unsigned new_len = len - (old_len != 0 ? old_len : 0);
            // len > old_len rejects an empty new password and guards the unsigned subtraction
            // above from counting when it wrapped. With a 4-byte old password, len 10 leaves a
            // 6-byte new one, and len 21 is refused because 17 exceeds 16.
            if ((old_len == 0 || matches) && len > old_len && new_len <= 16) {
                uint8_t fresh[16];
                std::memcpy(fresh, given + old_len, new_len);
                std::memset(p.password, 0, sizeof p.password);
                std::memcpy(p.password, fresh, new_len);
                p.password_len = uint8_t(new_len);
                // Setting a password locks at once only with this flag; otherwise the present lock
                // state stays and the password takes effect at the next power-up.
                if (flags & 0x04)
                    locked_ = true;
                ok = true;
            }
        } else if (flags & 0x02) {
            if (matches && len == p.password_len) {
                p.password_len = 0;
                std::memset(p.password, 0, sizeof p.password);
                locked_ = false;
                ok = true;
            }
        } else if (matches && len == p.password_len) {
            locked_ = (flags & 0x04) != 0; // lock, or (flags 0) unlock
            ok = true;
        }
    }
    if (!ok)
        status_ |= kLockUnlockFailed;
}

} // namespace cx::hw
