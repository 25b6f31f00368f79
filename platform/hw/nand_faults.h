// Injected faults of the NAND chips, set up through one object and decided in one place each.
//
// Every fault is a small named predicate that the chip model calls at exactly one point of an
// operation: `program_fails` at a program confirm, `erase_fails` at an erase confirm,
// `power_lost` at either (counting down to the Nth), `add_read_errors` when a page is loaded
// into the page register. Random decisions come from one generator seeded by the board, and
// bit-flip positions from a hash of (seed, page, index), so a run repeats exactly.
//
// Configuration only lives here (in memory, for this boot); what a fault does to the flash
// (factory marks, a half-done program) is written into the image by the chip. Set faults up
// while nothing else drives the bus, or while holding NandSystem::lock().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "chip_profile.h"

namespace cx::hw {

class FlashImage;

inline constexpr uint32_t kAnyPage = 0xFFFFFFFFu;
inline constexpr int kPowerLossExitCode = 86;

enum class PowerLossOn : uint8_t { program, erase, program_or_erase };

// Bit errors on one page: `flips` bits inside [first_byte, first_byte + byte_count) of the page
// register image (byte_count 0: the whole page and spare), plus `more_per_read` for every load
// of the page and `more_per_erase` for every erase of its block after the fault was set.
struct BitFlipFault {
    unsigned chip_select = 0;
    uint32_t block = 0;
    uint32_t page = 0;
    uint32_t first_byte = 0;
    uint32_t byte_count = 0;
    uint32_t flips = 1;
    uint32_t more_per_read = 0;
    uint32_t more_per_erase = 0;
};

class NandFaults {
public:
    NandFaults(const ChipProfile& profile, FlashImage& image, uint64_t seed);

    // --- setting faults up (tests and the board) ---
    // Each returns an empty string, or a message when an argument names no chip, block or page of
    // the image (or a rate outside 0 to 1); nothing is changed then.

    // Marks a block bad as the factory does (0x00 in the first spare byte of its first, second
    // and last page; programs and erases of it fail). Recorded in the image.
    std::string mark_factory_bad(unsigned chip_select, uint32_t block);
    // Marks `count` distinct blocks (chosen from the seed) of every chip select, never block 0.
    std::string mark_factory_bad_random(unsigned count);
    // Every program of that page (kAnyPage: of any page of the block) fails.
    std::string fail_program(unsigned chip_select, uint32_t block, uint32_t page = kAnyPage);
    // Every erase of that block fails.
    std::string fail_erase(unsigned chip_select, uint32_t block);
    // Programs and erases fail with these probabilities (0 to 1).
    std::string set_failure_rates(double program_rate, double erase_rate);
    // Wear: erases of a block fail once it has been erased `erases` times (0: no limit).
    void set_erase_endurance(uint32_t erases);
    // Read disturb: every `reads_per_flip` page loads of a block since its last erase add one
    // flipped bit to each page read from it (0: none).
    void set_read_disturb(uint32_t reads_per_flip);
    std::string add_bit_flips(const BitFlipFault& fault);
    // The page reads clean only while the chip's retry registers hold `registers` (four values for
    // Hynix 0xAC..0xAF, nine for Samsung); at any other setting it reads uncorrectable.
    std::string require_retry_setting(
        unsigned chip_select, uint32_t block, uint32_t page, std::vector<uint8_t> registers);
    // The `nth` (1 = next) program or erase counted from now cuts the power: the operation is
    // left partly done and the process ends with `exit_code`.
    std::string power_loss_at(PowerLossOn on, uint64_t nth, int exit_code = kPowerLossExitCode);
    // Removes every configured fault (factory marks stay in the image).
    void clear();

    // --- decisions, called by the chips ---

    bool program_fails(unsigned chip_select, uint32_t block, uint32_t page);
    bool erase_fails(unsigned chip_select, uint32_t block);
    bool factory_bad(unsigned chip_select, uint32_t block) const;
    // True when this operation is the one that cuts the power (then the caller finishes the
    // partial effect and calls `cut_power`).
    bool power_lost(PowerLossOn operation);
    [[noreturn]] void cut_power() const;
    // Adds the bit errors of a page load to `flips` (the page register's error mask); counts the
    // load for growing faults. `retry_registers` is the chip's current retry register setting.
    void add_read_errors(unsigned chip_select, uint32_t block, uint32_t page,
        std::vector<uint8_t>& flips, const std::vector<uint8_t>& retry_registers);
    // Counts an erase for faults that grow with erases.
    void note_erase(unsigned chip_select, uint32_t block);
    // A pseudo-random word from the seeded generator (partial programs and erases).
    uint64_t next_random();

private:
    using PageKey = std::tuple<unsigned, uint32_t, uint32_t>;
    std::string check(unsigned chip_select, uint32_t block, uint32_t page) const;
    struct FlipState {
        BitFlipFault fault;
        uint64_t reads = 0, erases = 0;
    };
    void add_flips(const PageKey& key, uint32_t first_byte, uint32_t byte_count, uint32_t count,
        uint64_t salt, std::vector<uint8_t>& flips) const;

    const ChipProfile& profile_;
    FlashImage& image_;
    uint64_t seed_;
    uint64_t random_state_;
    std::map<PageKey, bool> failing_programs_; // page kAnyPage = whole block
    std::map<std::pair<unsigned, uint32_t>, bool> failing_erases_;
    double program_rate_ = 0, erase_rate_ = 0;
    uint32_t erase_endurance_ = 0;
    uint32_t reads_per_disturb_flip_ = 0;
    std::map<std::pair<unsigned, uint32_t>, uint64_t> block_reads_since_erase_;
    std::map<PageKey, std::vector<FlipState>> flips_;
    std::map<PageKey, std::vector<uint8_t>> retry_pages_;
    std::optional<PowerLossOn> power_loss_on_;
    uint64_t power_loss_countdown_ = 0;
    int power_loss_exit_code_ = kPowerLossExitCode;
};

} // namespace cx::hw
