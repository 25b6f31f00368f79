// Power cuts: what every operation in flight on every chip is left as when the power goes.
//
// The chips change the array at an operation's confirm (so that reads, counters and the image
// see one order of events), and the operation then takes its busy time on the device clock. The
// chips record here, at each confirm, the operation's busy period and the bytes it is about to
// change (for an erase, the pages that hold data); a record is dropped once its busy time is
// over, so a cut can be scheduled at any time, also after the operations it will cut. The cut lands at one device time
// T: at the Nth program or erase at a chosen point of its busy time, at a time set directly, or at
// the confirm itself (power_loss_at). At T every recorded operation is judged by how far it got:
//
//   not begun (T before its start, as a cache-program page still waiting for the array, or less
//   than 2 % of its busy time past): the array as before it;
//   program, early (below 30 %): the page reads erased and clean but is weak: its next program
//     before an erase comes back uncorrectable, and at the second boot after the cut it decays to
//     uncorrectable by itself;
//   program, middle (below 70 %): about half of the bits that should drop have dropped:
//     uncorrectable;
//   program, late: the page reads clean, but may decay (seeded, one in two) at the second boot;
//   with pairing damage on (NandFaults::set_pairing_damage), an early or middle cut of an upper
//     (or TLC middle) page also damages the pages below it on its word line;
//   erase, early (below 50 %): the old data stay, with bits set here and there (uncorrectable);
//   erase, late: the block reads erased, but is unreliable until its next erase: a program of it
//     comes back uncorrectable one time in four (seeded).
//
// Every cut page is also marked interrupted in the image. Operations that had ended before T
// are complete. The random draws come from the fault generator, so a run replays. A plain kill of
// the process leaves every confirmed operation complete (nothing runs to cut it).
//
// The boot after a cut sees the pages as described; the decay of weak and fragile pages happens
// when the image is opened for the second time after the cut (the first boot is the recovery's).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "chip_profile.h"
#include "device_clock.h"
#include "nand_faults.h"
#include "page_pairing.h"

namespace cx::hw {

class FlashImage;

class NandPowerCut {
public:
    // Applies the decay of pages that cut operations left weak or fragile (see above).
    NandPowerCut(const ChipProfile& profile, FlashImage& image, NandFaults& faults,
        DeviceClock& clock, uint64_t seed);

    // --- recording, by the chips ---
    // A program of bytes [first, end) of a page, busy from `start` to `finish`. Called before
    // the array is changed.
    void program_begins(unsigned cs, uint32_t block, uint32_t page, uint32_t first, uint32_t end,
        uint64_t start, uint64_t finish);
    // An erase of a block, busy from `start` to `finish`. Called before the array is changed.
    void erase_begins(unsigned cs, uint32_t block, uint64_t start, uint64_t finish);

    // Cuts the power when the clock has reached the scheduled cut; drops records of operations
    // that have ended. Called after every clock advance of a bus access.
    void check()
    {
        if (now() >= next_finish_ns_ || now() >= cut_time())
            check_slow();
    }
    // The first device time at which `check` has something to do: until then a run of accesses
    // may move the clock without calling it after each.
    uint64_t next_check_ns() const { return std::min(next_finish_ns_, cut_time()); }
    // Fixes the cut at device time `t` (the point of the Nth operation's busy time).
    void cut_at(uint64_t t);
    // Cuts the power at `t` (T above): leaves every recorded operation by its stage, then ends
    // the process with the cut's exit code.
    [[noreturn]] void cut(uint64_t t);
    // A cut whose instant an operation fixed but the clock never reached (the process ends
    // first): it lands now, since the operation's busy time would have passed anyway.
    void cut_if_fixed();

    // Whether a program of this page, without an erase before it, must come back uncorrectable
    // (an early-cut page, or a page of a late-cut erase, as drawn).
    bool program_corrupts(unsigned cs, uint32_t block, uint32_t page);
    // Pairing damage: the pages programmed before `page` on its word line lose bits (a failed
    // or cut upper program moved their cells).
    void damage_pages_below(unsigned cs, uint32_t block, uint32_t page);

private:
    struct Record {
        bool erase;
        unsigned cs;
        uint32_t block, page; // page: programs only
        uint32_t first, end;  // byte range of a program
        uint64_t start, finish;
        // The range (program; empty for a page that held no data: all 0xFF), or the pages of the
        // block that hold data, one after another (erase).
        std::vector<uint8_t> old_bytes;
        std::vector<uint8_t> old_page_states;
        uint32_t old_block_state = 0;
    };
    uint64_t now() const { return clock_.now_ns; }
    uint64_t cut_time() const { return faults_.power_cut_time(); }
    void check_slow();
    void update_next_finish();
    void restore(Record& r);
    void leave_program(Record& r, double fraction);
    void leave_erase(Record& r, double fraction);
    void decay_at_boot();
    // Drops a few bits of a page (one per 256 bytes, at places drawn from `draw`): no check
    // value survives it. Not a program of the page: its program count stays.
    void drop_bits(unsigned cs, uint32_t index, uint64_t draw);
    // Bits that a partial step left: each byte of `bytes` ORed with a random byte (program:
    // about half of the bits that should drop stay up).
    void keep_random_bits(std::vector<uint8_t>& bytes);

    const ChipProfile& profile_;
    FlashImage& image_;
    NandFaults& faults_;
    DeviceClock& clock_;
    const uint64_t seed_;
    const PagePairing pairing_;
    std::vector<Record> records_;
    uint64_t next_finish_ns_ = ~0ull; // the first end of a recorded operation
    bool fixed_by_operation_ = false; // the cut instant lies in a confirmed operation
};

} // namespace cx::hw
