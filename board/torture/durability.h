// The durability contract of one unit (a sector, a page): what a power cut may leave in it.
//
// A unit has what it held when it was last made durable (a sync, a flush or an acknowledgement
// that covers it; before any, its content from before the run, which the holder may not know)
// and the writes sent to it since, acknowledged or still in flight. After a cut the unit holds
// the durable content or one of those later writes, old or new, and nothing else: never data
// older than the durable content, never data no write put there. Making a unit durable forgets
// the later writes.
//
// Every durability check of the tree states its expectations on this rule: the torture's shadow
// per sector of a device (shadow.h, which keeps the same two parts in its own dense layout), the
// power-cut harness per unit its scripts name, the FTL scripts per sector they write, the front
// end's cut after a sync per sector of its span. Values are what the holder names a content by:
// a sector stamp's operation, a script's generation, a pattern's version.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

namespace cxboard::torture {

// The old-or-new rule: whether `found` is the durable content or one of the later writes.
template <class Value, class Later>
bool durable_or_later(const Value& found, const std::optional<Value>& durable, const Later& later)
{
    return (durable && found == *durable)
        || std::find(std::begin(later), std::end(later), found) != std::end(later);
}

template <class Value>
class UnitDurability {
public:
    UnitDurability() = default;
    // A unit whose content from before is known and durable.
    explicit UnitDurability(const Value& initial) : durable_(initial) { }

    // A write of `v` was sent: it may land from now on.
    void sent(const Value& v) { later_.push_back(v); }
    // The unit holds `v` durably now: the writes sent before are settled.
    void made_durable(const Value& v)
    {
        durable_ = v;
        later_.clear();
    }
    // The newest write sent was acknowledged: it is durable now (nothing when none was sent).
    void newest_made_durable()
    {
        if (!later_.empty())
            made_durable(later_.back());
    }

    // The durable content; none while the unit holds its unknown content from before.
    const std::optional<Value>& durable() const { return durable_; }
    // The writes sent since it was made durable, oldest first.
    const std::vector<Value>& later() const { return later_; }
    // Whether a unit found holding `v` after a cut keeps the contract. Content from before that
    // the holder does not know (no durable content) is the caller's to accept.
    bool may_hold(const Value& v) const { return durable_or_later(v, durable_, later_); }
    // Everything the unit may hold after a cut: the durable content first, then the later writes.
    std::vector<Value> may_hold_any() const
    {
        std::vector<Value> all;
        if (durable_)
            all.push_back(*durable_);
        all.insert(all.end(), later_.begin(), later_.end());
        return all;
    }

private:
    std::optional<Value> durable_;
    std::vector<Value> later_;
};

} // namespace cxboard::torture
