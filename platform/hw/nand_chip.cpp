// The chip's command chains and the one walker over them (see nand_chip.h).
#include "nand_chip.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash_image.h"
#include "nand_faults.h"
#include "nand_power_cut.h"

namespace cx::hw {

// Simulates a NAND flash chip at the level of bus cycles. Command, address and data cycles walk a
// table of chains: a first command collects the chains that may begin with it, later cycles narrow
// that set, and a completed step runs its action. Actions decode the collected addresses, move
// pages between the image and two page registers, and set the times until which the chip and its
// array are busy. Data changes at once; time is modelled only through those deadlines against the
// shared clock. Reset and status commands bypass the walker, and a cycle that breaks the protocol
// ends the process.
enum class NandChip::Action : uint8_t {
    none,
    read_id,
    read_page,
    read_small_page,
    read_two_plane_rows,
    read_two_plane_columns,
    program_setup,
    program_setup_second,
    plane_continue,
    program_confirm,
    erase,
    erase_two_plane,
    hynix_read,
    hynix_write,
    samsung_read,
    samsung_write,
};

namespace {

using Act = NandChip::Action;

// pairs is the one kind that takes address and data cycles in turn, so address() and write_data()
// each test for it before their ordinary step check.
enum class StepKind : uint8_t { cmd, addr, data_in, data_out, pairs };
enum class AddrKind : uint8_t { one, two, row, column_row };
// Tested against the chip profile once, in start_chains; after that the walker trusts the
// candidate list and does not look at it again.
enum class ChainUse : uint8_t { any, large_page, small_page, two_plane, hynix, samsung };

// One step of a chain. The action runs when the step completes, which for an address without
// autostart is not at its last cycle but at the next command or data cycle.
struct ChainStep {
    StepKind kind = StepKind::cmd;
    uint8_t cmd = 0, alt_cmd = 0;
    AddrKind addr = AddrKind::one;
    bool autostart = false; // the step completes with its last address cycle
    uint8_t data_max = 0;   // data_in: cycles after which the step completes (0: until a command)
    Act action = Act::none;
};

// alt_cmd repeats cmd because the walker accepts either value; left at zero it would let 0x00
// match this step.
constexpr ChainStep C(uint8_t cmd, Act a = Act::none)
{
    return {StepKind::cmd, cmd, cmd, AddrKind::one, false, 0, a};
}
// A step that two commands can complete. The action is the same for both, so one that must tell
// them apart reads last_command_.
constexpr ChainStep C2(uint8_t cmd, uint8_t alt, Act a = Act::none)
{
    return {StepKind::cmd, cmd, alt, AddrKind::one, false, 0, a};
}
constexpr ChainStep A(AddrKind k, Act a = Act::none, bool autostart = false)
{
    return {StepKind::addr, 0, 0, k, autostart, 0, a};
}
// With max 0 the step stays open for page data of any length and the next command closes it;
// otherwise the action runs on the cycle that reaches max.
constexpr ChainStep IN(uint8_t max = 0, Act a = Act::none)
{
    return {StepKind::data_in, 0, 0, AddrKind::one, false, max, a};
}
constexpr ChainStep OUT() { return {StepKind::data_out}; }
constexpr ChainStep PAIRS() { return {StepKind::pairs}; }

struct Chain {
    const char* name;
    ChainUse use;
    // Number of steps in use. Entries beyond it are default steps, which would match command 0x00,
    // so step_done must mark the sequence complete before position_ gets there.
    uint8_t length;
    std::array<ChainStep, 8> steps;
};

// Every command sequence the chips accept. Chains sharing a prefix run the same actions on it.
const std::array kChains = {
    Chain{"read ID", ChainUse::any, 3, {C(0x90), A(AddrKind::one, Act::read_id, true), OUT()}},
    Chain{"page read", ChainUse::large_page, 4,
        {C(0x00), A(AddrKind::column_row), C(0x30, Act::read_page), OUT()}},
    Chain{"page read (streaming)", ChainUse::small_page, 3,
        {C(0x00), A(AddrKind::column_row, Act::read_small_page, true), OUT()}},
    Chain{"two-plane read (00 form)", ChainUse::two_plane, 6,
        {C(0x00), A(AddrKind::column_row), C(0x00), A(AddrKind::column_row),
            C(0x30, Act::read_two_plane_columns), OUT()}},
    Chain{"two-plane read (60 form)", ChainUse::two_plane, 6,
        {C(0x60), A(AddrKind::row), C(0x60), A(AddrKind::row), C(0x30, Act::read_two_plane_rows),
            OUT()}},
    Chain{"block erase", ChainUse::any, 3, {C(0x60), A(AddrKind::row), C(0xD0, Act::erase)}},
    Chain{"two-plane block erase", ChainUse::two_plane, 5,
        {C(0x60), A(AddrKind::row), C(0x60), A(AddrKind::row), C(0xD0, Act::erase_two_plane)}},
    Chain{"page program", ChainUse::any, 4,
        {C(0x80), A(AddrKind::column_row, Act::program_setup), IN(),
            C2(0x10, 0x15, Act::program_confirm)}},
    Chain{"two-plane page program", ChainUse::two_plane, 8,
        {C(0x80), A(AddrKind::column_row, Act::program_setup), IN(), C(0x11, Act::plane_continue),
            C2(0x81, 0x80), A(AddrKind::column_row, Act::program_setup_second), IN(),
            C2(0x10, 0x15, Act::program_confirm)}},
    Chain{"Hynix retry register read", ChainUse::hynix, 3,
        {C(0x37), A(AddrKind::one, Act::hynix_read, true), OUT()}},
    Chain{"Hynix retry register write", ChainUse::hynix, 3,
        {C(0x36), PAIRS(), C(0x16, Act::hynix_write)}},
    Chain{"Samsung retry register read", ChainUse::samsung, 3,
        {C(0xA2), A(AddrKind::two, Act::samsung_read, true), OUT()}},
    Chain{"Samsung retry register write", ChainUse::samsung, 3,
        {C(0xA1), A(AddrKind::two), IN(1, Act::samsung_write)}},
};

// Reset time of an idle chip; do_reset takes the longer kResetBusyNs if the chip or its array was
// still working.
constexpr uint64_t kResetNs = 5000;
constexpr uint64_t kResetBusyNs = 10000;
constexpr uint64_t kPlaneBusyNs = 500; // tDBSY after 0x11

// Samsung retry register addresses (two cycles each).
constexpr std::array<std::pair<uint8_t, uint8_t>, 9> kSamsungRegisters = {{
    {0x03, 0xB1},
    {0x03, 0xB2},
    {0x03, 0xB3},
    {0x03, 0xB4},
    {0x03, 0xB5},
    {0x03, 0xB6},
    {0x03, 0xB7},
    {0x03, 0xB8},
    {0x00, 0x12},
}};

// Mixes 64 bits with no state, so program_page damages the same cells for the same page, column
// and chip on each run. Zero maps to zero: for page index 0, column 0 on chip 0 the hash selects
// the byte and picks bit 0.
uint64_t hash64(uint64_t x)
{
    x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
    x = (x ^ (x >> 33)) * 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
}

} // namespace

NandChip::NandChip(unsigned chip_select, const ChipProfile& profile, FlashImage& image,
    NandFaults& faults, NandPowerCut& power, DeviceClock& clock, NandCounters& counters)
    : chip_select_(chip_select), profile_(profile), image_(image), faults_(faults), power_(power),
      clock_(clock), counters_(counters), bytes_per_cycle_(profile.bus16 ? 2 : 1), pairing_(profile)
{
    // An erased register reads as 0xFF. flips is a mask of the same size holding the bit errors
    // apart from the stored bytes, so that a reader can decide whether to apply them.
    for (PageRegister& r : registers_) {
        r.bytes.assign(profile.page_register_size(), 0xFF);
        r.flips.assign(profile.page_register_size(), 0);
    }
    if (profile.retry == RetryFamily::hynix) {
        // Chip-specific defaults as the factory leaves them (different per chip select).
        retry_defaults_ = {uint8_t(0x1A + 2 * chip_select), uint8_t(0x14 + chip_select),
            uint8_t(0x0F + chip_select), uint8_t(0x08 + chip_select)};
    } else if (profile.retry == RetryFamily::samsung) {
        // The order follows kSamsungRegisters: entry 8, the one that varies with the chip select,
        // belongs to address 0x00 0x12. Chip select 1 gets 0x11 there.
        retry_defaults_
            = {0x20, 0x22, 0x24, 0x26, 0x28, 0x2A, 0x2C, 0x2E, uint8_t(0x10 + chip_select)};
    }
    // retry_ is the working copy that register writes change and load_page hands to the fault
    // model. do_reset leaves it alone, so a 0xFF command does not bring the defaults back.
    retry_ = retry_defaults_;
}

// Never returns. Callers depend on that: they go on without a return of their own, as if the
// condition they tested could no longer hold.
void NandChip::protocol_error(const std::string& what) const
{
    std::string chain = "none";
    // After a reset, or when no chain accepts a first command, the candidate list is empty and has
    // no front to name.
    if (!candidates_.empty())
        chain = kChains[candidates_.front()].name;
    std::fprintf(stderr,
        "NAND chip %u (%.*s): protocol violation: %s [sequence: %s, step %u, clock %llu ns]\n",
        chip_select_, int(profile_.name.size()), profile_.name.data(), what.c_str(), chain.c_str(),
        position_, static_cast<unsigned long long>(clock_.now_ns));
    std::fflush(stderr);
    std::abort();
}

// The chip counts as ready by busy_until_ns_; an array still programming behind a cache program
// does not block cycles here.
void NandChip::require_ready(const char* what) const
{
    if (!ready()) {
        char text[128];
        std::snprintf(text, sizeof text, "%s while the chip is busy (ready at %llu ns)", what,
            static_cast<unsigned long long>(busy_until_ns_));
        protocol_error(text);
    }
}

// ---------------------------------------------------------------------------------------------
// Row decoding.

bool NandChip::decode_row(uint32_t row, uint32_t* block, uint32_t* page) const
{
    // Blocks start every stride rows, and the stride may exceed the pages in a block. With stride
    // 256 and 192 pages, row 261 is block 1 page 5, while row 456 would be block 1 page 200 and is
    // rejected.
    const uint32_t stride = profile_.block_row_stride();
    const uint64_t rows_per_die = uint64_t(profile_.blocks_per_die()) * stride;
    uint64_t die, local;
    // With a gap each die takes twice its own rows of address space and the upper half selects
    // nothing.
    if (profile_.die_gap) {
        die = row / (2 * rows_per_die);
        local = row % (2 * rows_per_die);
        if (local >= rows_per_die)
            return false;
    } else {
        die = row / rows_per_die;
        local = row % rows_per_die;
    }
    // The outputs are written only after the last check, so on false the caller's block and page
    // keep their old values.
    if (die >= profile_.dies)
        return false;
    uint32_t p = uint32_t(local % stride);
    if (p >= profile_.pages_per_block)
        return false;
    *block = uint32_t(die * profile_.blocks_per_die() + local / stride);
    *page = p;
    return true;
}

// Inverse of decode_row for a valid block and page; the arguments are not checked. Both must treat
// the die gap and the stride alike.
uint32_t NandChip::row_of(uint32_t block, uint32_t page) const
{
    // Example: with 1024 blocks per die, stride 128 and a die gap, block 1025 page 3 lies in die 1
    // at 131072 * 2 + 1 * 128 + 3 = 262275.
    const uint32_t stride = profile_.block_row_stride();
    const uint64_t rows_per_die = uint64_t(profile_.blocks_per_die()) * stride;
    uint32_t die = block / profile_.blocks_per_die();
    uint64_t base = die * rows_per_die * (profile_.die_gap ? 2 : 1);
    return uint32_t(base + uint64_t(block % profile_.blocks_per_die()) * stride + page);
}

// Chips with fewer than two planes put each block in plane 0, so register 0 and plane_fail_[0]
// serve them.
unsigned NandChip::plane_of(uint32_t block) const
{
    if (profile_.planes < 2)
        return 0;
    if (profile_.plane_layout == PlaneLayout::even_odd_blocks)
        return block & 1;
    return (block % profile_.blocks_per_die()) >= profile_.blocks_per_die() / 2 ? 1 : 0;
}

// Gives the block a two-plane operation must pair with this one, and applying it twice returns the
// first block. Even/odd layout pairs 6 with 7; the split layout with 2048 blocks per die pairs 100
// with 1124. Both stay within the die.
uint32_t NandChip::plane_partner(uint32_t block) const
{
    if (profile_.plane_layout == PlaneLayout::even_odd_blocks)
        return block ^ 1;
    uint32_t half = profile_.blocks_per_die() / 2;
    return plane_of(block) == 0 ? block + half : block - half;
}

// Aborts on a row that selects no page, so block and page are set whenever it returns.
void NandChip::locate(uint32_t row, uint32_t* block, uint32_t* page, const char* what) const
{
    if (!decode_row(row, block, page)) {
        char text[128];
        std::snprintf(text, sizeof text, "%s: row 0x%X is no page of this chip", what, row);
        protocol_error(text);
    }
}

// The order counts as well as the pairing: the first address must be in plane 0 and the second in
// plane 1. Register use in the two-plane actions rests on this.
void NandChip::check_plane_pair(
    uint32_t block0, uint32_t page0, uint32_t block1, uint32_t page1, const char* what) const
{
    if (plane_of(block0) != 0 || plane_of(block1) != 1 || plane_partner(block0) != block1
        || page0 != page1) {
        char text[160];
        std::snprintf(text, sizeof text,
            "%s: block %u page %u and block %u page %u are not one page of each plane", what,
            block0, page0, block1, page1);
        protocol_error(text);
    }
}

// ---------------------------------------------------------------------------------------------
// The walker.

namespace {

// With three row cycles a column and row address is five cycles, or four on a small-page chip,
// whose column takes one cycle.
uint32_t address_cycles(AddrKind kind, const ChipProfile& p)
{
    switch (kind) {
    case AddrKind::one:
        return 1;
    case AddrKind::two:
        return 2;
    case AddrKind::row:
        return p.row_cycles;
    case AddrKind::column_row:
        return (p.small_page() ? 1 : 2) + p.row_cycles;
    }
    return 0;
}

} // namespace

void NandChip::command(uint8_t cmd)
{
    // Reset comes before the other checks, so it is accepted while the chip is busy and in the
    // middle of a sequence.
    if (cmd == 0xFF) {
        do_reset();
        return;
    }
    // Status commands are answered before the ready check so that software can poll a busy chip.
    // They leave the candidates and the position alone, so an interrupted sequence goes on
    // afterwards.
    if (status_command(cmd))
        return;
    require_ready("command");
    if (status_row_cycles_left_)
        protocol_error("command before the row of a 0x78 status read");
    // Ends the status output but leaves output_ and column_, so the data source chosen by the last
    // read stays selected until an action changes it.
    status_output_ = false;
    // An address step without autostart is still open here. Closing it runs its action and
    // advances position_, which the matching below needs.
    finish_address_step();
    // Set before the action runs, because program_confirm compares it with 0x15 to recognise a
    // cache program.
    last_command_ = cmd;
    if (!sequence_complete_) {
        // An open-ended data input (page data, register pairs) ends with the next command.
        const ChainStep& open = kChains[candidates_.front()].steps[position_];
        if ((open.kind == StepKind::data_in && open.data_max == 0) || open.kind == StepKind::pairs)
            ++position_;
        std::vector<uint16_t> next;
        // Example: after 0x60 and a row, another 0x60 drops the single block erase and leaves the
        // two-plane read and two-plane erase; the command after the second row, 0x30 or 0xD0,
        // picks between them.
        for (uint16_t c : candidates_) {
            const ChainStep& s = kChains[c].steps[position_];
            if (s.kind == StepKind::cmd && (s.cmd == cmd || s.alt_cmd == cmd))
                next.push_back(c);
        }
        if (next.empty()) {
            char text[96];
            std::snprintf(text, sizeof text, "command 0x%02X does not continue the sequence", cmd);
            protocol_error(text);
        }
        candidates_ = std::move(next);
        // The front candidate speaks for the others, as chains with a common prefix carry the same
        // actions on it. The action runs before step_done, while position_ still names its step.
        run(kChains[candidates_.front()].steps[position_].action);
        step_done();
        return;
    }
    start_chains(cmd);
}

// Collects the chains that begin with this command and fit the chip, then clears what the previous
// sequence collected. output_ and program_targets_ are not cleared here; the actions manage them.
void NandChip::start_chains(uint8_t cmd)
{
    candidates_.clear();
    // Separates a command some other kind of chip would accept from one that begins no chain; it
    // affects only the error text.
    bool known_elsewhere = false;
    for (uint16_t c = 0; c < kChains.size(); ++c) {
        const ChainStep& s = kChains[c].steps[0];
        if (s.cmd != cmd && s.alt_cmd != cmd)
            continue;
        bool usable = true;
        switch (kChains[c].use) {
        case ChainUse::any:
            break;
        case ChainUse::large_page:
            usable = !profile_.small_page();
            break;
        case ChainUse::small_page:
            usable = profile_.small_page();
            break;
        case ChainUse::two_plane:
            usable = profile_.planes == 2;
            break;
        case ChainUse::hynix:
            usable = profile_.retry == RetryFamily::hynix;
            break;
        case ChainUse::samsung:
            usable = profile_.retry == RetryFamily::samsung;
            break;
        }
        if (usable)
            candidates_.push_back(c);
        else
            known_elsewhere = true;
    }
    if (candidates_.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "command 0x%02X %s", cmd,
            known_elsewhere ? "is not supported by this chip" : "is unknown");
        protocol_error(text);
    }
    position_ = 0;
    addresses_.clear();
    pending_address_.clear();
    in_address_ = false;
    hynix_pairs_.clear();
    run(kChains[candidates_.front()].steps[0].action);
    step_done();
}

// Moves on to the next step. A data_out step counts as the end of the sequence, since reading is
// optional: after 0x30 of a page read the position is 3, the output step, and a new command may
// start at once.
void NandChip::step_done()
{
    ++position_;
    data_in_count_ = 0;
    const Chain& chain = kChains[candidates_.front()];
    sequence_complete_
        = position_ >= chain.length || chain.steps[position_].kind == StepKind::data_out;
}

// Closes an open address step, checks its exact cycle count and runs its action. Without address
// cycles it does nothing, so a missing address shows up as a step mismatch in the caller.
void NandChip::finish_address_step()
{
    if (!in_address_)
        return;
    const ChainStep& s = kChains[candidates_.front()].steps[position_];
    uint32_t expected = address_cycles(s.addr, profile_);
    if (pending_address_.size() != expected) {
        char text[96];
        std::snprintf(text, sizeof text, "%zu address cycles where %u are expected",
            pending_address_.size(), expected);
        protocol_error(text);
    }
    // Stored before the action runs, because the actions take their address from addresses_.
    addresses_.push_back(pending_address_);
    pending_address_.clear();
    in_address_ = false;
    run(s.action);
    step_done();
}

void NandChip::address(uint8_t cycle)
{
    // The row of a 0x78 status read is taken ahead of the ready check, since it may be sent while
    // the chip is busy. Cycles come low byte first: 0x34, 0x12, 0x00 give row 0x1234. Status
    // output starts with the last one.
    if (status_row_cycles_left_) {
        status_row_ |= uint32_t(cycle) << status_row_shift_;
        status_row_shift_ += 8;
        if (--status_row_cycles_left_ == 0)
            status_output_ = true;
        return;
    }
    require_ready("address cycle");
    if (sequence_complete_)
        protocol_error("address cycle without a command");
    const ChainStep& s = kChains[candidates_.front()].steps[position_];
    if (s.kind == StepKind::pairs) {
        // 0x100 marks an address still waiting for its value. A real value is cut to eight bits,
        // so it can never look like the marker.
        if (!hynix_pairs_.empty() && hynix_pairs_.back().second == 0x100)
            protocol_error("Hynix retry register address without its value");
        if (cycle < 0xAC || cycle > 0xAF)
            protocol_error("Hynix retry register address out of 0xAC..0xAF");
        hynix_pairs_.push_back({cycle, 0x100});
        return;
    }
    if (s.kind != StepKind::addr)
        protocol_error("address cycle where the sequence expects none");
    pending_address_.push_back(cycle);
    in_address_ = true;
    uint32_t expected = address_cycles(s.addr, profile_);
    if (pending_address_.size() > expected)
        protocol_error("too many address cycles");
    // Autostart steps finish on their last cycle, because output follows with no further command.
    // Other steps stay open, so one cycle too many is still caught above.
    if (s.autostart && pending_address_.size() == expected)
        finish_address_step();
}

void NandChip::write_data(uint16_t value)
{
    require_ready("data input");
    // The first data cycle after a program address closes that address step, which runs the
    // program setup. The register must be cleared and column_ set before the byte is stored.
    finish_address_step();
    if (sequence_complete_)
        protocol_error("data input without a command");
    const ChainStep& s = kChains[candidates_.front()].steps[position_];
    ++counters_.ops.pio_cycles;
    if (s.kind == StepKind::pairs) {
        if (hynix_pairs_.empty() || hynix_pairs_.back().second != 0x100)
            protocol_error("Hynix retry register value without its address");
        hynix_pairs_.back().second = uint8_t(value);
        return;
    }
    if (s.kind != StepKind::data_in)
        protocol_error("data input where the sequence expects none");
    if (s.data_max == 0) {
        // A 16-bit bus carries the lower column in the low byte; on an 8-bit bus only the first
        // byte is passed on.
        uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
        stream_in(bytes, bytes_per_cycle_);
        return;
    }
    // Kept for the action that runs when the count is reached; do_samsung_write takes the value
    // from here.
    data_byte_ = uint8_t(value);
    if (++data_in_count_ == s.data_max) {
        run(s.action);
        step_done();
    }
}

uint16_t NandChip::read_data()
{
    ++counters_.ops.pio_cycles;
    // Status takes precedence over the selected output and needs no ready chip. It does not move
    // column_, so page output later continues where it stopped.
    if (status_output_)
        return status_for(status_kind_);
    require_ready("data output");
    switch (output_) {
    case Output::id: {
        // The five ID bytes repeat when read further, and an ID address other than 0 reads as
        // zeros.
        uint8_t v = id_address_ == 0 ? profile_.id[column_ % 5] : 0;
        ++column_;
        return v;
    }
    case Output::retry_register:
        return retry_output_;
    case Output::page: {
        uint8_t bytes[2], flips[2];
        stream_out(bytes, flips, bytes_per_cycle_);
        // Programmed I/O bypasses the BCH engine: the bits arrive as the cells give them.
        uint16_t v = uint8_t(bytes[0] ^ flips[0]);
        if (bytes_per_cycle_ == 2)
            v |= uint16_t(uint8_t(bytes[1] ^ flips[1])) << 8;
        return v;
    }
    case Output::none:
        break;
    }
    protocol_error("data output with nothing to output");
}

// Copies page output and its error mask separately, leaving the caller to combine or correct them.
// after_ready skips the ready check for a caller that accounts for the wait itself.
void NandChip::stream_out(uint8_t* bytes, uint8_t* flips, uint32_t count, bool after_ready)
{
    if (!after_ready)
        require_ready("data output");
    if (status_output_ || output_ != Output::page)
        protocol_error("page data output without a page read");
    stream_reloaded_ = false;
    const uint32_t size = profile_.page_register_size();
    uint32_t done = 0;
    while (done < count) {
        unsigned reg = output_reg_;
        uint32_t at = column_;
        // After a two-plane read the registers follow one another in one column range. With a
        // 2112-byte register, column 2200 is byte 88 of register 1; columns from 4224 on read as
        // 0xFF.
        if (output_chains_planes_ && at >= size && at < 2 * size) {
            reg = 1;
            at -= size;
        }
        // The run of cycles up to the end of the register (or of the request) in one copy.
        uint32_t run = count - done;
        if (at < size) {
            run = std::min(run, size - at);
            if (registers_[reg].loaded) {
                std::memcpy(bytes + done, registers_[reg].bytes.data() + at, run);
                std::memcpy(flips + done, registers_[reg].flips.data() + at, run);
            } else {
                std::memset(bytes + done, 0xFF, run);
                std::memset(flips + done, 0, run);
            }
        } else { // past the register: the bus floats high
            std::memset(bytes + done, 0xFF, run);
            std::memset(flips + done, 0, run);
        }
        done += run;
        column_ += run;
        // Reaching the end loads the next page even if the request ends exactly here. column_ then
        // returns to 0 and the loop goes on in the new page; after the chip's last page it stays
        // at size and the rest reads as 0xFF.
        if (streaming_ && column_ == size)
            advance_stream_page();
    }
}

// Stores page data in the register of the latest program target and widens the written range,
// which later limits what is programmed.
void NandChip::stream_in(const uint8_t* bytes, uint32_t count, bool after_ready)
{
    if (!after_ready)
        require_ready("data input");
    // Must precede the check below, because closing the address step is what adds the program
    // target.
    finish_address_step();
    if (sequence_complete_ || program_targets_.empty()
        || kChains[candidates_.front()].steps[position_].kind != StepKind::data_in)
        protocol_error("page data input without a program setup");
    PageRegister& r = registers_[program_targets_.back().reg];
    const uint32_t size = profile_.page_register_size();
    if (column_ < size) {
        const uint32_t run = std::min(count, size - column_); // past the register: dropped
        std::memcpy(r.bytes.data() + column_, bytes, run);
        r.written_begin = std::min(r.written_begin, column_);
        r.written_end = std::max(r.written_end, column_ + run);
    }
    // Advances by the full count even when bytes were dropped, so data sent after an overrun is
    // dropped too and does not land inside the register.
    column_ += count;
}

void NandChip::run(Action action)
{
    switch (action) {
    case Act::none:
        break;
    case Act::read_id:
        do_read_id();
        break;
    case Act::read_page:
        do_read_page(false);
        break;
    case Act::read_small_page:
        do_read_page(true);
        break;
    case Act::read_two_plane_rows:
    case Act::read_two_plane_columns:
        do_read_two_plane();
        break;
    case Act::program_setup:
        do_program_setup(false);
        break;
    case Act::program_setup_second:
        do_program_setup(true);
        break;
    case Act::plane_continue:
        do_plane_continue();
        break;
    case Act::program_confirm:
        // One confirm step serves both commands: 0x10 waits for the array, 0x15 is the cache form.
        do_program_confirm(last_command_ == 0x15);
        break;
    case Act::erase:
        do_erase(false);
        break;
    case Act::erase_two_plane:
        do_erase(true);
        break;
    case Act::hynix_read:
        do_hynix_read();
        break;
    case Act::hynix_write:
        do_hynix_write();
        break;
    case Act::samsung_read:
        do_samsung_read();
        break;
    case Act::samsung_write:
        do_samsung_write();
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Status.

bool NandChip::status_command(uint8_t cmd)
{
    if (!is_status_command(cmd))
        return false;
    ++counters_.ops.status_reads;
    status_kind_ = cmd;
    // 0x78 names the row it asks about, so output waits until address() has taken all row cycles.
    if (cmd == 0x78) {
        status_row_cycles_left_ = profile_.row_cycles;
        status_row_ = 0;
        status_row_shift_ = 0;
        status_output_ = false;
    } else {
        status_output_ = true;
    }
    return true;
}

uint8_t NandChip::status() const { return status_for(0x70); }

// Builds the status byte from the clock and the recorded failures. While a cache program runs in
// the array but the chip takes new data, the result without failures is 0xC0; when both are idle
// it is 0xE0.
uint8_t NandChip::status_for(int kind) const
{
    uint8_t s = 0x80; // not write protected
    if (clock_.now_ns >= busy_until_ns_)
        s |= 0x40;
    if (clock_.now_ns >= array_busy_until_ns_)
        s |= 0x20;
    switch (kind) {
    case 0x71:
        // Bit 0 means either plane failed, bit 1 plane 0 and bit 2 plane 1. A failure in plane 1
        // alone sets bits 0 and 2, which is 0xE5 on an idle chip.
        s |= uint8_t(
            (plane_fail_[0] || plane_fail_[1]) | (plane_fail_[0] << 1) | (plane_fail_[1] << 2));
        break;
    case 0xF1:
        s |= plane_fail_[0] ? 1 : 0;
        break;
    case 0xF2:
        s |= plane_fail_[1] ? 1 : 0;
        break;
    case 0x78: {
        uint32_t block = 0, page = 0;
        if (!decode_row(status_row_, &block, &page))
            protocol_error("0x78 status of a row that is no page");
        s |= plane_fail_[plane_of(block)] ? 1 : 0;
        break;
    }
    default:
        // Bit 0 is the latest program or erase, bit 1 the one before it, so the result of a cached
        // page can still be read after the next confirm.
        s |= uint8_t((last_fail_ ? 1 : 0) | (previous_fail_ ? 2 : 0));
        break;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Actions.

void NandChip::do_reset()
{
    ++counters_.ops.resets;
    // Read before both deadlines are overwritten, as it decides how long the reset takes.
    bool busy = !ready() || clock_.now_ns < array_busy_until_ns_;
    busy_until_ns_ = array_busy_until_ns_ = clock_.now_ns + (busy ? kResetBusyNs : kResetNs);
    candidates_.clear();
    position_ = 0;
    // Makes the next command start a new chain; with the candidates cleared there is no step to
    // continue.
    sequence_complete_ = true;
    in_address_ = false;
    pending_address_.clear();
    addresses_.clear();
    program_targets_.clear();
    output_ = Output::none;
    status_output_ = false;
    status_row_cycles_left_ = 0;
    streaming_ = false;
    output_chains_planes_ = false;
}

void NandChip::do_read_id()
{
    ++counters_.ops.id_reads;
    id_address_ = addresses_.back()[0];
    output_ = Output::id;
    column_ = 0;
}

uint32_t NandChip::decode_row_cycles(const std::vector<uint8_t>& cycles) const
{
    uint32_t row = 0;
    // The first cycle is the low byte: 0x45, 0x01, 0x00 give row 0x145.
    for (size_t i = 0; i < cycles.size(); ++i)
        row |= uint32_t(cycles[i]) << (8 * i);
    return row;
}

// Splits an address into a column in bytes and a row. The cycles count columns in bus units, so
// 0x10, 0x00 on a 16-bit chip is column 16 and byte 32. A column outside the register aborts.
void NandChip::decode_column_row(
    const std::vector<uint8_t>& cycles, uint32_t* column_bytes, uint32_t* row) const
{
    size_t column_cycles = profile_.small_page() ? 1 : 2;
    uint32_t column = cycles[0];
    if (column_cycles == 2)
        column |= uint32_t(cycles[1]) << 8;
    *column_bytes = column * bytes_per_cycle_;
    if (*column_bytes >= profile_.page_register_size())
        protocol_error("column beyond the page register");
    *row = decode_row_cycles(
        std::vector<uint8_t>(cycles.begin() + long(column_cycles), cycles.end()));
}

// Fills a whole register whatever column was asked for. The error mask is drawn with the retry
// values in force now, so changing them takes effect at the next load, not on data already in the
// register.
void NandChip::load_page(unsigned reg, uint32_t block, uint32_t page)
{
    PageRegister& r = registers_[reg];
    image_.read(chip_select_, image_.page_index(block, page), 0, r.bytes);
    std::fill(r.flips.begin(), r.flips.end(), 0);
    faults_.add_read_errors(chip_select_, block, page, r.flips, retry_);
    r.loaded = true;
    r.block = block;
    r.page = page;
    ++counters_.ops.page_reads;
    ++counters_.block(chip_select_, block).reads;
}

void NandChip::do_read_page(bool streaming)
{
    uint32_t column, row, block, page;
    decode_column_row(addresses_.back(), &column, &row);
    locate(row, &block, &page, "page read");
    unsigned reg = plane_of(block);
    load_page(reg, block, page);
    // The register is already filled, but output waits for this deadline. A read confirmed while a
    // cache program occupies the array starts counting when that ends.
    busy_until_ns_ = std::max(clock_.now_ns, array_busy_until_ns_) + profile_.timings.read_ns;
    output_ = Output::page;
    output_reg_ = reg;
    column_ = column;
    streaming_ = streaming;
    output_chains_planes_ = false;
}

void NandChip::advance_stream_page()
{
    // 512-byte pages: after the last byte the chip loads the next page by itself.
    PageRegister& r = registers_[output_reg_];
    // The index runs across blocks: with 32 pages per block, page 31 of block 4 is index 159, and
    // 160 is page 0 of block 5. After the chip's last page streaming stops.
    uint32_t index = image_.page_index(r.block, r.page) + 1;
    if (index >= profile_.total_pages()) {
        streaming_ = false;
        return;
    }
    load_page(output_reg_, index / profile_.pages_per_block, index % profile_.pages_per_block);
    busy_until_ns_ = clock_.now_ns + profile_.timings.read_ns;
    column_ = 0;
    stream_reloaded_ = true;
}

// stream_out reloads at the clock time when the copy is made, though a transfer takes until
// end_ns. With the clock at 1000, a read time of 25000 and an end at 6000, the deadline moves from
// 26000 to 31000. Clearing the flag applies this once per transfer.
void NandChip::engine_transfer_ends_at(uint64_t end_ns)
{
    if (stream_reloaded_)
        busy_until_ns_ = std::max(busy_until_ns_, end_ns + profile_.timings.read_ns);
    stream_reloaded_ = false;
}

void NandChip::do_read_two_plane()
{
    uint32_t column = 0, row0, row1, unused;
    // The two command forms share this action, and the length of the first address tells them
    // apart. The row-only form starts at column 0; in the other the first address sets the column
    // and the second is decoded for its row and range check.
    if (addresses_[0].size() == address_cycles(AddrKind::column_row, profile_)) {
        decode_column_row(addresses_[0], &column, &row0);
        decode_column_row(addresses_[1], &unused, &row1);
    } else {
        row0 = decode_row_cycles(addresses_[0]);
        row1 = decode_row_cycles(addresses_[1]);
    }
    uint32_t b0, p0, b1, p1;
    locate(row0, &b0, &p0, "two-plane read");
    locate(row1, &b1, &p1, "two-plane read");
    check_plane_pair(b0, p0, b1, p1, "two-plane read");
    load_page(0, b0, p0);
    load_page(1, b1, p1);
    ++counters_.ops.two_plane_reads;
    busy_until_ns_ = std::max(clock_.now_ns, array_busy_until_ns_) + profile_.timings.read_ns;
    output_ = Output::page;
    // Output begins in register 0, the plane 0 page, and stream_out goes on into register 1
    // because of output_chains_planes_.
    output_reg_ = 0;
    column_ = column;
    streaming_ = false;
    output_chains_planes_ = true;
}

// Prepares a register and records the target; nothing reaches the image before the confirm. The
// second-plane form adds to the target left by the first and requires that one to exist.
void NandChip::do_program_setup(bool second_plane)
{
    uint32_t column, row, block, page;
    decode_column_row(addresses_.back(), &column, &row);
    locate(row, &block, &page, "page program");
    if (!second_plane)
        program_targets_.clear();
    if (second_plane) {
        ProgramTarget& first = program_targets_.front();
        if (profile_.first_plane_address_plane_only) {
            // Only the plane of the first address counts; block and page follow the second.
            if (plane_of(first.block) != 0 || plane_of(block) != 1)
                protocol_error(
                    "two-plane program: the addresses do not select plane 0 then plane 1");
            // Rewrites the recorded first target, so the confirm programs the page beside the
            // second address whatever block and page the first one carried.
            first.block = plane_partner(block);
            first.page = page;
        }
        check_plane_pair(first.block, first.page, block, page, "two-plane program");
    }
    // The pair check has put the first target in plane 0 and so its data in register 0, which
    // leaves register 1 free for the second.
    unsigned reg = second_plane ? 1 : plane_of(block);
    PageRegister& r = registers_[reg];
    // Columns that receive no data must stay 0xFF, as programming can only turn ones into zeros.
    std::fill(r.bytes.begin(), r.bytes.end(), 0xFF);
    std::fill(r.flips.begin(), r.flips.end(), 0);
    r.loaded = false;
    r.block = block;
    r.page = page;
    // An empty range: begin at the end and end at 0, so the min and max in stream_in take the
    // first write's bounds as they are.
    r.written_begin = profile_.page_register_size();
    r.written_end = 0;
    program_targets_.push_back({reg, block, page});
    output_ = Output::none;
    column_ = column;
}

// Leaves the first target and its register waiting; both planes are programmed together by the
// final confirm.
void NandChip::do_plane_continue() { busy_until_ns_ = clock_.now_ns + kPlaneBusyNs; }

// Applies one target to the image, with the damage that a failure, a power cut or a broken rule
// causes. The rule check and the branch for a repeated program must see the page's count before it
// is raised at the end.
void NandChip::program_page(const ProgramTarget& target, bool fail, bool power_cut)
{
    PageRegister& r = registers_[target.reg];
    const uint32_t index = image_.page_index(target.block, target.page);
    uint8_t& state = image_.page_state(chip_select_, index);
    if (r.written_end <= r.written_begin)
        return; // nothing but 0xFF to program
    if (fail && faults_.factory_bad(chip_select_, target.block))
        return; // a bad block takes nothing
    std::vector<uint8_t> data(r.bytes.begin() + r.written_begin, r.bytes.begin() + r.written_end);
    const bool broken = breaks_program_rules(target); // aborts unless set to corrupt or allow
    const bool corrupt = broken || power_.program_corrupts(chip_select_, target.block, target.page);
    if (fail && faults_.pairing_damage())
        power_.damage_pages_below(chip_select_, target.block, target.page);
    BlockWear& wear = image_.block_wear(chip_select_, target.block);
    // Stamped only while the block has no stamp, so later pages programmed into the block do not
    // move it.
    if (wear.programmed_at_s == kNeverProgrammed)
        wear.programmed_at_s = uint32_t(1 + faults_.flash_age_s());
    if (fail || power_cut || corrupt) {
        // Cut short (or on cells a cut left weak): only about half of the bits that should drop
        // have dropped.
        for (size_t i = 0; i < data.size(); i += 8) {
            uint64_t keep = faults_.next_random();
            // A random one keeps a bit from being programmed: data 0x00 with random byte 0xA5 is
            // stored as 0xA5. Bits that are already one stay as they are.
            for (size_t k = 0; k < 8 && i + k < data.size(); ++k)
                data[i + k] |= uint8_t(keep >> (8 * k));
        }
        if (power_cut)
            state |= kPageInterrupted;
    } else if ((state & kPageProgramCountMask) != 0) {
        // A second program stresses cells that already hold data: some of their bits drop.
        std::vector<uint8_t> old(data.size());
        image_.read(chip_select_, index, r.written_begin, old);
        for (size_t i = 0; i < data.size(); ++i) {
            uint64_t h = hash64(
                (uint64_t(index) << 20) ^ (r.written_begin + i) ^ (uint64_t(chip_select_) << 56));
            // About one in sixteen bytes that already held data loses one bit, chosen by other
            // bits of the same hash. Bytes still at 0xFF are spared.
            if (old[i] != 0xFF && h % 16 == 0)
                data[i] &= uint8_t(~(1u << ((h >> 8) % 8)));
        }
    }
    image_.program_and(chip_select_, index, r.written_begin, data);
    // A new program replaces these marks. kPageInterrupted is not in the mask, so the mark set
    // above for a power cut stays.
    state &= uint8_t(~(kPageWeak | kPageFragile | kPageCutBooted));
    // The count stops at its maximum; one more increment would carry into the flag bits that share
    // the byte.
    if ((state & kPageProgramCountMask) != kPageProgramCountMask)
        ++state;
    ++counters_.block(chip_select_, target.block).programs;
}

// Tells whether the program should be corrupted for breaking a rule. With the abort setting a
// violation ends the process here, and with any setting other than corrupt it is let through as
// false.
bool NandChip::breaks_program_rules(const ProgramTarget& target) const
{
    const uint32_t first = image_.page_index(target.block, 0);
    const uint8_t state = image_.page_state(chip_select_, first + target.page);
    const char* rule = nullptr;
    uint32_t later = 0;
    if ((state & kPageProgramCountMask) >= profile_.partial_programs()) {
        rule = "programs of a page between erases";
    } else if (profile_.cell_type > 0) {
        // Scans down from the last page for one already programmed. For target page 5 with page 8
        // programmed it stops at 8, a violation; with none it ends with later equal to the target
        // page.
        for (later = profile_.pages_per_block - 1; later > target.page; --later) {
            if (image_.page_state(chip_select_, first + later) & kPageProgramCountMask)
                break;
        }
        if (later > target.page)
            rule = "ascending pages";
    }
    if (!rule)
        return false;
    if (faults_.program_rule_violation() == ProgramRuleViolation::abort) {
        char text[200];
        // later is still 0 if the repeat rule was broken, so this test also picks the message that
        // fits.
        if (later > target.page)
            std::snprintf(text, sizeof text,
                "program of block %u page %u after page %u of its block (%s pages program in "
                "ascending order)",
                target.block, target.page, later, profile_.cell_type == 1 ? "MLC" : "TLC");
        else
            std::snprintf(text, sizeof text,
                "program %u of block %u page %u since its erase (the chip takes %u)",
                (state & kPageProgramCountMask) + 1, target.block, target.page,
                profile_.partial_programs());
        protocol_error(text);
    }
    return faults_.program_rule_violation() == ProgramRuleViolation::corrupt;
}

uint64_t NandChip::program_time(uint32_t page) const
{
    const ChipTimings& t = profile_.timings;
    // A zero program_upper_ns means the profile has one program time for all pages; otherwise the
    // pages not at the lower level take the longer one.
    if (t.program_upper_ns && pairing_.level(page) != PageLevel::lower)
        return t.program_upper_ns;
    return t.program_ns;
}

void NandChip::do_program_confirm(bool cache)
{
    const CutDecision cut = faults_.decide_power_cut(PowerLossOn::program);
    // The array takes one operation after another. If it is busy until 700 us and the confirm
    // comes at 100 us, the program starts at 700 us.
    const uint64_t start = std::max(clock_.now_ns, array_busy_until_ns_);
    // A program confirmed while the array still programs an earlier page (a cache program) waits
    // for it: a cut at this confirm finds it not begun, and the array keeps what it held.
    if (cut.at_confirm && start > clock_.now_ns) {
        program_targets_.clear();
        output_ = Output::none;
        power_.cut(clock_.now_ns);
        return;
    }
    uint64_t busy = 0;
    for (const ProgramTarget& t : program_targets_)
        busy = std::max(busy, program_time(t.page));
    const uint64_t finish = start + (busy ? busy : profile_.timings.program_ns);
    bool any_fail = false;
    plane_fail_[0] = plane_fail_[1] = false;
    for (const ProgramTarget& t : program_targets_) {
        bool fail = faults_.program_fails(chip_select_, t.block, t.page);
        const PageRegister& r = registers_[t.reg];
        // Registered while the image still holds the old contents, before program_page changes
        // them. A cut at the confirm is not registered, because program_page applies its damage
        // directly.
        if (!cut.at_confirm && r.written_end > r.written_begin
            && !faults_.factory_bad(chip_select_, t.block)) // a bad block takes nothing
            power_.program_begins(
                chip_select_, t.block, t.page, r.written_begin, r.written_end, start, finish);
        program_page(t, fail, cut.at_confirm);
        any_fail |= fail;
        plane_fail_[plane_of(t.block)] |= fail;
        ++counters_.ops.programs;
        if (fail)
            ++counters_.ops.program_failures;
    }
    if (cut.at_confirm)
        power_.cut(clock_.now_ns); // every other operation in flight, then the end
    if (cut.cut)
        power_.cut_at(start + uint64_t(cut.busy_fraction * double(finish - start)));
    if (program_targets_.size() == 2)
        ++counters_.ops.two_plane_programs;
    previous_fail_ = last_fail_;
    last_fail_ = any_fail;
    array_busy_until_ns_ = finish;
    if (cache) {
        ++counters_.ops.cache_programs;
        // The chip is ready again after the short cache time while array_busy_until_ns_ runs to
        // the end. With 700 us programs and 5 us cache time, a first confirm at 0 is ready at 5
        // us; a second at 100 us starts at 700, is ready at 705 and ends at 1400 us.
        busy_until_ns_ = start + profile_.timings.cache_busy_ns;
    } else {
        busy_until_ns_ = array_busy_until_ns_;
    }
    program_targets_.clear();
    output_ = Output::none;
}

// Applies an erase to one block. A failed or interrupted one returns before the erase count and
// the note to the fault model, so it leaves both untouched.
void NandChip::erase_one(uint32_t block, bool fail, bool power_cut)
{
    if (fail && faults_.factory_bad(chip_select_, block))
        return;
    if (fail || power_cut) {
        // Partly erased: the first pages are through, the rest have only some bits set.
        const uint32_t size = profile_.page_register_size();
        std::vector<uint8_t> bits(size);
        for (uint32_t page = 0; page < profile_.pages_per_block; ++page) {
            // With 64 pages a power cut leaves pages 0 to 31 fully erased and the rest partly. A
            // failure without a cut finishes no page: they all get random bits and keep their
            // states.
            bool done = power_cut && page < profile_.pages_per_block / 2;
            for (uint32_t i = 0; i < size; i += 8) {
                uint64_t r = done ? ~0ull : faults_.next_random();
                for (uint32_t k = 0; k < 8 && i + k < size; ++k)
                    bits[i + k] = uint8_t(r >> (8 * k));
            }
            image_.set_bits(chip_select_, image_.page_index(block, page), 0, bits);
            if (done)
                image_.page_state(chip_select_, image_.page_index(block, page)) = 0;
        }
        return;
    }
    image_.erase_block(chip_select_, block);
    image_.count_erase(chip_select_, block);
    image_.block_state(chip_select_, block) &= ~kBlockEraseWeak;
    faults_.note_erase(chip_select_, block);
}

void NandChip::do_erase(bool two_plane)
{
    std::vector<uint32_t> blocks;
    uint32_t b0, p0;
    if (!two_plane) {
        // The page part of the row must be valid but is otherwise ignored; the whole block is
        // erased.
        locate(decode_row_cycles(addresses_[0]), &b0, &p0, "block erase");
        blocks.push_back(b0);
    } else {
        uint32_t b1, p1;
        locate(decode_row_cycles(addresses_[0]), &b0, &p0, "two-plane erase");
        locate(decode_row_cycles(addresses_[1]), &b1, &p1, "two-plane erase");
        if (profile_.first_plane_address_plane_only) {
            if (plane_of(b0) != 0)
                protocol_error("two-plane erase: the first address does not select plane 0");
            // As with the two-plane program, such a chip takes only the plane from the first
            // address, so the block comes from the second.
            b0 = plane_partner(b1);
        }
        // Zero is passed for both pages because an erase does not compare them.
        check_plane_pair(b0, 0, b1, 0, "two-plane erase");
        blocks = {b0, b1};
        ++counters_.ops.two_plane_erases;
    }
    const CutDecision cut = faults_.decide_power_cut(PowerLossOn::erase);
    const uint64_t start = std::max(clock_.now_ns, array_busy_until_ns_);
    const uint64_t finish = start + profile_.timings.erase_ns;
    bool any_fail = false;
    plane_fail_[0] = plane_fail_[1] = false;
    for (uint32_t block : blocks) {
        bool fail = faults_.erase_fails(chip_select_, block);
        ++counters_.ops.erases;
        ++counters_.block(chip_select_, block).erases;
        any_fail |= fail;
        plane_fail_[plane_of(block)] |= fail;
        if (fail)
            ++counters_.ops.erase_failures;
        // Same order as for a program: the erase is registered before erase_one changes the block,
        // and not at all if the cut happens at the confirm.
        if (!cut.at_confirm && !faults_.factory_bad(chip_select_, block))
            power_.erase_begins(chip_select_, block, start, finish);
        erase_one(block, fail, cut.at_confirm);
    }
    if (cut.at_confirm)
        power_.cut(clock_.now_ns);
    if (cut.cut)
        power_.cut_at(start + uint64_t(cut.busy_fraction * double(finish - start)));
    previous_fail_ = last_fail_;
    last_fail_ = any_fail;
    // Erase has no cache form, so chip and array become free together; two planes take no longer
    // than one.
    busy_until_ns_ = array_busy_until_ns_ = finish;
    output_ = Output::none;
}

void NandChip::do_hynix_read()
{
    uint8_t r = addresses_.back()[0];
    // The walker takes any byte for a plain address step, so the range is checked here before it
    // becomes an index: 0xAE reads entry 2.
    if (r < 0xAC || r > 0xAF)
        protocol_error("Hynix retry register address out of 0xAC..0xAF");
    ++counters_.ops.retry_register_reads;
    retry_output_ = retry_[r - 0xAC];
    output_ = Output::retry_register;
}

// Takes over the collected pairs when the closing command arrives; until then reads are made with
// the old values. The addresses were range-checked in address(), and if one appears twice the
// later value stays.
void NandChip::do_hynix_write()
{
    for (auto [reg, value] : hynix_pairs_) {
        if (value == 0x100)
            protocol_error("Hynix retry register address without its value");
        retry_[reg - 0xAC] = uint8_t(value);
        ++counters_.ops.retry_register_writes;
    }
    hynix_pairs_.clear();
}

// Maps a two-cycle address to its index in retry_, which follows the table's order: 0x03, 0xB3
// gives 2 and 0x00, 0x12 gives 8. An unknown address aborts, so there is no return value for it.
unsigned NandChip::samsung_register_index(uint8_t a0, uint8_t a1) const
{
    for (unsigned i = 0; i < kSamsungRegisters.size(); ++i) {
        if (kSamsungRegisters[i].first == a0 && kSamsungRegisters[i].second == a1)
            return i;
    }
    protocol_error("Samsung retry register address is not one of the nine");
}

void NandChip::do_samsung_read()
{
    const auto& a = addresses_.back();
    ++counters_.ops.retry_register_reads;
    retry_output_ = retry_[samsung_register_index(a[0], a[1])];
    output_ = Output::retry_register;
}

// Runs on the single data cycle of the sequence, after write_data has put the value in data_byte_,
// and takes effect from the next page load.
void NandChip::do_samsung_write()
{
    const auto& a = addresses_.back();
    retry_[samsung_register_index(a[0], a[1])] = data_byte_;
    ++counters_.ops.retry_register_writes;
}

} // namespace cx::hw
