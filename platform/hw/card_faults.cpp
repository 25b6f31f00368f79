// Matching injected card faults against exchanges (see card_faults.h).
#include "card_faults.h"

namespace cx::hw {
namespace {

// Only these kinds compare the rule's block. For the others, busy included, a rule matches
// whatever block the caller passes.
bool is_data_fault(CardFaultKind k)
{
    return k == CardFaultKind::data_crc || k == CardFaultKind::data_start_bit
        || k == CardFaultKind::data_end_bit || k == CardFaultKind::data_timeout;
}

} // namespace

void CardFaults::add(const CardFaultRule& rule)
{
    std::lock_guard guard(lock_);
    if (rule.times != 0)
        rules_.push_back(rule);
}

void CardFaults::clear()
{
    std::lock_guard guard(lock_);
    rules_.clear();
}

bool CardFaults::hit(CardFaultKind kind, uint8_t command, unsigned block, uint64_t* busy_ns)
{
    std::lock_guard guard(lock_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        CardFaultRule& r = *it;
        if (r.kind != kind || (r.command >= 0 && r.command != command))
            continue;
        if (is_data_fault(kind) && r.block != block)
            continue;
        // A skipped match still goes on to later rules, so one exchange can lower the skip count
        // of several. With skip 2 and times 1, the third match hits.
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        // The draw comes after the skips, and a miss leaves times untouched. A rate of 250000 hits
        // about one match in four.
        if (r.per_million != 0) {
            rng_ ^= rng_ << 13;
            rng_ ^= rng_ >> 7;
            rng_ ^= rng_ << 17;
            if (rng_ % 1000000 >= r.per_million)
                continue;
        }
        if (busy_ns != nullptr)
            *busy_ns = r.busy_ns;
        // Erasing invalidates both r and the iterator, so busy_ns is copied out beforehand and the
        // loop is left at once.
        if (r.times != kFaultAlways && --r.times == 0)
            rules_.erase(it);
        ++hits_;
        return true;
    }
    return false;
}

uint64_t CardFaults::hits() const
{
    std::lock_guard guard(lock_);
    return hits_;
}

size_t CardFaults::rules() const
{
    std::lock_guard guard(lock_);
    return rules_.size();
}

} // namespace cx::hw
