// One NAND chip behind one chip select: a command/address/data state machine over the array.
//
// The commands the chip understands are a table of chains (command, address, data steps) in
// nand_chip.cpp; one function walks an incoming cycle along the chains that still match, runs
// the chain's action when a step completes, and sends any cycle that fits no chain to one
// failure path that aborts with the chip's state (a protocol violation is a bug in the driver
// under test, never something to paper over). Status commands (0x70, 0x71, 0xF1, 0xF2, and
// 0x78 with its row) are answered beside the chains, at any time, without disturbing a sequence
// in progress, as on the real parts.
//
// State, in named parts: the profile (geometry, timings), the lines (busy ends on the device
// clock: the I/O ready line and the array), the status bits, two page registers (one per plane;
// each holds the page image and beside it the mask of bit errors of the last load), the sequence
// being walked, and the vendor read-retry registers. Programming ANDs the page register into the
// array; a page programmed again before its erase is disturbed (bits of its already programmed
// bytes drop), so it no longer passes the controller's check. Programs keep the rules of the cell
// type: MLC and TLC pages of a block in ascending order, at most partial_programs() programs of a
// page between erases; a lower page programs in tPROG, an upper page in the slower figure, and a
// failed upper program may damage the pages below it on its word line (page_pairing.h). Data cycles beyond the page
// register read 0xFF and are dropped when written, as on a chip whose column counter ran out.
//
// On a 16-bit chip the column counts 16-bit words and one data cycle moves a word (the low byte
// is the one at the even byte offset); ID, status and retry registers come on bits 7:0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chip_profile.h"
#include "device_clock.h"
#include "page_pairing.h"

namespace cx::hw {

class FlashImage;
class NandFaults;
class NandPowerCut;

class NandChip {
public:
    NandChip(unsigned chip_select, const ChipProfile& profile, FlashImage& image,
        NandFaults& faults, NandPowerCut& power, DeviceClock& clock, NandCounters& counters);

    // --- the bus: one call per cycle ---
    void command(uint8_t cmd);
    void address(uint8_t cycle);
    void write_data(uint16_t value);
    uint16_t read_data();
    // Many data cycles at once, for the controller's engine. Bytes in page-register order;
    // `flips` receives the error mask beside the bytes read. `after_ready`: the engine has
    // waited for R/B# itself (its cycles start at ready_at()), so a busy chip is no violation.
    void stream_out(uint8_t* bytes, uint8_t* flips, uint32_t count, bool after_ready = false);
    void stream_in(const uint8_t* bytes, uint32_t count, bool after_ready = false);

    // The engine's data cycles of the last stream call end at `end_ns`: a page the chip began to
    // load by itself at the end of the stream (512-byte pages) is busy from then on.
    void engine_transfer_ends_at(uint64_t end_ns);

    // R/B#: the chip accepts commands (and its page register is valid) from this time.
    uint64_t ready_at() const { return busy_until_ns_; }
    bool ready() const { return clock_.now_ns >= busy_until_ns_; }
    unsigned chip_select() const { return chip_select_; }
    const ChipProfile& profile() const { return profile_; }

    // --- row decoding (block row stride, dies, the die gap) ---
    bool decode_row(uint32_t row, uint32_t* block, uint32_t* page) const;
    uint32_t row_of(uint32_t block, uint32_t page) const;
    unsigned plane_of(uint32_t block) const;
    uint32_t plane_partner(uint32_t block) const;

    // Current read-retry register values: four (Hynix 0xAC..0xAF), nine (Samsung), or none.
    const std::vector<uint8_t>& retry_registers() const { return retry_; }
    // The values the registers hold after power-on.
    const std::vector<uint8_t>& retry_defaults() const { return retry_defaults_; }

    // Status byte as 0x70 would return it now.
    uint8_t status() const;
    // Data reads return the status byte (a status command was the last thing sent).
    bool outputs_status() const { return status_output_; }
    // A 0x78 status command waits for its row cycles.
    bool expects_status_row() const { return status_row_cycles_left_ != 0; }
    static bool is_status_command(uint8_t cmd)
    {
        return cmd == 0x70 || cmd == 0x71 || cmd == 0x78 || cmd == 0xF1 || cmd == 0xF2;
    }

    enum class Action : uint8_t;

private:
    struct PageRegister {
        std::vector<uint8_t> bytes, flips;
        bool loaded = false;
        uint32_t block = 0, page = 0;
        uint32_t written_begin = 0, written_end = 0; // byte range filled by data input
    };
    enum class Output : uint8_t { none, id, page, retry_register };
    struct ProgramTarget {
        unsigned reg;
        uint32_t block, page;
    };

    [[noreturn]] void protocol_error(const std::string& what) const;
    void finish_address_step();
    void start_chains(uint8_t cmd);
    void step_done();
    void run(Action action);
    bool status_command(uint8_t cmd);
    uint8_t status_for(int kind) const;
    void require_ready(const char* what) const;

    // Actions.
    void do_reset();
    void do_read_id();
    void do_read_page(bool streaming);
    void do_read_two_plane();
    void do_program_setup(bool second_plane);
    void do_plane_continue();
    void do_program_confirm(bool cache);
    void do_erase(bool two_plane);
    void do_hynix_read();
    void do_hynix_write();
    void do_samsung_read();
    void do_samsung_write();

    void decode_column_row(
        const std::vector<uint8_t>& cycles, uint32_t* column_bytes, uint32_t* row) const;
    uint32_t decode_row_cycles(const std::vector<uint8_t>& cycles) const;
    void load_page(unsigned reg, uint32_t block, uint32_t page);
    void program_page(const ProgramTarget& target, bool fail, bool power_cut);
    // Whether the program of `target` breaks the program rules (ascending pages on MLC and
    // TLC, the partial-program limit); a violation aborts or corrupts as the faults say.
    bool breaks_program_rules(const ProgramTarget& target) const;
    // tPROG of a page: the lower-page or the upper-page figure.
    uint64_t program_time(uint32_t page) const;
    // Erases one block of a confirmed erase (or leaves it partly erased).
    void erase_one(uint32_t block, bool fail, bool power_cut);
    void check_plane_pair(
        uint32_t block0, uint32_t page0, uint32_t block1, uint32_t page1, const char* what) const;
    void locate(uint32_t row, uint32_t* block, uint32_t* page, const char* what) const;
    unsigned samsung_register_index(uint8_t a0, uint8_t a1) const;
    void advance_stream_page();

    // Profile and surroundings.
    const unsigned chip_select_;
    const ChipProfile& profile_;
    FlashImage& image_;
    NandFaults& faults_;
    NandPowerCut& power_;
    DeviceClock& clock_;
    NandCounters& counters_;
    const uint32_t bytes_per_cycle_;
    const PagePairing pairing_;

    // Lines.
    uint64_t busy_until_ns_ = 0;       // I/O ready
    uint64_t array_busy_until_ns_ = 0; // array (cache program)

    // Status bits.
    bool last_fail_ = false, previous_fail_ = false;
    bool plane_fail_[2] = {false, false};
    bool status_output_ = false; // data reads return the status byte
    int status_kind_ = 0x70;
    unsigned status_row_cycles_left_ = 0; // 0x78 address cycles still to come
    uint32_t status_row_ = 0;
    unsigned status_row_shift_ = 0;

    // Page registers and data output.
    PageRegister registers_[2];
    Output output_ = Output::none;
    unsigned output_reg_ = 0;
    uint32_t column_ = 0;               // byte offset in the output/input register
    bool output_chains_planes_ = false; // after a two-plane read: plane 1 follows plane 0
    bool streaming_ = false;            // 512-byte pages: output continues into the next page
    bool stream_reloaded_ = false;      // the last stream call ran into the next page
    uint32_t id_address_ = 0;
    uint8_t retry_output_ = 0;

    // The sequence being walked.
    std::vector<uint16_t> candidates_;
    unsigned position_ = 0;
    std::vector<std::vector<uint8_t>> addresses_; // one entry per completed address step
    std::vector<uint8_t> pending_address_;
    bool in_address_ = false;
    uint32_t data_in_count_ = 0;
    bool sequence_complete_ = true;
    uint8_t last_command_ = 0;
    uint8_t data_byte_ = 0;

    // Program and erase in progress.
    std::vector<ProgramTarget> program_targets_;
    uint32_t first_plane_row_ = 0;

    // Read retry.
    std::vector<uint8_t> retry_, retry_defaults_, retry_staged_;
    std::vector<std::pair<uint8_t, uint16_t>> hynix_pairs_; // value 0x100: not yet given
};

} // namespace cx::hw
