// Injected faults of the NAND chips, set up through one object and decided in one place each.
//
// Every fault is a small named predicate that the chip model calls at exactly one point of an
// operation: `program_fails` at a program confirm, `erase_fails` at an erase confirm,
// `decide_power_cut` at either (counting down to the Nth), `add_read_errors` when a page is
// loaded into the page register. Random decisions come from one generator seeded by the board
// (NandBoardConfig::fault_seed), and bit-flip positions from a hash of (seed, page, index), so a
// run repeats exactly.
//
// Configuration only lives here (in memory, for this boot); what a fault does to the flash
// (factory marks, a half-done program) is written into the image by the chip. Set faults up
// while nothing else drives the bus, or while holding NandSystem::lock().
//
// Power cuts (the chips' side is NandPowerCut, nand_power_cut.h):
//   - at the Nth program or erase, anywhere in its busy time:
//       faults().schedule_power_cut({PowerLossOn::program, 5, 0.5});  // the 5th program, halfway
//       faults().schedule_power_cut({PowerLossOn::erase, 1});         // the next erase, the point
//                                                                     // of its busy time seeded
//   - at a device time (absolute nanoseconds of NandSystem::clock(); may be set after the
//     operations it cuts were confirmed):
//       faults().power_cut_at_time(system.clock().now_ns + 80000);
//   - at the Nth program or erase's confirm, with the fixed outcome of the first models (the
//     page half programmed, the block half erased): faults().power_loss_at(PowerLossOn::program, 3)
//   - or by killing the process: every confirmed operation is then complete.
// At the cut every operation in flight on every chip is left by how far it got (not begun,
// early, middle, late; see nand_power_cut.h for what each leaves), including the page that waits
// behind a cache program and both planes of a two-plane operation, and the process ends at once
// with the cut's exit code (kPowerLossExitCode, 86, unless given) after "nand: power cut (exit N)"
// on stderr. Which operations are cut and how is decided from the seed, so a run replays.
#pragma once

#include <algorithm>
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

// A power cut inside the busy time of the `nth` (1 = next) program or erase counted from now
// (each plane of a two-plane operation counts once, as in NandOperationCounts).
struct PowerCutPlan {
    PowerLossOn on = PowerLossOn::program_or_erase;
    uint64_t nth = 1;
    // Where in the operation's busy time (tPROG or tBERS): 0 its start, 0.5 its middle, towards 1
    // its end. Below 0: drawn from the seed.
    double busy_fraction = -1;
    int exit_code = kPowerLossExitCode;
};

// How far a cut operation had got, by the share of its busy time that had passed.
enum class CutStage : uint8_t { not_started, early, middle, late };
// Stages of a program: below 2 % not started, below 30 % early, below 70 % middle, then late.
// An erase has no middle: below 2 % not started, below 50 % early, then late.
CutStage program_cut_stage(double busy_fraction);
CutStage erase_cut_stage(double busy_fraction);

// What the chip does at the confirm of a program or erase, by the cut schedule.
struct CutDecision {
    bool cut = false;        // this operation is the one the cut lands in
    bool at_confirm = false; // the cut of power_loss_at: at the confirm, the old fixed outcome
    double busy_fraction = 0;
};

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
    // The `nth` (1 = next) program or erase counted from now cuts the power at its confirm: a
    // program is left with about half of its bits down (uncorrectable), an erase with its first
    // half of pages erased and the rest partly set; every other operation in flight is cut by
    // its stage; the process ends with `exit_code`.
    std::string power_loss_at(PowerLossOn on, uint64_t nth, int exit_code = kPowerLossExitCode);
    // Cuts the power inside the busy time of an operation (see PowerCutPlan); the page or block
    // is left by its stage (see NandPowerCut), every other operation in flight on every chip too.
    std::string schedule_power_cut(const PowerCutPlan& plan);
    // Cuts the power when the device clock reaches `device_ns` (absolute, NandSystem::clock()).
    std::string power_cut_at_time(uint64_t device_ns, int exit_code = kPowerLossExitCode);
    // Removes every configured fault (factory marks stay in the image).
    void clear();

    // --- decisions, called by the chips ---

    bool program_fails(unsigned chip_select, uint32_t block, uint32_t page);
    bool erase_fails(unsigned chip_select, uint32_t block);
    bool factory_bad(unsigned chip_select, uint32_t block) const;
    // Whether this program or erase is the one a scheduled cut lands in (counts it down).
    CutDecision decide_power_cut(PowerLossOn operation);
    // Whether a cut is scheduled (operations in flight must then be recorded).
    bool power_cut_armed() const { return power_loss_on_.has_value() || cut_time_ns_ != kNoCut; }
    // The device time the cut lands at (kNoCut: none fixed yet).
    uint64_t power_cut_time() const { return cut_time_ns_; }
    void fix_power_cut_time(uint64_t device_ns)
    {
        cut_time_ns_ = std::min(cut_time_ns_, device_ns);
    }
    static constexpr uint64_t kNoCut = ~0ull;
    // Ends the process as a power cut does (after the chips have left their state in the image).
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
    bool cut_at_confirm_ = false; // power_loss_at rather than a plan
    double cut_busy_fraction_ = -1;
    uint64_t cut_time_ns_ = kNoCut;
};

} // namespace cx::hw
