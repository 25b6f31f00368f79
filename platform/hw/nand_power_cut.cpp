// Power cuts and their outcome by stage (see nand_power_cut.h).
#include "nand_power_cut.h"

#include <algorithm>
#include <cstring>

#include "device_clock.h"
#include "flash_image.h"
#include "nand_faults.h"
#include "seeded_mix.h"

namespace cx::hw {
namespace {

// Keeps an undo log of programs and erases whose busy time is still running, and at a power cut
// rewinds or partly redoes each of them by the share of busy time that had passed. A record is
// taken before the array changes, so it holds the bytes and states to return to; check_slow
// discards it once its finish time has gone by. At a cut the log is walked newest first and the
// process ends. Marks left in the image carry the effect on to later programs and to
// decay_at_boot, which the constructor runs on the next starts.
constexpr uint8_t kCutMarks = kPageWeak | kPageFragile;

// Whether a page has been programmed since its erase (every change of its bytes counts one).
bool holds_data(uint8_t page_state) { return (page_state & kPageProgramCountMask) != 0; }

void count_program(uint8_t& page_state)
{
    // The count saturates: one more increment would carry out of its field and leave it zero, and
    // holds_data would then take the page for erased.
    if ((page_state & kPageProgramCountMask) != kPageProgramCountMask)
        ++page_state;
}

} // namespace

NandPowerCut::NandPowerCut(const ChipProfile& profile, FlashImage& image, NandFaults& faults,
    DeviceClock& clock, uint64_t seed)
    : profile_(profile), image_(image), faults_(faults), clock_(clock), seed_(seed),
      pairing_(profile)
{
    decay_at_boot();
}

void NandPowerCut::program_begins(unsigned cs, uint32_t block, uint32_t page, uint32_t first,
    uint32_t end, uint64_t start, uint64_t finish)
{
    Record r{false, cs, block, page, first, end, start, finish, {}, {}, 0};
    const uint32_t index = image_.page_index(block, page);
    r.old_page_states = {image_.page_state(cs, index)};
    // A page without data gets no byte copy; the empty old_bytes is what tells restore to write
    // 0xFF over the range.
    if (holds_data(r.old_page_states[0])) {
        r.old_bytes.resize(end - first);
        image_.read(cs, index, first, r.old_bytes);
    }
    r.old_block_state = image_.block_state(cs, block);
    records_.push_back(std::move(r));
    update_next_finish();
}

void NandPowerCut::erase_begins(unsigned cs, uint32_t block, uint64_t start, uint64_t finish)
{
    Record r{true, cs, block, 0, 0, 0, start, finish, {}, {}, 0};
    const uint32_t size = profile_.page_register_size();
    const uint32_t first = image_.page_index(block, 0);
    r.old_page_states.resize(profile_.pages_per_block);
    for (uint32_t p = 0; p < profile_.pages_per_block; ++p) {
        r.old_page_states[p] = image_.page_state(cs, first + p);
        // Only pages with data are packed into old_bytes, so offsets are not page numbers: with
        // data in pages 0 and 3, page 3 starts at `size`. restore must walk the pages in the same
        // order with the same test.
        if (!holds_data(r.old_page_states[p]))
            continue;
        r.old_bytes.resize(r.old_bytes.size() + size);
        image_.read(cs, first + p, 0, std::span<uint8_t>(r.old_bytes).last(size));
    }
    r.old_block_state = image_.block_state(cs, block);
    records_.push_back(std::move(r));
    update_next_finish();
}

void NandPowerCut::cut_at(uint64_t t)
{
    faults_.fix_power_cut_time(t);
    fixed_by_operation_ = true;
}

void NandPowerCut::update_next_finish()
{
    // With no records this stays at the maximum, so only the scheduled cut can trigger check_slow.
    next_finish_ns_ = ~0ull;
    for (const Record& r : records_)
        next_finish_ns_ = std::min(next_finish_ns_, r.finish);
}

void NandPowerCut::check_slow()
{
    const uint64_t t = cut_time();
    // The cut is tested before finished records are dropped. If the cut is due at 100, an
    // operation finishes at 120 and the clock jumps to 150, its record must still be here to be
    // judged as of 100.
    if (now() >= t)
        cut(t);
    std::erase_if(records_, [&](const Record& r) { return r.finish <= now(); });
    update_next_finish();
}

void NandPowerCut::cut_if_fixed()
{
    if (fixed_by_operation_ && faults_.power_cut_time() != NandFaults::kNoCut)
        cut(std::max(now(), faults_.power_cut_time()));
}

void NandPowerCut::cut(uint64_t t)
{
    // Latest first: a later record of the same page (a cache program of it, or an erase after
    // a program) is undone before the earlier one is judged.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        Record& r = *it;
        if (t >= r.finish)
            continue;
        // The test against start keeps the unsigned subtraction from wrapping. Start 1000, finish
        // 1200 and t 1100 give 0.5; the divisor cannot be zero, because here start <= t < finish.
        const double fraction
            = t < r.start ? 0.0 : double(t - r.start) / double(r.finish - r.start);
        if (r.erase)
            leave_erase(r, fraction);
        else
            leave_program(r, fraction);
    }
    records_.clear();
    // Must come before cut_power, which ends the process.
    faults_.persist_age();
    faults_.cut_power();
}

void NandPowerCut::restore(Record& r)
{
    if (r.erase) {
        const uint32_t size = profile_.page_register_size();
        const uint32_t first = image_.page_index(r.block, 0);
        size_t at = 0;
        for (uint32_t p = 0; p < profile_.pages_per_block; ++p) {
            image_.page_state(r.cs, first + p) = r.old_page_states[p];
            if (!holds_data(r.old_page_states[p]))
                continue;
            // `at` moves on only for pages that held data, matching the packing in erase_begins.
            image_.write(
                r.cs, first + p, 0, std::span<const uint8_t>(r.old_bytes).subspan(at, size));
            at += size;
        }
    } else {
        const uint32_t index = image_.page_index(r.block, r.page);
        if (r.old_bytes.empty())
            r.old_bytes.assign(r.end - r.first, 0xFF);
        image_.write(r.cs, index, r.first, r.old_bytes);
        image_.page_state(r.cs, index) = r.old_page_states[0];
    }
    image_.block_state(r.cs, r.block) = r.old_block_state;
}

void NandPowerCut::keep_random_bits(std::vector<uint8_t>& bytes)
{
    // One 64-bit draw serves eight bytes. A programmed byte 0x0F with random byte 0xA5 becomes
    // 0xAF: bits 6 and 4 still drop, bits 7 and 5 stay up.
    for (size_t i = 0; i < bytes.size(); i += 8) {
        const uint64_t keep = faults_.next_random();
        for (size_t k = 0; k < 8 && i + k < bytes.size(); ++k)
            bytes[i + k] |= uint8_t(keep >> (8 * k));
    }
}

void NandPowerCut::leave_program(Record& r, double fraction)
{
    const CutStage stage = program_cut_stage(fraction);
    const uint32_t index = image_.page_index(r.block, r.page);
    // The array already holds the full program result, so a late cut only adds marks and restores
    // nothing.
    if (stage == CutStage::late) {
        image_.page_state(r.cs, index) |= kPageFragile | kPageInterrupted;
        return;
    }
    // What the program would have left, before the old bytes come back.
    std::vector<uint8_t> programmed(r.end - r.first);
    // Has to be read before restore, which overwrites this range with the old bytes.
    image_.read(r.cs, index, r.first, programmed);
    restore(r);
    if (stage == CutStage::not_started)
        return;
    uint8_t& state = image_.page_state(r.cs, index);
    // Clears marks the page carried from an earlier cut, so that its new state follows from this
    // cut alone; the early stage sets weak again below.
    state &= uint8_t(~kCutMarks);
    state |= kPageInterrupted;
    if (faults_.pairing_damage())
        damage_pages_below(r.cs, r.block, r.page);
    if (stage == CutStage::early) {
        state |= kPageWeak;
        return;
    }
    keep_random_bits(programmed);
    // ANDs onto the restored bytes, so bits that were low before this program stay low.
    image_.program_and(r.cs, index, r.first, programmed);
    // restore brought back the count from before the program, so the partial program is counted
    // here; with a count of zero holds_data would treat the page as empty.
    count_program(state);
}

void NandPowerCut::leave_erase(Record& r, double fraction)
{
    const CutStage stage = erase_cut_stage(fraction);
    if (stage == CutStage::late) {
        image_.block_state(r.cs, r.block) |= kBlockEraseWeak;
        return;
    }
    restore(r);
    if (stage == CutStage::not_started)
        return;
    // Early: the cells of every programmed page have begun to rise; a few bits per 64 bytes are
    // up, which no check value survives.
    const uint32_t size = profile_.page_register_size();
    const uint32_t first = image_.page_index(r.block, 0);
    std::vector<uint8_t> bits(size);
    for (uint32_t p = 0; p < profile_.pages_per_block; ++p) {
        // Uses the recorded states, so pages that were empty before the erase get neither raised
        // bits nor the interrupted mark.
        if (!holds_data(r.old_page_states[p]))
            continue;
        std::fill(bits.begin(), bits.end(), 0);
        for (uint32_t at = 0; at < size; at += 64) {
            const uint64_t draw = faults_.next_random();
            // Raises one bit per 64-byte step: draw 0x0305 at offset 64 picks byte 69 and bit 3.
            // The min keeps a shorter last step inside the page.
            bits[at + (draw % std::min<uint32_t>(64, size - at))]
                |= uint8_t(1u << ((draw >> 8) % 8));
        }
        image_.set_bits(r.cs, first + p, 0, bits);
        image_.page_state(r.cs, first + p) |= kPageInterrupted;
    }
}

void NandPowerCut::drop_bits(unsigned cs, uint32_t index, uint64_t draw)
{
    const uint32_t size = profile_.page_register_size();
    std::vector<uint8_t> drops(size, 0xFF);
    for (uint32_t at = 0; at < size; at += 256) {
        // Each 256-byte step derives its place from the one `draw`, so the same draw gives the
        // same drops and the fault generator is not advanced here.
        const uint64_t pick = seeded_mix(draw + at);
        drops[at + pick % std::min<uint32_t>(256, size - at)]
            = uint8_t(~(1u << ((pick >> 32) % 8)));
    }
    image_.program_and(cs, index, 0, drops);
}

void NandPowerCut::damage_pages_below(unsigned cs, uint32_t block, uint32_t page)
{
    for (uint32_t below : pairing_.shared_below(page)) {
        const uint32_t index = image_.page_index(block, below);
        // The draw is taken only for pages that hold data; empty ones are left alone and do not
        // advance the generator.
        if (holds_data(image_.page_state(cs, index)))
            drop_bits(cs, index, faults_.next_random());
    }
}

bool NandPowerCut::program_corrupts(unsigned cs, uint32_t block, uint32_t page)
{
    const uint32_t index = image_.page_index(block, page);
    if (image_.page_state(cs, index) & kPageWeak)
        return true;
    // The block mark is tested first, so programs in unmarked blocks use up no random number and
    // leave the replayed sequence as it was.
    return (image_.block_state(cs, block) & kBlockEraseWeak) && faults_.next_random() % 4 == 0;
}

void NandPowerCut::decay_at_boot()
{
    const uint32_t pages = profile_.total_pages();
    for (unsigned cs = 0; cs < image_.chip_selects(); ++cs) {
        // Points at the state of page 0 and is read as an array, so the states of one chip select
        // must lie next to each other in page order.
        const uint8_t* states = &image_.page_state(cs, 0);
        for (uint32_t index = 0; index < pages; index += 8) {
            uint64_t word = 0;
            // The min stops the copy at the last page; bytes of `word` beyond it stay zero and
            // match no mark.
            std::memcpy(&word, states + index, std::min<uint32_t>(8, pages - index));
            // 0x30 in each byte stands for kCutMarks, so this constant must change along with
            // either flag. The same byte repeated makes the test independent of byte order.
            if (!(word & 0x3030303030303030ull))
                continue; // no weak or fragile page among these eight
            for (uint32_t k = index; k < index + 8 && k < pages; ++k) {
                uint8_t& state = image_.page_state(cs, k);
                if (!(state & kCutMarks))
                    continue;
                if (!(state & kPageCutBooted)) {
                    state |= kPageCutBooted; // the recovery boot sees the page as the cut left it
                    continue;
                }
                // Drawn from the seed, chip select and page number instead of the fault generator;
                // the shift keeps the chip select clear of the 32-bit page number.
                const uint64_t draw = seeded_mix(seed_ ^ seeded_mix((uint64_t(cs) << 40) + k));
                // Charge lost: a few bits of the page fall, and its check value with them.
                if ((state & kPageWeak) || draw % 2 == 0)
                    drop_bits(cs, k, draw);
                // Clears the marks whether or not bits fell, so a page is judged once per cut and
                // later boots pass over it.
                state &= uint8_t(~(kCutMarks | kPageCutBooted));
            }
        }
    }
}

} // namespace cx::hw
