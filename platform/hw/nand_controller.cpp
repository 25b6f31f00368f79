// NANDC register decoding and the transfer engine (see nand_controller.h).
#include "nand_controller.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bch_codec.h"
#include "device_pacer.h"
#include "nand_chip.h"
#include "nand_power_cut.h"
#include "nandc_registers.h"

namespace cx::hw {
namespace {

using namespace nandc;

// One codeword's result as the generation-2 status field (7 bits).
uint32_t gen2_field(const DecodeResult& r)
{
    // A failed decode raises both flags and reports the largest count the field can hold. Real
    // counts are clamped to that same maximum, so a large one cannot spill into the bits above the
    // count.
    uint32_t f = 0;
    if (r.flipped_bits || r.uncorrectable)
        f |= kStatusErrors;
    if (r.uncorrectable)
        f |= kStatusUncorrectable;
    const uint32_t corrected = r.uncorrectable ? kStatusCorrectedMaxGen2 : r.corrected;
    f |= std::min(corrected, kStatusCorrectedMaxGen2) << kStatusCorrectedShift;
    return f;
}

// Follows the same rules as gen2_field but saturates at the generation-3 maximum. The result is
// used as the whole register value, not as a field to be shifted beside others.
uint32_t gen3_status(const DecodeResult& r)
{
    uint32_t s = 0;
    if (r.flipped_bits || r.uncorrectable)
        s |= kStatusErrors;
    if (r.uncorrectable)
        s |= kStatusUncorrectable;
    const uint32_t corrected = r.uncorrectable ? kStatusCorrectedMaxGen3 : r.corrected;
    s |= std::min(corrected, kStatusCorrectedMaxGen3) << kStatusCorrectedShift;
    return s;
}

} // namespace

// slot_base_ is computed by data_slot(0), which reads generation_. Members are initialised in
// declaration order, whatever this list says, so generation_ must stay declared ahead of
// slot_base_ in the class.
NandController::NandController(unsigned generation, uint32_t bus_access_ns,
    uint32_t buffer_access_ns, std::mutex& lock, DeviceClock& clock, NandCounters& counters,
    std::array<NandChip*, 4> chips, NandPowerCut* power)
    : generation_(generation), bus_access_ns_(bus_access_ns), buffer_access_ns_(buffer_access_ns),
      lock_(lock), clock_(clock), counters_(counters), chips_(chips), power_(power),
      slot_base_(data_slot(0))
{
    // 0xFF is the erased state of flash, so a write transfer started before the spare area is
    // filled encodes spare words of 0xFFFF.
    spare_.fill(0xFF);
}

uint32_t NandController::ecc_status_offset() const
{
    return generation_ == 2 ? kEccStatusGen2 : generation_ == 3 ? kEccStatusGen3 : kEccStatusGen4;
}

// On generation 2 a chip number past the last window is clamped to that window. Later generations
// get no clamp, so the caller must pass a chip that has a window.
uint32_t NandController::chip_window(unsigned chip) const
{
    return generation_ == 2
        ? kWindowsGen2 + std::min(chip, kWindowCountGen2 - 1) * kWindowStrideGen2
        : kWindowsGen3 + chip * kWindowStrideGen3;
}

uint32_t NandController::data_slot(unsigned slot) const
{
    return (generation_ == 2 ? kSlotsGen2 : kSlotsGen3) + slot * kSlotSize;
}

// Never returns: read_locked ends on this call with no value to give back. Unmapped or misplaced
// accesses therefore stop the program instead of reading as some default.
void NandController::bad_access(const char* what, uint32_t offset) const
{
    std::fprintf(stderr, "NAND controller (generation %u): %s at offset 0x%03X\n", generation_,
        what, offset);
    std::fflush(stderr);
    std::abort();
}

// For a hit in the data slots or the spare area `index` is a byte offset into that memory; for a
// chip register it is the chip number; for the plain registers it stays as the caller set it. The
// slot test is one unsigned comparison: an offset below slot_base_ wraps to a huge value and fails
// it.
NandController::Region NandController::decode(uint32_t offset, unsigned* index) const
{
    // The data slots first: the CPU copies every sector through them a word at a time.
    if (offset - slot_base_ < 4 * kSlotSize) {
        *index = offset - slot_base_;
        return Region::data_slot;
    }
    switch (offset) {
    case kCtrl:
        return Region::ctrl;
    case kTiming:
        return Region::timing;
    case kXfer:
        return Region::xfer;
    case kEccCtrl:
        return Region::ecc_ctrl;
    default:
        break;
    }
    // This offset depends on the generation, so it cannot be a case label in the switch above.
    if (offset == ecc_status_offset())
        return Region::ecc_status;
    if (generation_ >= 4 && offset == kPlainGen4)
        return Region::reg10;
    if (generation_ >= 4 && offset == kVersion)
        return Region::version;
    const uint32_t spare = generation_ == 2 ? kSpareGen2 : kSpareGen3;
    if (offset >= spare && offset < spare + spare_size()) {
        *index = offset - spare;
        return Region::spare;
    }
    const uint32_t windows = generation_ == 2 ? kWindowsGen2 : kWindowsGen3;
    const uint32_t stride = generation_ == 2 ? kWindowStrideGen2 : kWindowStrideGen3;
    const unsigned count = generation_ == 2 ? kWindowCountGen2 : kWindowCountGen3;
    if (offset >= windows && offset < windows + count * stride) {
        *index = (offset - windows) / stride;
        // An offset inside a window that is none of these three registers drops out to
        // Region::none, which read_locked and write_locked treat as fatal.
        switch ((offset - windows) % stride) {
        case kChipData:
            return Region::chip_data;
        case kChipAddr:
            return Region::chip_addr;
        case kChipCmd:
            return Region::chip_cmd;
        default:
            break;
        }
    }
    return Region::none;
}

static_assert(std::endian::native == std::endian::little, "buffer words are copied as they lie");

// Narrow reads are zero-extended because v starts at 0. Width must be at most 4, and the caller
// has to check that the access lies inside the buffer.
uint32_t NandController::memory_read(uint8_t* base, uint32_t at, unsigned width) const
{
    uint32_t v = 0;
    std::memcpy(&v, base + at, width); // little-endian host, as the board's bus
    return v;
}

void NandController::memory_write(uint8_t* base, uint32_t at, uint32_t value, unsigned width)
{
    std::memcpy(base + at, &value, width);
}

// The io_ functions call this after they release lock_, with a time they copied while holding it,
// so whatever time the pacer takes does not keep other threads off the lock.
void NandController::pace(uint64_t now)
{
    if (pacer_ != nullptr)
        pacer_->keep_pace(now);
}

uint32_t NandController::io_read(uint32_t offset, unsigned width)
{
    uint32_t value;
    uint64_t now;
    {
        std::lock_guard guard(lock_);
        value = read_locked(offset, width);
        now = clock_.now_ns;
    }
    pace(now);
    return value;
}

void NandController::io_write(uint32_t offset, uint32_t value, unsigned width)
{
    uint64_t now;
    {
        std::lock_guard guard(lock_);
        write_locked(offset, value, width);
        now = clock_.now_ns;
    }
    pace(now);
}

uint32_t NandController::read_locked(uint32_t offset, unsigned width)
{
    ++counters_.ops.register_accesses;
    unsigned index = 0;
    Region region = decode(offset, &index);
    // The access is charged before the region is served, so the ready and complete flags below are
    // worked out for the time at the end of the access.
    access(region);
    switch (region) {
    case Region::ctrl: {
        // The value is taken before busy_poll may move the clock. This read still reports busy,
        // and the next poll of the loop is the one that sees the change. The transfer and status
        // reads below keep the same order.
        const uint32_t value = read_ctrl();
        // Inside a status poll the NANDC_CTRL reads only select and deselect the chip.
        if (!(value & ready_bit()) && poll_.kind != PollKind::status)
            busy_poll(PollKind::ready, 0, selected_ready_at());
        return value;
    }
    case Region::timing:
        return timing_;
    case Region::xfer: {
        const uint32_t value = read_xfer();
        if (clock_.now_ns < transfer_done_ns_)
            busy_poll(PollKind::transfer, 0, transfer_done_ns_);
        return value;
    }
    case Region::ecc_ctrl:
        end_poll_watch();
        return ecc_ctrl_;
    case Region::ecc_status:
        end_poll_watch();
        return ecc_status_;
    case Region::reg10:
        end_poll_watch();
        return reg10_;
    case Region::version:
        end_poll_watch();
        return generation_ << kVersionShift;
    case Region::data_slot:
        end_poll_watch();
        // decode checks the first byte alone, so a wide access that starts in the last bytes of
        // the memory has to be caught here.
        if (index + width > slots_.size())
            bad_access("read past the data slots", offset);
        return memory_read(slots_.data(), index, width);
    case Region::spare:
        end_poll_watch();
        if (index + width > spare_.size())
            bad_access("read past the spare area", offset);
        return memory_read(spare_.data(), index, width);
    case Region::chip_data: {
        if (index >= chips_.size() || !chips_[index])
            return 0; // nothing drives the bus
        if (!(ctrl_ & (1u << index)))
            bad_access("CHIP_DATA read of an unselected chip", offset);
        NandChip& chip = *chips_[index];
        // Status reads can be repeated by a poll loop and keep the watch alive. Any other data
        // read is real work by the driver and ends it.
        if (!chip.outputs_status()) {
            end_poll_watch();
            return chip.read_data();
        }
        const uint32_t value = chip.read_data();
        if (!chip.ready())
            busy_poll(PollKind::status, index, chip.ready_at());
        return value;
    }
    case Region::chip_addr:
    case Region::chip_cmd:
        end_poll_watch();
        return 0;
    case Region::none:
        break;
    }
    bad_access("read of an unmapped register", offset);
}

void NandController::write_locked(uint32_t offset, uint32_t value, unsigned width)
{
    ++counters_.ops.register_accesses;
    unsigned index = 0;
    Region region = decode(offset, &index);
    access(region);
    // Only selecting chips and asking for a status belong to a poll loop.
    if (region != Region::ctrl && region != Region::chip_cmd && region != Region::chip_addr)
        end_poll_watch();
    switch (region) {
    case Region::ctrl:
        write_ctrl(value);
        return;
    case Region::timing:
        timing_ = value;
        return;
    case Region::xfer:
        // With the start bit set the whole transfer runs inside this register write; without it
        // the value is merely stored.
        if (value & kXferStart)
            start_transfer(value);
        else
            xfer_ = value;
        return;
    case Region::ecc_ctrl:
        ecc_ctrl_ = value;
        return;
    case Region::ecc_status:
        return; // read-only
    case Region::reg10:
        reg10_ = value;
        return;
    case Region::version:
        return; // read-only
    case Region::data_slot:
        if (index + width > slots_.size())
            bad_access("write past the data slots", offset);
        memory_write(slots_.data(), index, value, width);
        return;
    case Region::spare:
        if (index + width > spare_.size())
            bad_access("write past the spare area", offset);
        memory_write(spare_.data(), index, value, width);
        return;
    case Region::chip_data:
    case Region::chip_addr:
    case Region::chip_cmd: {
        if (index >= chips_.size() || !chips_[index])
            return; // no chip there
        if (!(ctrl_ & (1u << index)))
            bad_access("chip window write to an unselected chip", offset);
        NandChip& chip = *chips_[index];
        if (region == Region::chip_cmd && !NandChip::is_status_command(uint8_t(value)))
            end_poll_watch();
        // Row cycles of a 0x78 status command belong to the poll loop. The question must be asked
        // before chip.address() takes the cycle: after the last row cycle the chip expects no
        // more, and the watch would be ended in the middle of a valid loop.
        if (region == Region::chip_addr && !chip.expects_status_row())
            end_poll_watch();
        if (region == Region::chip_cmd)
            chip.command(uint8_t(value));
        else if (region == Region::chip_addr)
            chip.address(uint8_t(value));
        else
            chip.write_data(uint16_t(chip.profile().bus16 ? value & 0xFFFF : value & 0xFF));
        return;
    }
    case Region::none:
        break;
    }
    bad_access("write of an unmapped register", offset);
}

// Finds the memory behind a run of whole words, or returns nullptr when the run is unaligned,
// touches anything but the data slots or the spare area, or leaves that memory. Chip windows and
// control registers are refused because their accesses have effects that a block copy would lose.
uint8_t* NandController::run_memory(uint32_t offset, uint32_t bytes, Region* region)
{
    if (offset % 4 != 0 || bytes % 4 != 0)
        return nullptr;
    unsigned index = 0;
    *region = decode(offset, &index);
    // The sum is widened to 64 bits so that a huge byte count cannot wrap around and pass the
    // check.
    if (*region == Region::data_slot && index + uint64_t(bytes) <= slots_.size())
        return slots_.data() + index;
    if (*region == Region::spare && index + uint64_t(bytes) <= spare_size())
        return spare_.data() + index;
    return nullptr;
}

// Charges the clock and the access counter for a run of words as if they had been accessed one at
// a time. The caller copies the data itself.
void NandController::run_accesses(Region region, uint32_t words)
{
    const uint64_t cost = access_cost(region);
    // The comparison is strict: a run that would end exactly on the next power-cut check takes the
    // slow path. With 128 words at 40 ns the run lasts 5120 ns, so the fast path needs the next
    // check to lie more than 5120 ns ahead.
    if (power_ == nullptr || clock_.now_ns + words * cost < power_->next_check_ns()) {
        // No access of the run reaches the power-cut model's next event: the checks after
        // each would all find nothing to do.
        counters_.ops.register_accesses += words;
        clock_.advance(words * cost);
    } else {
        // One word's access as io_read/io_write make it: counted, then the clock moves (and
        // a scheduled cut may land) before the next.
        for (uint32_t w = 0; w < words; ++w) {
            ++counters_.ops.register_accesses;
            access(region);
        }
    }
    end_poll_watch();
}

// A false result comes before anything is counted or the clock is moved, so the caller can redo
// the same range with single io_read calls without charging it twice.
bool NandController::io_read_run(uint32_t offset, void* dst, uint32_t bytes)
{
    uint64_t now;
    {
        std::lock_guard guard(lock_);
        Region region;
        const uint8_t* memory = run_memory(offset, bytes, &region);
        if (memory == nullptr)
            return false;
        run_accesses(region, bytes / 4);
        std::memcpy(dst, memory, bytes);
        now = clock_.now_ns;
    }
    pace(now);
    return true;
}

// Keeps the contract of io_read_run: on false the memory, the counters and the clock are
// untouched.
bool NandController::io_write_run(uint32_t offset, const void* src, uint32_t bytes)
{
    uint64_t now;
    {
        std::lock_guard guard(lock_);
        Region region;
        uint8_t* memory = run_memory(offset, bytes, &region);
        if (memory == nullptr)
            return false;
        run_accesses(region, bytes / 4);
        std::memcpy(memory, src, bytes);
        now = clock_.now_ns;
    }
    pace(now);
    return true;
}

// With chips selected this is the latest ready time among them; with none selected all fitted
// chips count, as on a shared ready line. If no fitted chip qualifies the result is 0, which reads
// as ready.
uint64_t NandController::selected_ready_at() const
{
    const uint32_t selected = ctrl_ & chip_select_mask();
    uint64_t at = 0;
    for (unsigned c = 0; c < chips_.size(); ++c) {
        if (!chips_[c])
            continue;
        if (selected && !(selected & (1u << c)))
            continue;
        at = std::max(at, chips_[c]->ready_at());
    }
    return at;
}

// Ready is derived from the clock at each read, so no event has to set the bit when a chip
// finishes.
uint32_t NandController::read_ctrl() const
{
    return ctrl_ | (clock_.now_ns >= selected_ready_at() ? ready_bit() : 0);
}

// Shortens busy-wait loops. Each busy poll is compared with the previous one; once two successive
// rounds took the same time and the same number of register accesses, the clock jumps over the
// rounds that would still find the flag busy. `end_ns` is when the flag changes.
void NandController::busy_poll(PollKind kind, unsigned chip, uint64_t end_ns)
{
    const uint64_t now = clock_.now_ns;
    const uint64_t accesses = counters_.ops.register_accesses;
    // A new kind of poll or another chip restarts the watch with a period of 0. A period of 0
    // never matches, so the third poll of a loop is the earliest that can skip.
    if (poll_.kind != kind || poll_.chip != chip) {
        poll_ = {kind, chip, now, accesses, 0, 0};
        return;
    }
    const uint64_t period = now - poll_.at_ns;
    const uint64_t per_poll = accesses - poll_.accesses;
    // A loop shows itself by two equal rounds; only then are its remaining rounds known.
    if (period != 0 && period == poll_.period_ns && per_poll == poll_.per_poll && end_ns > now) {
        // Polls still to come until one sees the flag change; all but that one are skipped.
        const uint64_t skipped = (end_ns - now + period - 1) / period - 1;
        clock_.advance(skipped * period);
        // The skipped rounds are still counted as register accesses, so the totals match a loop
        // that ran in full.
        counters_.ops.register_accesses += skipped * per_poll;
        counters_.ops.skipped_polls += skipped;
    }
    // The time and count are stored after the jump, so the next round is measured from there and
    // its period again covers a single round.
    poll_ = {kind, chip, clock_.now_ns, counters_.ops.register_accesses, period, per_poll};
}

// Drops the bits software cannot set, so that a read-modify-write of the register does not store a
// ready flag it has read. The version probe bit is kept from generation 4 on; on older generations
// a 1 written there reads back as 0.
void NandController::write_ctrl(uint32_t value)
{
    uint32_t writable = ~0u;
    if (generation_ == 2)
        writable &= ~(kCtrlReadOnlyGen2 | kCtrlVersionProbe);
    else
        writable &= ~kCtrlReadyGen3;
    if (generation_ < 4)
        writable &= ~kCtrlVersionProbe;
    ctrl_ = value & writable;
}

// The complete bit is masked out of the stored value and rebuilt from the clock, so writing it has
// no effect on what is read.
uint32_t NandController::read_xfer() const
{
    const uint32_t complete = generation_ == 2 ? kXferCompleteGen2 : kXferCompleteGen3;
    return (xfer_ & ~complete) | (clock_.now_ns >= transfer_done_ns_ ? complete : 0);
}

// The chip must be fitted, selected in NANDC_CTRL and match the bus width bit there; any mismatch
// aborts. The fitted test comes first because the later ones use the chip number as a shift and an
// array index.
NandChip* NandController::selected_transfer_chip(unsigned chip)
{
    if (chip >= chips_.size() || !chips_[chip]) {
        std::fprintf(stderr, "NAND controller: transfer with chip %u, which is not fitted\n", chip);
        std::abort();
    }
    if (!(ctrl_ & (1u << chip))) {
        std::fprintf(
            stderr, "NAND controller: transfer with chip %u, which is not selected\n", chip);
        std::abort();
    }
    if (bool(ctrl_ & kCtrlBus16) != chips_[chip]->profile().bus16) {
        std::fprintf(stderr,
            "NAND controller: transfer with the bus width bit (NANDC_CTRL bit 12) not "
            "matching chip %u's bus\n",
            chip);
        std::abort();
    }
    return chips_[chip];
}

// The data moves and the ECC status is set before this returns; the simulated duration shows
// solely through transfer_done_ns_, which read_xfer compares with the clock. A second start before
// that time aborts.
void NandController::start_transfer(uint32_t xfer)
{
    if (clock_.now_ns < transfer_done_ns_) {
        std::fprintf(
            stderr, "NAND controller: transfer started before the previous one completed\n");
        std::abort();
    }
    xfer_ = xfer & ~kXferStart; // the start bit clears itself: a read-modify-write does not restart
    const bool to_flash = xfer & kXferToFlash;
    if (generation_ == 2) {
        // The chip number comes from ECC_CTRL, not from the transfer register, so ECC_CTRL has to
        // be written before the start.
        NandChip* chip
            = selected_transfer_chip((ecc_ctrl_ >> kEccChipShiftGen2) & kEccChipMaskGen2);
        transfer_gen2(*chip, to_flash, (xfer >> kXferSlotShiftGen2) & kXferSlotMaskGen2,
            (xfer >> kXferSectorsShiftGen2) & kXferSectorsMaskGen2);
    } else {
        NandChip* chip
            = selected_transfer_chip((ecc_ctrl_ >> kEccChipShiftGen3) & kEccChipMaskGen3);
        transfer_gen3(*chip, to_flash, xfer);
    }
}

// Returns the two spare bytes of a 512-byte sector, low byte first. Generation 2 gives each slot
// its own stretch of the spare area; later generations group the words of two slots at the start
// of one chunk stretch.
uint16_t NandController::spare_word(unsigned slot) const
{
    if (generation_ == 2)
        return uint16_t(spare_[slot * kSpareSlotGen2] | (spare_[slot * kSpareSlotGen2 + 1] << 8));
    // Slot 3, for example, lies at kSpareChunkGen3 + 2: second chunk, second word.
    unsigned at = (slot / 2) * kSpareChunkGen3 + (slot & 1) * 2;
    return uint16_t(spare_[at] | (spare_[at + 1] << 8));
}

// The inverse of spare_word. On generation 2 the rest of the slot's stretch is reset to 0xFF as
// well; on later ones the bytes around the word are left alone.
void NandController::set_spare_word(unsigned slot, uint16_t word)
{
    if (generation_ == 2) {
        std::memset(&spare_[slot * kSpareSlotGen2], 0xFF, kSpareSlotGen2);
        spare_[slot * kSpareSlotGen2] = uint8_t(word);
        spare_[slot * kSpareSlotGen2 + 1] = uint8_t(word >> 8);
        return;
    }
    unsigned at = (slot / 2) * kSpareChunkGen3 + (slot & 1) * 2;
    spare_[at] = uint8_t(word);
    spare_[at + 1] = uint8_t(word >> 8);
}

void NandController::count_decode(const DecodeResult& r)
{
    counters_.ops.corrected_bits += r.corrected;
    if (r.uncorrectable)
        ++counters_.ops.uncorrectable_chunks;
}

// Must follow the last stream call, because the chip is told when the data cycles of that call
// end. `start` already includes the wait for the chip to become ready.
void NandController::finish_transfer(
    NandChip& chip, uint64_t start, uint32_t bytes, uint32_t status)
{
    ecc_status_ = status;
    // A 16-bit bus moves two bytes per cycle: 528 bytes take 264 cycles, which at 25 ns each is
    // 6600 ns.
    const uint32_t cycles = bytes / (chip.profile().bus16 ? 2 : 1);
    transfer_done_ns_ = start + uint64_t(cycles) * chip.profile().timings.bus_cycle_ns;
    chip.engine_transfer_ends_at(transfer_done_ns_);
}

// Moves one codeword per sector. A write goes from slot and spare word through the encoder into
// the chip; a read goes from the chip through the decoder back into the slot and spare word.
void NandController::transfer_gen2(
    NandChip& chip, bool to_flash, unsigned first_slot, unsigned sectors)
{
    if (sectors == 0) {
        std::fprintf(stderr, "NAND controller: transfer of 0 sectors\n");
        std::abort();
    }
    const bool high = ecc_ctrl_ & kEccLevel14Gen2;
    const CodewordFormat format = chip.profile().small_page() ? small_page_format(high ? 14 : 8)
                                                              : *sector_format(high ? 14 : 8);
    // Taken before the loop, since the stream calls can change the chip's ready time. The engine
    // waits for ready here, which is why it passes after_ready as true below.
    const uint64_t start = std::max(clock_.now_ns, chip.ready_at());
    uint8_t stored[1200], flips[1200];
    uint32_t status = 0;
    for (unsigned k = 0; k < sectors; ++k) {
        // Slot numbers wrap after 3: two sectors starting at slot 3 use slots 3 and 0.
        const unsigned slot = (first_slot + k) & 3;
        uint8_t* data = &slots_[slot * 512];
        if (to_flash) {
            uint16_t word = spare_word(slot);
            // Bytes the encoder leaves alone stay 0xFF, and since programming ANDs into the array
            // they change no cells.
            std::memset(stored, 0xFF, format.size);
            encode_codeword(format, data, &word, stored);
            chip.stream_in(stored, format.size, true);
        } else {
            chip.stream_out(stored, flips, format.size, true);
            uint16_t word;
            DecodeResult r = decode_codeword(format, stored, flips, data, &word);
            set_spare_word(slot, word);
            // The newest codeword takes the low field and earlier results move up; the mask limits
            // how much of the history is carried along.
            status = ((status & kStatusFieldMaskGen2) << kStatusFieldBitsGen2) | gen2_field(r);
            count_decode(r);
        }
        ++counters_.ops.transfers;
        counters_.ops.transfer_bytes += format.size;
    }
    finish_transfer(chip, start, sectors * format.size, to_flash ? 0 : status);
}

// Like transfer_gen2, but a unit is a chunk or, from generation 4 with the sector mode bit set, a
// single sector. Raw transfers use formats without error correction.
void NandController::transfer_gen3(NandChip& chip, bool to_flash, uint32_t xfer)
{
    const bool small = generation_ >= 4 && (ecc_ctrl_ & kEccSectorModeGen4);
    const bool raw = xfer & kXferRawGen3;
    if (chip.profile().small_page() && !small) {
        std::fprintf(stderr,
            "NAND controller: chunk transfer on a 512-byte-page chip (generation %u has "
            "%s)\n",
            generation_, generation_ == 3 ? "no sector mode" : "ECC_CTRL bit 16 clear");
        std::abort();
    }
    const unsigned units = (xfer >> kXferUnitsShiftGen3) & kXferUnitsMaskGen3;
    if (units == 0) {
        std::fprintf(stderr, "NAND controller: transfer of 0 units\n");
        std::abort();
    }
    static constexpr uint32_t kLevels[4] = {16, 24, 40, 60};
    // The two level bits form a table index: low alone gives 24, high alone 40, both 60 and
    // neither 16.
    const uint32_t level
        = kLevels[(ecc_ctrl_ & kEccLevelLowGen3 ? 1 : 0) | (ecc_ctrl_ & kEccLevelHighGen3 ? 2 : 0)];
    CodewordFormat format = small
        ? (raw ? raw_sector_format() : small_page_format(level))
        : (raw ? raw_chunk_format((xfer >> kXferRawSpareShiftGen3) & kXferRawSpareMaskGen3)
               : *chunk_format(level));
    // `words` below has room for two 16-bit words, so more than 4 spare bytes would overrun it.
    // format.size is not changed, so the full codeword still crosses the bus.
    if (format.spare_bytes > 4)
        format.spare_bytes = 4; // the words of two sectors; the rest stays 0xFF
    const unsigned first_slot = xfer & kXferSlotPairGen3 ? 2 : 0;
    const uint64_t start = std::max(clock_.now_ns, chip.ready_at());
    uint8_t stored[1200], flips[1200];
    uint32_t status = 0;
    for (unsigned k = 0; k < units; ++k) {
        // The slot steps by the sectors of a unit and wraps after 3. With two sectors per unit and
        // a start at slot 2, the second unit lands in slot 0.
        const unsigned slot = (first_slot + k * format.sectors()) & 3;
        uint8_t* data = &slots_[slot * 512];
        uint16_t words[2];
        if (to_flash) {
            for (unsigned s = 0; s < format.sectors(); ++s)
                words[s] = spare_word(slot + s);
            std::memset(stored, 0xFF, format.size); // raw spare bytes beyond the two words
            encode_codeword(format, data, words, stored);
            chip.stream_in(stored, format.size, true);
        } else {
            chip.stream_out(stored, flips, format.size, true);
            DecodeResult r = decode_codeword(format, stored, flips, data, words);
            for (unsigned s = 0; s < format.sectors(); ++s)
                set_spare_word(slot + s, words[s]);
            // Raw units are not checked against a code, so they report a status of 0.
            status = format.raw() ? 0 : gen3_status(r);
            count_decode(r);
        }
        ++counters_.ops.transfers;
        counters_.ops.transfer_bytes += format.size;
    }
    // A write transfer clears the ECC status, so the result of an earlier read has to be fetched
    // before the next write starts.
    finish_transfer(chip, start, units * format.size, to_flash ? 0 : status);
}

} // namespace cx::hw
