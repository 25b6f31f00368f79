// The SD/MMC host controller model: register decoding, commands, the FIFO data engine, DMA
// requests and the interrupt line (see sdmmc_host.h).
#include "sdmmc_host.h"

#include "device_pacer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dma_bus.h"

namespace cx::hw {
namespace {

// Two ranges are decoded before the switch statements: the four response words, and the data
// window from 0x100 to 0x1FF, where each aligned offset reaches the same FIFO. Writing a register
// that is only readable, such as `kStatus` or `kCdetect`, ends in `bad_access`.
enum Reg : uint32_t {
    kCtrl = 0x00,
    kClkdiv = 0x08,
    kClksrc = 0x0C,
    kClkena = 0x10,
    kCtype = 0x18,
    kBlksiz = 0x1C,
    kBytcnt = 0x20,
    kIntmask = 0x24,
    kCmdarg = 0x28,
    kCmd = 0x2C,
    kResp0 = 0x30,
    kResp3 = 0x3C,
    kMintsts = 0x40,
    kRintsts = 0x44,
    kStatus = 0x48,
    kFifoth = 0x4C,
    kCdetect = 0x50,
    kDebnce = 0x64,
    kDataFirst = 0x100,
    kDataLast = 0x1FF,
};

constexpr uint32_t kCtrlReset = 1u << 0, kCtrlFifoReset = 1u << 1, kCtrlIntEnable = 1u << 4,
                   kCtrlDmaEnable = 1u << 5;
constexpr uint32_t kCmdStart = 1u << 31, kCmdUpdateClock = 1u << 21, kCmdInit = 1u << 15,
                   kCmdStop = 1u << 14, kCmdWaitPrevious = 1u << 13, kCmdWrite = 1u << 10,
                   kCmdData = 1u << 9, kCmdCheckCrc = 1u << 8, kCmdLongResponse = 1u << 7,
                   kCmdResponse = 1u << 6;
// Clocks a command exchange takes besides its bits: Ncr before the response, Nrc after it.
constexpr uint64_t kCommandGapClocks = 16;
// Clocks a data block takes besides its bits: start bit, CRC16 per line, end bit, gaps.
constexpr uint64_t kBlockOverheadClocks = 2 + 16 + 8;

} // namespace

// The lock and the clock are held by reference, so both must outlive the host.
SdmmcHost::SdmmcHost(const SdmmcHostConfig& config, std::mutex& lock, DeviceClock& clock)
    : config_(config), lock_(lock), clock_(clock)
{ }

// A null `card` means removal. The running data phase is dropped without a data-over bit, and only
// card-detect is reported. `after_access` takes the lock itself, so it has to run after the
// guard's scope ends.
void SdmmcHost::insert_card(SdCardBus* card)
{
    {
        std::lock_guard guard(lock_);
        card_ = card;
        abort_data_phase();
        set_status(kIntCardDetect);
    }
    after_access();
}

// Does not return, which is why `read_register` can end with a call to it and no value.
void SdmmcHost::bad_access(const char* what, uint32_t offset, unsigned width) const
{
    std::fprintf(stderr, "SD/MMC host: %s of %u bytes at offset 0x%X names no register\n", what,
        width, offset);
    std::abort();
}

// The value is fixed under the lock; DMA and interrupts follow once it is released, so what they
// change does not alter the result of this read.
uint32_t SdmmcHost::io_read(uint32_t offset, unsigned width)
{
    uint32_t value;
    {
        std::lock_guard guard(lock_);
        if (width != 4 || offset % 4 != 0)
            bad_access("read", offset, width);
        ++counters_.register_accesses;
        // Time moves before the register is decoded, so a loop polling the status register brings
        // the end of the card's busy time closer with each read.
        clock_.advance(config_.bus_access_ns);
        value = read_register(offset);
    }
    after_access();
    return value;
}

void SdmmcHost::io_write(uint32_t offset, uint32_t value, unsigned width)
{
    {
        std::lock_guard guard(lock_);
        if (width != 4 || offset % 4 != 0)
            bad_access("write", offset, width);
        ++counters_.register_accesses;
        clock_.advance(config_.bus_access_ns);
        write_register(offset, value);
    }
    after_access();
}

// Runs with the lock held. Reads can change state: the data window pops the FIFO, and CTRL and CMD
// count down their held bits.
uint32_t SdmmcHost::read_register(uint32_t offset)
{
    if (offset >= kDataFirst && offset <= kDataLast)
        return fifo_pop();
    if (offset >= kResp0 && offset <= kResp3)
        return resp_[(offset - kResp0) / 4];
    switch (offset) {
    case kCtrl:
        // With `hold_reset_reads` at 3, the next three reads still show the reset bits and the
        // fourth shows them clear. At 0 a reset looks finished at once.
        if (reset_hold_ > 0) {
            --reset_hold_;
            return ctrl_ | held_reset_bits_;
        }
        return ctrl_;
    case kClkdiv:
        return clkdiv_;
    case kClksrc:
        return clksrc_;
    case kClkena:
        return clkena_;
    case kCtype:
        return ctype_;
    case kBlksiz:
        return blksiz_;
    case kBytcnt:
        return bytcnt_;
    case kIntmask:
        return intmask_;
    case kCmdarg:
        return cmdarg_;
    case kCmd:
        // A command waiting for earlier data keeps its start bit visible until `finish_data_phase`
        // sends it; the fault countdown below is not used up meanwhile.
        if (pending_command_)
            return cmd_ | kCmdStart;
        if (start_hold_ > 0) {
            --start_hold_;
            return cmd_ | kCmdStart;
        }
        return cmd_;
    case kMintsts:
        return masked_status();
    case kRintsts:
        return rintsts_;
    case kStatus:
        return status_register();
    case kFifoth:
        return fifoth_;
    case kCdetect:
        // The sense is inverted: 0 means a card is present.
        return card_ != nullptr ? 0 : 1;
    case kDebnce:
        return debnce_;
    }
    bad_access("read", offset, 4);
}

void SdmmcHost::write_register(uint32_t offset, uint32_t value)
{
    if (offset >= kDataFirst && offset <= kDataLast) {
        fifo_push(value);
        return;
    }
    // Kept for the comparison after the switch, which catches bits exposed by a CTRL or INTMASK
    // write. Bits raised by events go through `set_status`, which marks the edge itself; that is
    // why FIFO writes can return earlier.
    const uint32_t masked_before = masked_status();
    switch (offset) {
    case kCtrl:
        write_ctrl(value);
        break;
    case kClkdiv:
        clkdiv_ = value & 0xFF;
        break;
    case kClksrc:
        clksrc_ = value;
        break;
    case kClkena:
        clkena_ = value;
        break;
    case kCtype:
        ctype_ = value;
        break;
    case kBlksiz:
        blksiz_ = value & 0xFFFF;
        break;
    case kBytcnt:
        bytcnt_ = value;
        break;
    case kIntmask:
        intmask_ = value;
        break;
    case kCmdarg:
        cmdarg_ = value;
        break;
    case kCmd:
        write_cmd(value);
        break;
    case kRintsts:
        // Writing 1 clears a bit: with 0x0C pending, writing 0x04 leaves 0x08.
        rintsts_ &= ~value;
        break;
    case kFifoth:
        fifoth_ = value;
        break;
    case kDebnce:
        debnce_ = value & 0xFFFFFF;
        break;
    default:
        bad_access("write", offset, 4);
    }
    // Opening the mask (or enabling interrupts) over a pending bit raises the line.
    if (masked_before == 0 && masked_status() != 0)
        irq_edge_ = true;
}

void SdmmcHost::write_ctrl(uint32_t value)
{
    // The reset bits trigger an action and are not stored, so they read back as 0 unless a fault
    // holds them. Bit 2 is dropped as well.
    ctrl_ = value & ~(kCtrlReset | kCtrlFifoReset | 0x4u);
    if (value & kCtrlReset)
        reset_controller();
    if (value & kCtrlFifoReset)
        reset_fifo();
    if (value & (kCtrlReset | kCtrlFifoReset)) {
        reset_hold_ = faults_.hold_reset_reads;
        held_reset_bits_ = value & (kCtrlReset | kCtrlFifoReset);
    }
}

// Clears the transfer, the waiting command and the FIFO. Raw status, interrupt mask and clock
// settings survive, so bits already pending must still be cleared through RINTSTS.
void SdmmcHost::reset_controller()
{
    ++counters_.controller_resets;
    abort_data_phase();
    pending_command_ = false;
    fifo_.clear();
    pack_ = 0;
    pack_bytes_ = 0;
}

// Also drops a half-packed word, whose bytes would otherwise lead the next word. The data phase
// itself is left as it was.
void SdmmcHost::reset_fifo()
{
    ++counters_.fifo_resets;
    fifo_.clear();
    pack_ = 0;
    pack_bytes_ = 0;
}

// `cmd_` is stored without the start bit; reads add it back while the command is pending or a
// fault holds it. A word written without that bit is only remembered.
void SdmmcHost::write_cmd(uint32_t word)
{
    cmd_ = word & ~kCmdStart;
    if (!(word & kCmdStart))
        return;
    start_hold_ = faults_.hold_start_bit_reads;
    // A clock update sends nothing to the card and sets no status bit, not even command-done.
    if (word & kCmdUpdateClock) {
        update_clock();
        return;
    }
    // A command that waits for the previous data stays untaken while that transfer runs.
    if (data_.active && (word & kCmdWaitPrevious) && !(word & kCmdStop)) {
        // Only the command word is kept. The argument is taken from `cmdarg_` when the command is
        // finally sent, so a CMDARG write in between changes it.
        pending_command_ = true;
        return;
    }
    send_command(word);
}

// Divider and enable writes have no effect on the card clock until this copies them;
// `card_clock_khz` reads only the copies.
void SdmmcHost::update_clock()
{
    ++counters_.clock_updates;
    clkdiv_in_force_ = clkdiv_;
    clkena_in_force_ = clkena_;
}

// Returns 0 while the clock is gated. Divider 0 passes the source through, and other values divide
// by twice their number: a 100000 kHz source with divider 2 gives 25000 kHz.
uint32_t SdmmcHost::card_clock_khz() const
{
    if (!(clkena_in_force_ & 1))
        return 0;
    return clkdiv_in_force_ == 0 ? config_.source_khz : config_.source_khz / (2 * clkdiv_in_force_);
}

unsigned SdmmcHost::bus_width() const
{
    // The 8-bit flag wins when both width bits are set.
    if (ctype_ & 0x10000)
        return 8;
    return (ctype_ & 1) ? 4 : 1;
}

SdBusConditions SdmmcHost::conditions(bool init_clocks) const
{
    return SdBusConditions{bus_width(), card_clock_khz(), init_clocks};
}

// A stopped clock yields 0, which also avoids dividing by zero. Otherwise 4096 bits on 4 lines at
// 50000 kHz take 4096 * 1000000 / 200000 = 20480 ns.
uint64_t SdmmcHost::bus_time_ns(uint64_t bits, unsigned lines) const
{
    const uint32_t khz = card_clock_khz();
    if (khz == 0)
        return 0;
    return bits * 1000000ull / (uint64_t(lines) * khz);
}

void SdmmcHost::send_command(uint32_t word)
{
    const uint8_t index = uint8_t(word & 0x3F);
    ++counters_.commands;
    ++counters_.by_index[index];
    const bool stop = word & kCmdStop;

    // Stays unanswered when there is no card or its clock is off, so a command that expects a
    // response then ends in a response timeout.
    SdResponse r;
    if (card_ != nullptr && card_clock_khz() != 0) {
        r = card_->command(SdCommand{index, cmdarg_}, conditions(word & kCmdInit));
        // A short exchange takes 48 + 48 + 16 = 112 clocks. An unanswered one takes 48 + 64 + 16 =
        // 128, with 64 clocks spent waiting. The initialisation train adds 80.
        const uint64_t bits = 48 + (word & kCmdInit ? 80 : 0)
            + (r.answered ? (r.long_response ? 136 : 48) : 64) + kCommandGapClocks;
        clock_.advance(bus_time_ns(bits, 1));
    }

    // Command-done is set whatever the outcome; error bits join it only if the command word asked
    // for a response.
    uint32_t bits = kIntCmdDone;
    if (word & kCmdResponse) {
        if (!r.answered) {
            bits |= kIntRespTimeout;
        } else {
            const bool want_long = word & kCmdLongResponse;
            if (want_long) {
                for (int i = 0; i < 4; ++i)
                    resp_[i] = r.words[i];
            } else {
                // If the card sent a long answer to a short request, its top word is kept and the
                // length mismatch is flagged as a response error below.
                resp_[0] = r.long_response ? r.words[3] : r.words[0];
            }
            if (want_long != r.long_response || r.end_bit_error)
                bits |= kIntRespErr;
            // An answer that carries no CRC fails here too, so commands with such answers must be
            // sent with the check bit off.
            if ((word & kCmdCheckCrc) && (r.crc_error || r.crc_invalid))
                bits |= kIntRespCrc;
        }
    }

    if (stop) {
        // A stop ends the data phase in flight (also one halted by a start-bit error).
        const bool was_active = data_.active;
        set_status(bits);
        if (was_active) {
            data_.active = false;
            data_.stalled = false;
            set_status(kIntDataOver);
        }
        return;
    }

    // Only a response timeout prevents the data phase; after a CRC or response error the data
    // still flows. Byte count and block size are sampled here, so later register writes do not
    // affect this transfer.
    if ((word & kCmdData) && !(bits & kIntRespTimeout)) {
        data_ = DataPhase{};
        data_.active = true;
        data_.write = word & kCmdWrite;
        data_.index = index;
        // Block size 0 makes the whole byte count one block.
        data_.block_size = blksiz_ != 0 ? blksiz_ : bytcnt_;
        data_.card_bytes_left = bytcnt_;
        // Outlives the phase, so that DMA can still drain words left in the FIFO after the read
        // has ended.
        last_phase_was_read_ = !data_.write;
        pack_ = 0;
        pack_bytes_ = 0;
    }
    // Set before pumping, so command-done is already visible when the data phase reports its own
    // bits.
    set_status(bits);
    pump_data();
}

// Ends the phase silently, unlike `finish_data_phase`, which reports data-over and releases a
// waiting command.
void SdmmcHost::abort_data_phase()
{
    data_.active = false;
    data_.stalled = false;
}

// Popping frees a slot, so the pump runs to refill it from a read that stopped on a full FIFO. An
// empty FIFO gives 0 and sets the FIFO error bit.
uint32_t SdmmcHost::fifo_pop()
{
    if (fifo_.empty()) {
        set_status(kIntFifoRun);
        return 0;
    }
    uint32_t w = fifo_.front();
    fifo_.pop_front();
    pump_data();
    return w;
}

void SdmmcHost::fifo_push(uint32_t word)
{
    // A word written to a full FIFO is lost and only the error bit records it.
    if (fifo_.size() >= config_.fifo_words) {
        set_status(kIntFifoRun);
        return;
    }
    fifo_.push_back(word);
    pump_data();
}

// Moves data until the phase ends, stalls, or must wait for the FIFO. Position and partial words
// live in members, so a later call resumes in mid-block. Callers hold the lock.
void SdmmcHost::pump_data()
{
    while (data_.active && !data_.stalled) {
        const SdBusConditions bus = conditions(false);
        if (data_.write) {
            // Both are 0 at the start and after each block, which means a new block is due. The
            // last one may be short: 1000 bytes in blocks of 512 go as 512 and 488.
            if (data_.block_pos == data_.block.size()) {
                data_.block.assign(std::min(data_.block_size, data_.card_bytes_left), 0);
                data_.block_pos = 0;
            }
            // Fill the block from the FIFO; a word's bytes past the block's end are dropped.
            while (data_.block_pos < data_.block.size() && !fifo_.empty()) {
                uint32_t w = fifo_.front();
                fifo_.pop_front();
                for (int i = 0; i < 4 && data_.block_pos < data_.block.size(); ++i)
                    data_.block[data_.block_pos++] = uint8_t(w >> (8 * i));
            }
            if (data_.block_pos < data_.block.size())
                return; // waits for the CPU or the DMA
            // The host holds a block back while the card is busy with the one before.
            if (card_ != nullptr)
                clock_.advance_to(card_->busy_until_ns());
            // With no card nobody returns a CRC status, which the host reports as an end-bit
            // error.
            SdDataStatus st = card_ != nullptr ? card_->write_block(data_.block, bus)
                                               : SdDataStatus::end_bit_error;
            clock_.advance(bus_time_ns(uint64_t(data_.block.size()) * 8, bus.width)
                + bus_time_ns(kBlockOverheadClocks, 1));
            // Counted before the status is examined, so blocks the card rejected are included.
            ++counters_.blocks_written;
            counters_.bytes_written += data_.block.size();
            data_.card_bytes_left -= uint32_t(data_.block.size());
            data_.block.clear();
            data_.block_pos = 0;
            if (st == SdDataStatus::crc_error) {
                finish_data_phase(kIntDataCrc);
                return;
            }
            if (st != SdDataStatus::ok) {
                finish_data_phase(kIntEndBit);
                return;
            }
            if (data_.card_bytes_left == 0) {
                finish_data_phase(0);
                return;
            }
            continue;
        }

        // Read.
        if (data_.block_pos == data_.block.size()) {
            // An error found in a block is reported only after that block's bytes have gone into
            // the FIFO, so the reader gets the bad data first and the error with data-over.
            if (data_.pending_error != 0 || data_.card_bytes_left == 0) {
                finish_data_phase(data_.pending_error);
                return;
            }
            data_.block.assign(std::min(data_.block_size, data_.card_bytes_left), 0);
            data_.block_pos = 0;
            SdDataStatus st
                = card_ != nullptr ? card_->read_block(data_.block, bus) : SdDataStatus::timeout;
            if (st == SdDataStatus::timeout) {
                data_.block.clear();
                finish_data_phase(kIntDataTimeout);
                return;
            }
            if (st == SdDataStatus::start_bit_error) {
                // Nothing arrives; the phase halts until a stop command ends it.
                data_.block.clear();
                // `active` stays true, so the status register keeps showing a transfer and the
                // stop command can still report data-over.
                data_.stalled = true;
                set_status(kIntStartBit);
                return;
            }
            // A 512-byte block on 4 lines takes 1024 clocks plus 26 of overhead; at 50000 kHz that
            // is 20480 + 520 = 21000 ns.
            clock_.advance(bus_time_ns(uint64_t(data_.block.size()) * 8, bus.width)
                + bus_time_ns(kBlockOverheadClocks, 1));
            ++counters_.blocks_read;
            counters_.bytes_read += data_.block.size();
            // Drops as soon as the block leaves the card, not when its bytes reach the FIFO, so
            // zero here means that the block in hand is the last.
            data_.card_bytes_left -= uint32_t(data_.block.size());
            if (st == SdDataStatus::crc_error)
                data_.pending_error = kIntDataCrc;
            else if (st == SdDataStatus::end_bit_error)
                data_.pending_error = kIntEndBit;
        }
        // Pack the block's bytes into FIFO words, lowest byte first; the transfer's last word
        // may be partial.
        while (data_.block_pos < data_.block.size()) {
            // Checked only when a new word begins. A partial word carries over between blocks:
            // with 6-byte blocks, the second word holds two bytes of the first block and two of
            // the next.
            if (pack_bytes_ == 0 && fifo_.size() >= config_.fifo_words)
                return; // the card clock stops until the FIFO is drained
            pack_ |= uint32_t(data_.block[data_.block_pos++]) << (8 * pack_bytes_);
            ++pack_bytes_;
            // Flushes a short tail: a 6-byte transfer gives two words, the second with its upper
            // two bytes zero.
            const bool last = data_.block_pos == data_.block.size() && data_.card_bytes_left == 0;
            if (pack_bytes_ == 4 || last) {
                if (fifo_.size() >= config_.fifo_words)
                    return;
                fifo_.push_back(pack_);
                pack_ = 0;
                pack_bytes_ = 0;
            }
        }
    }
}

// The phase is closed before the waiting command is sent, because `send_command` may open a new
// phase and pump it. `pump_data` therefore returns right after calling this and does not touch
// `data_` again.
void SdmmcHost::finish_data_phase(uint32_t status_bits)
{
    data_.active = false;
    data_.stalled = false;
    set_status(status_bits | kIntDataOver);
    if (pending_command_) {
        pending_command_ = false;
        send_command(cmd_ | kCmdStart);
    }
}

// Marks an edge only for bits that become newly visible through the mask. Setting a bit that is
// already pending raises no second interrupt until software clears it.
void SdmmcHost::set_status(uint32_t bits)
{
    const uint32_t before = masked_status();
    rintsts_ |= bits;
    if ((masked_status() & ~before) != 0)
        irq_edge_ = true;
}

uint32_t SdmmcHost::masked_status() const
{
    return (ctrl_ & kCtrlIntEnable) ? rintsts_ & intmask_ : 0;
}

// Compares against device time, so the card becomes free only as accesses and transfers advance
// the clock.
bool SdmmcHost::card_busy() const
{
    return card_ != nullptr && card_->busy_until_ns() > clock_.now_ns;
}

uint32_t SdmmcHost::status_register() const
{
    // The word count sits in bits 29:17. Below it, bit 2 is empty, bit 3 full, bit 9 card busy and
    // bit 10 data phase active.
    uint32_t s = uint32_t(fifo_.size() & 0x1FFF) << 17;
    if (fifo_.empty())
        s |= 1u << 2;
    if (fifo_.size() >= config_.fifo_words)
        s |= 1u << 3;
    if (card_busy())
        s |= 1u << 9;
    if (data_.active)
        s |= 1u << 10;
    return s;
}

unsigned SdmmcHost::dma_units_wanted() const
{
    if (!(ctrl_ & kCtrlDmaEnable))
        return 0;
    if (data_.active && data_.write) {
        // `card_bytes_left` falls only when a whole block has been sent, so bytes in the FIFO and
        // in the unfinished block are subtracted to avoid requesting them twice. With 512 left and
        // 128 in the block, 384 bytes or 96 words remain, capped by the free FIFO space.
        const uint64_t buffered = uint64_t(fifo_.size()) * 4 + data_.block_pos;
        const uint64_t still
            = data_.card_bytes_left > buffered ? data_.card_bytes_left - buffered : 0;
        const uint64_t room
            = config_.fifo_words - std::min<size_t>(fifo_.size(), config_.fifo_words);
        return unsigned(std::min<uint64_t>(room, (still + 3) / 4));
    }
    if (last_phase_was_read_ && !fifo_.empty())
        return unsigned(fifo_.size());
    return 0;
}

// Runs DMA and interrupts after an access, with the lock free during the outside calls. Those
// calls may access this host again; the nested call sees `servicing_` and returns, which prevents
// recursion, and the loop here picks up what it caused.
void SdmmcHost::after_access()
{
    {
        std::lock_guard guard(lock_);
        if (servicing_)
            return; // the outer access on this model finishes the work
        servicing_ = true;
    }
    for (;;) {
        unsigned units;
        {
            std::lock_guard guard(lock_);
            units = dma_units_wanted();
        }
        unsigned moved
            = units != 0 ? cx::kernel::dma_device_request(config_.dma_channel, units) : 0;
        bool raise = false;
        {
            std::lock_guard guard(lock_);
            counters_.dma_units += moved;
            if (irq_edge_ && masked_status() != 0) {
                // An injected loss uses up the edge but leaves the status bits set, so software
                // can still find the event by polling.
                if (faults_.lose_interrupts > 0) {
                    --faults_.lose_interrupts;
                    ++counters_.interrupts_lost;
                } else {
                    raise = true;
                    ++counters_.interrupts;
                }
            }
            // Cleared before the interrupt is raised, so an edge caused by the handler is kept for
            // the next round.
            irq_edge_ = false;
        }
        if (raise)
            cx::kernel::raise_irq(config_.irq);
        // Moved data may open new FIFO room or finish the transfer, and a handler may start new
        // work, so the loop ends only after a round with neither.
        if (moved == 0 && !raise)
            break;
    }
    uint64_t now;
    {
        std::lock_guard guard(lock_);
        servicing_ = false;
        // Copied under the lock, so that the pacer can be called after it is released.
        now = clock_.now_ns;
    }
    if (pacer_ != nullptr)
        pacer_->keep_pace(now);
}

} // namespace cx::hw
