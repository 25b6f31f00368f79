// Fault decisions and bit-error placement (see nand_faults.h).
#include "nand_faults.h"

#include <unistd.h>

#include <cstdio>
#include <set>

#include "device_clock.h"
#include "flash_image.h"
#include "seeded_mix.h"

namespace cx::hw {
namespace {

// Flips per 1 KiB that no BCH level corrects: used for pages read at the wrong retry setting.
constexpr uint32_t kRetryMissFlipsPerKiB = 80;

} // namespace

// Keeps the raw seed beside the running generator: bit positions are hashed from `seed_`, which
// stays fixed, while `random_state_` moves on with every draw. The profile and image are held by
// reference and must outlive this object.
NandFaults::NandFaults(
    const ChipProfile& profile, FlashImage& image, uint64_t seed, const DeviceClock* clock)
    : profile_(profile), image_(image), seed_(seed), random_state_(seeded_mix(seed)), clock_(clock),
      age_at_boot_ns_(image.age_ns())
{ }

std::string NandFaults::set_wear(const WearModel& m)
{
    for (double v :
        {m.fresh_per_kib, m.at_endurance_per_kib, m.per_year_per_kib, m.per_100k_reads_per_kib}) {
        // The negated form also turns away NaN, for which every comparison is false. All checks
        // run before `wear_` is assigned, so a refused model leaves the old one in force.
        if (!(v >= 0 && v < 1e6))
            return "nand faults: bit-error rates must lie between 0 and 1000000 per KiB";
    }
    if (!(m.failure_at_endurance >= 0 && m.failure_at_endurance <= 1))
        return "nand faults: the failure probability at endurance must lie between 0 and 1";
    wear_ = m;
    return {};
}

std::string NandFaults::set_time_warp(double factor)
{
    if (!(factor >= 0 && factor < 1e15))
        return "nand faults: the time warp must lie between 0 and 1e15";
    // Closes the stretch run under the old factor before the new one takes over, so a change never
    // rescales time already passed. For example 5 s at factor 1, then 2 s at factor 1000, give an
    // age gain of 2005 s. The difference is unsigned, so the clock must not run backwards.
    const uint64_t now = clock_ ? clock_->now_ns : 0;
    age_before_warp_ns_ += double(now - warp_from_ns_) * warp_;
    warp_from_ns_ = now;
    warp_ = factor;
    return {};
}

void NandFaults::age_flash(uint64_t seconds)
{
    // Added to the boot age and not to the warped span, so the seconds count as given whatever
    // factor is in force.
    age_at_boot_ns_ += seconds * 1000000000ull;
    persist_age();
}

uint64_t NandFaults::flash_age_s() const
{
    const uint64_t now = clock_ ? clock_->now_ns : 0;
    const double ns
        = double(age_at_boot_ns_) + age_before_warp_ns_ + double(now - warp_from_ns_) * warp_;
    return uint64_t(ns / 1e9);
}

void NandFaults::persist_age()
{
    const uint64_t now = clock_ ? clock_->now_ns : 0;
    // Recomputes the whole age from the unchanged boot value instead of adding to what the image
    // holds, so calling this repeatedly counts no time twice.
    image_.age_ns() = uint64_t(
        double(age_at_boot_ns_) + age_before_warp_ns_ + double(now - warp_from_ns_) * warp_);
}

double NandFaults::wear_ratio(unsigned cs, uint32_t block) const
{
    // A nonzero endurance in the wear model overrides the profile's. The ratio is not capped: 1500
    // erases at an endurance of 3000 give 0.5, and 6000 give 2.
    const uint32_t endurance = wear_.endurance ? wear_.endurance : profile_.endurance();
    return double(image_.erase_count(cs, block)) / double(endurance);
}

bool NandFaults::worn_out_fails(unsigned cs, uint32_t block)
{
    if (!wear_.enabled || wear_.failure_at_endurance == 0)
        return false;
    const double w = wear_ratio(cs, block);
    // The fourth power keeps failures rare until late in life: with 0.02 at endurance, a ratio of
    // 0.5 gives 0.00125 and 2 gives 0.32. From about 2.7 on the product passes 1 and is capped.
    const double p = std::min(1.0, wear_.failure_at_endurance * w * w * w * w);
    // Dropping 11 bits leaves 53, which a double holds exactly, so the draw lies in [0, 1) and a
    // probability of 1 always fires. A block with no erases has p = 0 and takes no draw.
    return p > 0 && double(next_random() >> 11) / double(1ull << 53) < p;
}

uint64_t NandFaults::next_random()
{
    // The state is also the output, and all users share this one sequence. An added, dropped or
    // reordered draw therefore changes every later random decision of a run with the same seed.
    random_state_ = seeded_mix(random_state_);
    return random_state_;
}

std::string NandFaults::check(unsigned cs, uint32_t block, uint32_t page) const
{
    if (cs >= image_.chip_selects())
        return "nand faults: chip select " + std::to_string(cs) + " is not fitted";
    if (block >= profile_.blocks)
        return "nand faults: block " + std::to_string(block) + " is beyond the chip";
    // `kAnyPage` passes here because it stands for the whole block; setters that need a single
    // page refuse it before calling.
    if (page != kAnyPage && page >= profile_.pages_per_block)
        return "nand faults: page " + std::to_string(page) + " is beyond the block";
    return {};
}

std::string NandFaults::mark_factory_bad(unsigned cs, uint32_t block)
{
    if (std::string why = check(cs, block, kAnyPage); !why.empty())
        return why;
    image_.block_state(cs, block) |= kBlockFactoryBad;
    const uint32_t marks[] = {0, 1, profile_.pages_per_block - 1};
    const uint8_t zero[2] = {0, 0};
    for (uint32_t page : marks) {
        // The column `page_size` is the first byte after the page's data. On a 16-bit bus two
        // bytes are written so that the whole first spare word is zero.
        image_.program_and(cs, image_.page_index(block, page), profile_.page_size,
            std::span<const uint8_t>(zero, profile_.bus16 ? 2 : 1));
    }
    return {};
}

std::string NandFaults::mark_factory_bad_random(unsigned count)
{
    if (count >= profile_.blocks)
        return "nand faults: " + std::to_string(count) + " bad blocks leave no good one";
    for (unsigned cs = 0; cs < image_.chip_selects(); ++cs) {
        std::set<uint32_t> chosen;
        // Repeats are drawn again until the set is full. Leaving out block 0 gives `blocks - 1`
        // candidates, and the second condition ends the loop once they are all taken. With 1024
        // blocks, the draw below yields 1 to 1023.
        while (chosen.size() < count && chosen.size() + 1 < profile_.blocks) {
            uint32_t block = uint32_t(1 + next_random() % (profile_.blocks - 1));
            if (chosen.insert(block).second)
                mark_factory_bad(cs, block);
        }
    }
    return {};
}

std::string NandFaults::fail_program(unsigned cs, uint32_t block, uint32_t page)
{
    if (std::string why = check(cs, block, page); !why.empty())
        return why;
    // Only the key's presence matters. A `kAnyPage` entry is stored under that page number, and
    // `program_fails` looks it up separately.
    failing_programs_[{cs, block, page}] = true;
    return {};
}

std::string NandFaults::fail_erase(unsigned cs, uint32_t block)
{
    if (std::string why = check(cs, block, kAnyPage); !why.empty())
        return why;
    failing_erases_[{cs, block}] = true;
    return {};
}

std::string NandFaults::set_failure_rates(double program_rate, double erase_rate)
{
    if (!(program_rate >= 0 && program_rate <= 1 && erase_rate >= 0 && erase_rate <= 1))
        return "nand faults: failure rates must lie between 0 and 1";
    program_rate_ = program_rate;
    erase_rate_ = erase_rate;
    return {};
}

void NandFaults::set_erase_endurance(uint32_t erases) { erase_endurance_ = erases; }

void NandFaults::set_read_disturb(uint32_t reads_per_flip)
{
    reads_per_disturb_flip_ = reads_per_flip;
}

std::string NandFaults::add_bit_flips(const BitFlipFault& fault)
{
    if (fault.page == kAnyPage)
        return "nand faults: bit flips need one page";
    if (std::string why = check(fault.chip_select, fault.block, fault.page); !why.empty())
        return why;
    if (fault.first_byte >= profile_.page_register_size())
        return "nand faults: first byte " + std::to_string(fault.first_byte)
            + " is beyond the page";
    // Faults on the same page add up instead of replacing each other, and each starts its own read
    // and erase counts at zero.
    flips_[{fault.chip_select, fault.block, fault.page}].push_back(FlipState{fault});
    return {};
}

std::string NandFaults::require_retry_setting(
    unsigned cs, uint32_t block, uint32_t page, std::vector<uint8_t> registers)
{
    if (page == kAnyPage)
        return "nand faults: a retry setting needs one page";
    if (std::string why = check(cs, block, page); !why.empty())
        return why;
    // The number of register values the chip family takes; 0 marks a family without retry
    // registers, refused just below.
    const size_t expected = profile_.retry == RetryFamily::hynix ? 4
        : profile_.retry == RetryFamily::samsung                 ? 9
                                                                 : 0;
    if (expected == 0)
        return "nand faults: this chip has no read-retry registers";
    if (registers.size() != expected)
        return "nand faults: " + std::to_string(expected) + " retry register values expected";
    retry_pages_[{cs, block, page}] = std::move(registers);
    return {};
}

std::string NandFaults::power_loss_at(PowerLossOn on, uint64_t nth, int exit_code)
{
    if (nth == 0)
        return "nand faults: the power cut counts operations from 1";
    // There is one schedule, shared with `schedule_power_cut`: whichever is called last replaces
    // the other's operation, count and exit code.
    power_loss_on_ = on;
    power_loss_countdown_ = nth;
    power_loss_exit_code_ = exit_code;
    cut_at_confirm_ = true;
    return {};
}

std::string NandFaults::schedule_power_cut(const PowerCutPlan& plan)
{
    if (plan.nth == 0)
        return "nand faults: the power cut counts operations from 1";
    // Negative fractions pass, as they ask for a drawn point, and NaN is refused. At 1 the
    // operation would already be complete, leaving nothing to cut.
    if (!(plan.busy_fraction < 1))
        return "nand faults: the busy fraction of a power cut must lie below 1";
    power_loss_on_ = plan.on;
    power_loss_countdown_ = plan.nth;
    power_loss_exit_code_ = plan.exit_code;
    cut_at_confirm_ = false;
    cut_busy_fraction_ = plan.busy_fraction;
    return {};
}

std::string NandFaults::power_cut_at_time(uint64_t device_ns, int exit_code)
{
    if (device_ns == kNoCut)
        return "nand faults: no device time to cut the power at";
    // Plain assignment, so a later call can also postpone the cut, whereas `fix_power_cut_time`
    // can only bring it forward.
    cut_time_ns_ = device_ns;
    power_loss_exit_code_ = exit_code;
    return {};
}

CutStage program_cut_stage(double f)
{
    // Each bound belongs to the later stage: exactly 0.02 is early, 0.3 middle and 0.7 late.
    return f < 0.02 ? CutStage::not_started
        : f < 0.3   ? CutStage::early
        : f < 0.7   ? CutStage::middle
                    : CutStage::late;
}

CutStage erase_cut_stage(double f)
{
    return f < 0.02 ? CutStage::not_started : f < 0.5 ? CutStage::early : CutStage::late;
}

void NandFaults::clear()
{
    failing_programs_.clear();
    failing_erases_.clear();
    program_rate_ = erase_rate_ = 0;
    erase_endurance_ = reads_per_disturb_flip_ = 0;
    flips_.clear();
    retry_pages_.clear();
    power_loss_on_.reset();
    cut_time_ns_ = kNoCut;
    rule_violation_ = ProgramRuleViolation::abort;
    pairing_damage_ = false;
    wear_ = {};
    // Goes through the setter so that the age gathered under the old factor is kept. The random
    // generator is not rewound either, so draws after a clear continue the old sequence.
    set_time_warp(1);
}

bool NandFaults::factory_bad(unsigned cs, uint32_t block) const
{
    return (image_.block_state(cs, block) & kBlockFactoryBad) != 0;
}

bool NandFaults::program_fails(unsigned cs, uint32_t block, uint32_t page)
{
    if (factory_bad(cs, block))
        return true;
    // Looks for the exact page, then for the whole-block entry. Fixed failures are settled before
    // the random ones and so use up no draw.
    if (failing_programs_.count({cs, block, page})
        || failing_programs_.count({cs, block, kAnyPage}))
        return true;
    if (worn_out_fails(cs, block))
        return true;
    return program_rate_ > 0 && double(next_random() >> 11) / double(1ull << 53) < program_rate_;
}

bool NandFaults::erase_fails(unsigned cs, uint32_t block)
{
    if (factory_bad(cs, block))
        return true;
    if (failing_erases_.count({cs, block}))
        return true;
    // The limit is reached at equality: with a limit of 100, a block whose erase count is 100
    // fails.
    if (erase_endurance_ && image_.erase_count(cs, block) >= erase_endurance_)
        return true;
    if (worn_out_fails(cs, block))
        return true;
    return erase_rate_ > 0 && double(next_random() >> 11) / double(1ull << 53) < erase_rate_;
}

CutDecision NandFaults::decide_power_cut(PowerLossOn operation)
{
    if (!power_loss_on_)
        return {};
    if (*power_loss_on_ != PowerLossOn::program_or_erase && *power_loss_on_ != operation)
        return {};
    // Only operations of the scheduled kind get this far and are counted. With `nth` = 3, the
    // first two calls leave 2 and 1, and the third reaches 0 and cuts.
    if (--power_loss_countdown_ != 0)
        return {};
    // Disarmed before returning, so a schedule fires once and the next call cannot count down past
    // zero.
    power_loss_on_.reset();
    CutDecision d;
    d.cut = true;
    d.at_confirm = cut_at_confirm_;
    d.busy_fraction = cut_busy_fraction_ >= 0 ? cut_busy_fraction_
                                              : double(next_random() >> 11) / double(1ull << 53);
    return d;
}

void NandFaults::cut_power() const
{
    std::fprintf(stderr, "nand: power cut (exit %d)\n", power_loss_exit_code_);
    // `_exit` runs no destructors or exit handlers and flushes no stdio buffers, so the message is
    // flushed by hand. Nothing is saved here: callers must have finished with the image.
    std::fflush(stderr);
    ::_exit(power_loss_exit_code_);
}

void NandFaults::add_flips(const PageKey& key, uint32_t first_byte, uint32_t byte_count,
    uint32_t count, uint64_t salt, std::vector<uint8_t>& flips) const
{
    const uint32_t size = uint32_t(flips.size());
    if (first_byte >= size)
        return;
    // A zero length means up to the end, and a range running over it is trimmed: in 2112 bytes,
    // 100 bytes from 2048 become 64.
    if (byte_count == 0 || first_byte + byte_count > size)
        byte_count = size - first_byte;
    const uint64_t bits = uint64_t(byte_count) * 8;
    // The loop below needs `count` distinct positions, so asking for more than there are bits
    // would never end.
    count = uint32_t(std::min<uint64_t>(count, bits));
    uint64_t base
        = seeded_mix(seed_ ^ seeded_mix(std::get<0>(key) * 0x1000003ull + std::get<1>(key))
            ^ seeded_mix(std::get<2>(key) + (salt << 32)));
    // Positions are the first `count` distinct values of a hash sequence, so a growing fault
    // keeps its earlier flips and adds new ones.
    std::set<uint64_t> used;
    for (uint64_t i = 0; used.size() < count; ++i) {
        uint64_t bit = seeded_mix(base + i) % bits;
        if (!used.insert(bit).second)
            continue;
        // Flips are toggled in the mask, so two sources that hit the same bit cancel out.
        flips[first_byte + bit / 8] ^= uint8_t(1u << (bit % 8));
    }
}

void NandFaults::add_read_errors(unsigned cs, uint32_t block, uint32_t page,
    std::vector<uint8_t>& flips, const std::vector<uint8_t>& retry_registers)
{
    PageKey key{cs, block, page};
    if (auto it = flips_.find(key); it != flips_.end()) {
        // Numbers the page's faults from 1, so that two faults over the same range get different
        // positions.
        uint64_t salt = 0;
        for (FlipState& state : it->second) {
            const BitFlipFault& f = state.fault;
            // Uses the loads before this one: with 2 flips and 1 more per read, the first load
            // gets 2 and the third 4. The sum is capped before it is narrowed to 32 bits.
            uint64_t count
                = f.flips + state.reads * f.more_per_read + state.erases * f.more_per_erase;
            add_flips(key, f.first_byte, f.byte_count,
                uint32_t(std::min<uint64_t>(count, 1u << 20)), ++salt, flips);
            ++state.reads;
        }
    }
    // Page loads from the block since its erase, kept in the image.
    uint32_t& loads = image_.block_wear(cs, block).reads_since_erase;
    const uint64_t reads = loads;
    // Stops at the maximum, since wrapping to 0 would make the read disturb vanish.
    if (loads != ~0u)
        ++loads;
    if (reads_per_disturb_flip_) {
        // With 1000 reads per flip, 2500 earlier loads give 2 flips. The fixed salt keeps them in
        // place as the number grows.
        if (uint32_t disturbed = uint32_t(reads / reads_per_disturb_flip_))
            add_flips(key, 0, 0, disturbed, 2000, flips);
    }
    if (wear_.enabled)
        add_wear_errors(cs, block, page, flips, reads);
    if (auto it = retry_pages_.find(key);
        it != retry_pages_.end() && it->second != retry_registers) {
        // Every 1 KiB of the page gets more flips than any level corrects.
        for (uint32_t at = 0; at < flips.size(); at += 1024)
            add_flips(key, at, 1024, kRetryMissFlipsPerKiB, 1000 + at, flips);
    }
}

void NandFaults::add_wear_errors(
    unsigned cs, uint32_t block, uint32_t page, std::vector<uint8_t>& flips, uint64_t reads)
{
    const double w = wear_ratio(cs, block);
    const uint32_t programmed = image_.block_wear(cs, block).programmed_at_s;
    const uint64_t age = flash_age_s();
    // The comparison keeps the unsigned subtraction from wrapping when the program time lies ahead
    // of the age; such blocks, and those never programmed, get no retention errors.
    const double years = programmed == kNeverProgrammed || age + 1 < programmed
        ? 0.0
        : double(age + 1 - programmed) / (365.25 * 86400);
    // With the default rates, a ratio of 1, one year and 100000 reads give 0.05 + 6 + 8 + 3 =
    // 17.05 flips per KiB.
    const double per_kib = wear_.fresh_per_kib + wear_.at_endurance_per_kib * w * w
        + wear_.per_year_per_kib * years * (1 + 3 * w)
        + wear_.per_100k_reads_per_kib * double(reads) / 1e5;
    const PageKey key{cs, block, page};
    const uint32_t erases = image_.erase_count(cs, block);
    const uint32_t size = uint32_t(flips.size());
    for (uint32_t at = 0; at < size; at += 1024) {
        const uint32_t bytes = std::min<uint32_t>(1024, size - at);
        // The chunk's own weakness for this program/erase cycle, 0.5 to 1.5 times the mean.
        const uint64_t salt = 5000 + (uint64_t(erases) << 16) + at / 1024;
        // The hash takes in the erase count through the salt, so the factor holds for every load
        // within one cycle and changes after an erase.
        const double weakness = 0.5
            + double(seeded_mix(seed_ ^ seeded_mix(salt ^ (uint64_t(block) << 40))
                         ^ (uint64_t(page) << 20) ^ cs)
                  >> 11)
                / double(1ull << 53);
        // Scaled to the chunk's size and rounded down: at 17.05 per KiB and a weakness of 1, a
        // full chunk gets 17 flips and a 64-byte tail gets 1.
        const uint32_t count = uint32_t(per_kib * weakness * bytes / 1024);
        if (count)
            add_flips(key, at, bytes, std::min<uint32_t>(count, bytes * 8), salt, flips);
    }
}

void NandFaults::note_erase(unsigned cs, uint32_t block)
{
    // Goes through every page with flips, as the block is only part of the key. Erasing does not
    // remove a fault or reset its read count.
    for (auto& [key, states] : flips_) {
        if (std::get<0>(key) != cs || std::get<1>(key) != block)
            continue;
        for (FlipState& state : states)
            ++state.erases;
    }
}

} // namespace cx::hw
