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
//
// Cells (the rules and physics of real chips; every switch off or benign by default, so that the
// NAND layer's tests see exact data):
//   - program rules: MLC/TLC pages of a block in ascending order, at most 4 programs of an SLC
//     page and 1 of an MLC/TLC page between erases. A violation aborts with a message naming the
//     block and page; set_program_rule_violation(ProgramRuleViolation::corrupt) makes it the
//     corrupted page a real chip gives, ::allow lets it through (raw-layer tests that need it).
//   - pairing damage: set_pairing_damage(true) lets a failed or cut upper-page program damage its
//     lower page (page_pairing.h). Off by default: the FTL does not guard against it, so the
//     durability contract leaves it out; torture runs switch it on to measure the exposure.
//   - wear: set_wear({.enabled = true, ...}) grows bit errors with program/erase cycles,
//     retention age and read disturb, and program/erase failures near endurance (WearModel).
//   - age: set_time_warp(f) ages the flash f device-nanoseconds per nanosecond, age_flash(s)
//     ages it at once; the age, the cycles and the read counts are kept in the image.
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
struct DeviceClock;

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

// How a chip takes a program that breaks the program rules: MLC and TLC pages of a block are
// programmed in ascending order, and a page takes at most ChipProfile::partial_programs()
// programs between two erases (SLC 4, MLC and TLC 1).
enum class ProgramRuleViolation : uint8_t {
    abort,   // a loud error naming the block and page (default: the NAND layer must never do it)
    corrupt, // the page comes out corrupted (uncorrectable), as a real chip leaves it
    allow,   // the program goes through as on SLC (a raw-layer test that needs it says so)
};

// The physics of wear and age, off by default: with it off, bit errors come only from faults
// placed by hand. With it on, every page load gets flipped bits per KiB of the page register,
// on average
//     fresh + at_endurance * w^2 + per_year * years * (1 + 3 w) + per_100k_reads * reads / 1e5
// where w = the block's program/erase cycles / endurance, years = the time since the block's
// first program after its erase (retention, by the flash's age), reads = page loads from the
// block since its erase (read disturb). Each 1 KiB chunk has its own weakness (0.5 to 1.5 times
// the mean, drawn from the seed) and keeps its flips as they grow. Erased chunks get them too
// (and read as erased while they stay within the controller's rule, see bch_codec.h). Program
// and erase failures come with the probability failure_at_endurance * w^4.
struct WearModel {
    bool enabled = false;
    double fresh_per_kib = 0.05;
    double at_endurance_per_kib = 6;
    double per_year_per_kib = 2;
    double per_100k_reads_per_kib = 3;
    double failure_at_endurance = 0.02;
    uint32_t endurance = 0; // rated program/erase cycles; 0: the profile's (ChipProfile::endurance)
};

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
    // `clock`: the device clock the flash's age follows (null: the age does not move).
    NandFaults(const ChipProfile& profile, FlashImage& image, uint64_t seed,
        const DeviceClock* clock = nullptr);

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
    // How a program that breaks the program rules is taken (default: abort).
    void set_program_rule_violation(ProgramRuleViolation mode) { rule_violation_ = mode; }
    // Pairing damage, off by default: a failed or cut program of an upper (or TLC middle) page
    // also damages the pages programmed before it on its word line (see page_pairing.h), which
    // then read uncorrectable. The FTL's design does not guard against it, so the default
    // durability contract leaves it out; a torture run switches it on to measure the exposure.
    void set_pairing_damage(bool on) { pairing_damage_ = on; }
    // Bit errors growing with wear, retention and read disturb, and failures near endurance.
    std::string set_wear(const WearModel& model);
    // Time warp: every device nanosecond from now ages the flash by `factor` nanoseconds (1 by
    // default). The age is kept in the image, so retention grows over boots.
    std::string set_time_warp(double factor);
    // Ages the flash at once by `seconds` (as a board left on a shelf), kept in the image.
    void age_flash(uint64_t seconds);
    // Removes every configured fault and puts every cell setting back to its default (factory
    // marks and the physical state stay in the image).
    void clear();

    // --- decisions, called by the chips ---

    bool program_fails(unsigned chip_select, uint32_t block, uint32_t page);
    bool erase_fails(unsigned chip_select, uint32_t block);
    bool factory_bad(unsigned chip_select, uint32_t block) const;
    // Whether this program or erase is the one a scheduled cut lands in (counts it down).
    CutDecision decide_power_cut(PowerLossOn operation);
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
    ProgramRuleViolation program_rule_violation() const { return rule_violation_; }
    bool pairing_damage() const { return pairing_damage_; }
    // The flash's age now, in seconds (all boots, time warp and age_flash included).
    uint64_t flash_age_s() const;
    // Writes the age into the image (at the end of a boot and at a power cut).
    void persist_age();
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
    std::map<PageKey, std::vector<FlipState>> flips_;
    std::map<PageKey, std::vector<uint8_t>> retry_pages_;
    std::optional<PowerLossOn> power_loss_on_;
    uint64_t power_loss_countdown_ = 0;
    int power_loss_exit_code_ = kPowerLossExitCode;
    bool cut_at_confirm_ = false; // power_loss_at rather than a plan
    double cut_busy_fraction_ = -1;
    uint64_t cut_time_ns_ = kNoCut;
    ProgramRuleViolation rule_violation_ = ProgramRuleViolation::abort;
    bool pairing_damage_ = false;
    WearModel wear_;
    // The flash's age: the image's at boot, plus device time scaled by the warp in force.
    const DeviceClock* clock_;
    uint64_t age_at_boot_ns_ = 0;
    double age_before_warp_ns_ = 0; // age gathered up to warp_from_ns_
    uint64_t warp_from_ns_ = 0;     // device time the warp in force was set at
    double warp_ = 1;
    double wear_ratio(unsigned chip_select, uint32_t block) const;
    bool worn_out_fails(unsigned chip_select, uint32_t block);
    void add_wear_errors(unsigned chip_select, uint32_t block, uint32_t page,
        std::vector<uint8_t>& flips, uint64_t reads);
};

} // namespace cx::hw
