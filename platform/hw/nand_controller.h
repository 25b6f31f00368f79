// The NAND flash controller (NANDC) of the board, generations 2, 3 and 4 and up.
//
// Register decoding is kept apart from behaviour: `io_read`/`io_write` only find which register
// or memory an offset names for the generation in force and call a named action (select chips,
// start a transfer, pass a cycle to a chip). An offset that names nothing is a loud failure.
//
// Register map (offsets in the 0x4000-byte window; the names in nandc_registers.h):
//   0x000 NANDC_CTRL   chip selects (bits 3:0 on generation 2, 7:0 on 3 and up), ready flag of
//                      the selected chips (bit 5 / bit 9, read-only; with no chip selected, of all
//                      chips: the R/B# lines are wired together), bit 4 / bit 8 kept as written,
//                      bit 12 16-bit bus, bit 13 writable only where NANDC_VERSION exists (4+).
//   0x004 NANDC_TIMING kept as written.
//   0x008 NANDC_XFER   writing bit 2 starts a transfer (fields below); transfer-complete flag in
//                      bit 12 (generation 2) or bit 20 (3 and up), set when idle.
//   0x00C NANDC_ECC_CTRL  BCH mode and transfer fields (below).
//   ECC status         0x0D0 (generation 2), 0x010 (3), 0x020 (4 and up), read-only.
//   0x010              generation 4 and up: a plain register (the driver clears its bit 2).
//   0x160 NANDC_VERSION generation 4 and up: the generation in bits 19:16.
//   chip windows       CHIP_DATA +0, CHIP_ADDR +4, CHIP_CMD +8 at 0x200 + n * 0x200 (gen 2, n < 4)
//                      or 0x800 + n * 0x100 (3 and up, n < 8). A window with no chip behind it
//                      reads 0 and ignores writes; a fitted chip must be selected in NANDC_CTRL.
//   data slots         4 x 512 bytes at 0xA00 (gen 2) or 0x1000 (3 and up).
//   spare              gen 2: 16 bytes per slot at 0x1200; 3 and up: 48 bytes per 1 KiB chunk
//                      at 0x200, whose first word holds the chunk's two spare words.
//
// Transfers (the BCH engine, see bch_codec.h for the stored formats):
//   Generation 2: ECC_CTRL bit 13 selects level 14 (else 8), bits 11:10 the chip; XFER bit 1
//   direction (1 = to the flash), bits 4:3 first slot, bits 7:5 sector count. Every sector is one
//   codeword (528 or 538 bytes; 528 on 512-byte pages). The ECC status holds the last codeword's
//   result in bits 6:0 and the one before it in bits 13:7; each field: bit 0 errors seen, bit 2
//   uncorrectable, bits 6:3 corrected bits (at most 15).
//   Generations 3 and up: ECC_CTRL bits 4 and 17 select level 16/24/40/60, bits 7:5 the chip,
//   bit 16 (4 and up) 512-byte-page sectors; XFER bit 1 direction, bit 4 the slot pair, bits 6:5
//   chunks (sectors with bit 16), bit 11 no ECC with bits 17:12 spare bytes per chunk. The ECC
//   status holds the last chunk's result: bit 0 errors seen, bit 2 uncorrectable, bits 7:3
//   corrected bits (at most 31).
// A transfer waits for the chip to be ready, then takes the chip's bus cycles of device time;
// the data are in place at once, the complete flag shows when that time has passed.
//
// Busy polls. A driver waits by reading a busy flag until it changes: the ready flag in
// NANDC_CTRL, the complete flag in NANDC_XFER, or a chip's status byte (select, status command,
// data read, deselect). When the same flag reads busy twice in a row with nothing between the two
// reads but the poll's own accesses (NANDC_CTRL, NANDC_XFER, status commands), the controller takes
// it for a loop: it measures the loop's period and access count from the two reads and moves the
// clock on by as many whole periods as the loop would still have run busy, adding their accesses
// to the counters. The next poll then sees the flag change at the same device time as a loop
// that had polled all the way, and only the host time is saved. A single busy read (a driver that
// looks once and does other work) never moves the clock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "device_clock.h"
#include "iomem_bus.h"
#include "nand_power_cut.h"
#include "nandc_registers.h"

namespace cx::hw {

class DevicePacer;
class NandChip;
class NandPowerCut;
struct DecodeResult;

class NandController : public cx::kernel::IoDevice {
public:
    NandController(unsigned generation, uint32_t bus_access_ns, uint32_t buffer_access_ns,
        std::mutex& lock, DeviceClock& clock, NandCounters& counters,
        std::array<NandChip*, 4> chips, NandPowerCut* power = nullptr);

    uint32_t io_read(uint32_t offset, unsigned width) override;
    void io_write(uint32_t offset, uint32_t value, unsigned width) override;
    // Word runs through the data slots and the spare area under one hold of the lock: every
    // word still counts as one register access and costs its device time (a power cut can land
    // between any two), as the same words read or written one at a time would.
    bool io_read_run(uint32_t offset, void* dst, uint32_t bytes) override;
    bool io_write_run(uint32_t offset, const void* src, uint32_t bytes) override;

    // Paced serving: after every access the pacer may hold the caller back (no lock held).
    void set_pacer(DevicePacer* pacer) { pacer_ = pacer; }

    unsigned generation() const { return generation_; }
    uint32_t ecc_status_offset() const;
    uint32_t chip_window(unsigned chip) const;
    uint32_t data_slot(unsigned slot) const;

private:
    enum class Region {
        ctrl,
        timing,
        xfer,
        ecc_ctrl,
        ecc_status,
        reg10,
        version,
        chip_data,
        chip_addr,
        chip_cmd,
        data_slot,
        spare,
        none
    };
    uint32_t read_locked(uint32_t offset, unsigned width);
    void write_locked(uint32_t offset, uint32_t value, unsigned width);
    // Lets the pacer see the clock `now` (read under the lock) once the lock is given back.
    void pace(uint64_t now);
    Region decode(uint32_t offset, unsigned* index) const;
    // Moves the clock by one CPU access to `region`; a scheduled power cut may land here.
    void access(Region region)
    {
        clock_.advance(access_cost(region));
        if (power_)
            power_->check();
    }
    // Device time of one CPU access to `region`.
    uint32_t access_cost(Region region) const
    {
        return region == Region::data_slot || region == Region::spare ? buffer_access_ns_
                                                                      : bus_access_ns_;
    }
    [[noreturn]] void bad_access(const char* what, uint32_t offset) const;
    // The buffer memory a word run of `bytes` from `offset` lies in whole (data slots or spare
    // area), or null: that run is made one access at a time.
    uint8_t* run_memory(uint32_t offset, uint32_t bytes, Region* region);
    // Counts and times the run's `words` accesses, one by one.
    void run_accesses(Region region, uint32_t words);

    // Busy-poll detection (see above).
    enum class PollKind : uint8_t { none, ready, transfer, status };
    struct PollWatch {
        PollKind kind = PollKind::none;
        unsigned chip = 0;
        uint64_t at_ns = 0;     // device time of the last busy poll
        uint64_t accesses = 0;  // register accesses up to it
        uint64_t period_ns = 0; // device time between the last two busy polls
        uint64_t per_poll = 0;  // register accesses between them
    };
    // Notes a busy poll of `kind` (of `chip` for a status poll) whose flag changes at `end_ns`;
    // the third of a loop moves the clock on.
    void busy_poll(PollKind kind, unsigned chip, uint64_t end_ns);
    // An access that is no part of a poll loop: the next busy read starts a new watch.
    void end_poll_watch() { poll_.kind = PollKind::none; }
    // The time at which the ready flag of the chips NANDC_CTRL selects turns on.
    uint64_t selected_ready_at() const;
    uint32_t read_ctrl() const;
    void write_ctrl(uint32_t value);
    uint32_t read_xfer() const;
    void start_transfer(uint32_t xfer);
    void transfer_gen2(NandChip& chip, bool to_flash, unsigned first_slot, unsigned sectors);
    void transfer_gen3(NandChip& chip, bool to_flash, uint32_t xfer);
    // Adds a decoded chunk's corrections to the counters.
    void count_decode(const DecodeResult& r);
    // Ends a transfer of `bytes` over the chip's bus begun at `start`: the ECC status it leaves
    // and the time it completes.
    void finish_transfer(NandChip& chip, uint64_t start, uint32_t bytes, uint32_t status);
    NandChip* selected_transfer_chip(unsigned chip);
    uint16_t spare_word(unsigned slot) const;
    void set_spare_word(unsigned slot, uint16_t word);
    uint32_t memory_read(uint8_t* base, uint32_t at, unsigned width) const;
    void memory_write(uint8_t* base, uint32_t at, uint32_t value, unsigned width);
    uint32_t spare_size() const
    {
        return generation_ == 2 ? nandc::kSpareSizeGen2 : nandc::kSpareSizeGen3;
    }
    uint32_t chip_select_mask() const
    {
        return generation_ == 2 ? nandc::kCtrlChipsGen2 : nandc::kCtrlChipsGen3;
    }
    uint32_t ready_bit() const
    {
        return generation_ == 2 ? nandc::kCtrlReadyGen2 : nandc::kCtrlReadyGen3;
    }

    const unsigned generation_;
    const uint32_t bus_access_ns_;
    const uint32_t buffer_access_ns_;
    std::mutex& lock_;
    DeviceClock& clock_;
    NandCounters& counters_;
    std::array<NandChip*, 4> chips_;
    NandPowerCut* power_; // null: no power cuts (a controller without chips)
    DevicePacer* pacer_ = nullptr;
    const uint32_t slot_base_;

    uint32_t ctrl_ = 0, timing_ = 0, xfer_ = 0, ecc_ctrl_ = 0, ecc_status_ = 0, reg10_ = 0;
    uint64_t transfer_done_ns_ = 0;
    PollWatch poll_;
    std::array<uint8_t, 4 * nandc::kSlotSize> slots_{};
    std::array<uint8_t, nandc::kSpareSizeGen3> spare_{};
};

} // namespace cx::hw
