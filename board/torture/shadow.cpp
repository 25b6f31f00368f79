// The shadow's bookkeeping (shadow.h). Sectors touched since the last completed sync are kept
// in a dirty list, so that a sync costs the sectors written since the last one, not the device.
#include "torture/shadow.h"

#include <algorithm>

namespace cxboard::torture {

void Shadow::start(uint32_t capacity, uint32_t system_area)
{
    durable_.assign(capacity, Content{});
    current_.assign(capacity, Content{});
    initial_hash_.assign(capacity, 0);
    later_.clear();
    dirty_.clear();
    is_dirty_.assign(capacity, false);
    system_area_ = std::min(system_area, capacity);
    image_pending_.assign(system_area_, false);
    image_sent_.assign(system_area_, false);
    unsettled_.assign(system_area_, false);
    protected_.assign(system_area_, false);
    uncertain_.assign(capacity, false);
    write_back_failing_ = false;
}

void Shadow::record_initial(uint32_t lba, const SectorId& id)
{
    initial_hash_[lba] = id.hash;
    durable_[lba] = current_[lba] = content_of(id);
}

void Shadow::mark_dirty(uint32_t lba)
{
    if (!is_dirty_[lba]) {
        is_dirty_[lba] = true;
        dirty_.push_back(lba);
    }
}

void Shadow::write_sent(uint64_t op, uint32_t lba, uint32_t count, bool image)
{
    for (uint32_t s = lba; s < lba + count; ++s) {
        if (image)
            image_sent_[s] = true;
        later_[s].push_back(Content{op, 0});
        mark_dirty(s);
    }
}

void Shadow::write_acked(uint64_t op, uint32_t lba, uint32_t count, bool image)
{
    for (uint32_t s = lba; s < lba + count; ++s) {
        current_[s] = Content{op, 0};
        uncertain_[s] = false;
        if (s < system_area_) {
            image_pending_[s] = image;
            if (image)
                unsettled_[s] = false;
        }
    }
}

void Shadow::power_cut()
{
    write_back_failing_ = false; // the next boot's reading settles every sector
    // A download the cut broke off is no image until it is done again: a later sync must not
    // protect its sectors (the run would then never write them again and never check them).
    for (uint32_t s : dirty_)
        if (s < system_area_ && image_sent_[s]) {
            unsettled_[s] = true;
            image_pending_[s] = false;
        }
}

void Shadow::sync_failed()
{
    write_back_failing_ = false; // the sync waited for the write-back to finish
    for (uint32_t s : dirty_)
        uncertain_[s] = true;
}

void Shadow::write_back_failed()
{
    for (uint32_t s : dirty_)
        uncertain_[s] = true;
    write_back_failing_ = true;
}

void Shadow::write_failed(uint32_t lba, uint32_t count)
{
    for (uint32_t s = lba; s < lba + count; ++s)
        uncertain_[s] = true;
}

void Shadow::sync_completed()
{
    write_back_failing_ = false;
    std::vector<uint32_t> still;
    for (uint32_t s : dirty_) {
        if (uncertain_[s]) {
            still.push_back(s); // not known what the sync made durable
            continue;
        }
        durable_[s] = current_[s];
        later_.erase(s);
        is_dirty_[s] = false;
        if (s < system_area_) {
            if (image_pending_[s])
                protected_[s] = true;
            image_sent_[s] = false;
        }
    }
    dirty_ = std::move(still);
}

std::string Shadow::describe(uint32_t lba, const Content& c) const
{
    if (c.op != 0)
        return "the data of operation " + std::to_string(c.op);
    if (c.hash == kUnreadableHash)
        return "no data it can read (the read fails)";
    if (c.hash == initial_hash_[lba])
        return "its content from before the run";
    return "data no write put there";
}

Verdict Shadow::classify(uint32_t lba, const Content& found, const char* expected, std::string& why)
{
    const bool own_older
        = found.op != 0 || (found.hash == initial_hash_[lba] && found.hash != kUnreadableHash);
    why = "sector " + std::to_string(lba) + " holds " + describe(lba, found) + ", expected "
        + expected;
    return own_older ? Verdict::lost : Verdict::corrupt;
}

void Shadow::resync(uint32_t lba, const Content& found)
{
    // A violation is counted once: the shadow takes the sector as it is now.
    durable_[lba] = current_[lba] = found;
    later_.erase(lba);
    uncertain_[lba] = false;
}

bool Shadow::unsettled(uint32_t lba) const { return lba < unsettled_.size() && unsettled_[lba]; }

bool Shadow::durable_or_later(uint32_t lba, const Content& found) const
{
    static const std::vector<Content> none;
    auto it = later_.find(lba);
    return torture::durable_or_later(
        found, std::optional<Content>(durable_[lba]), it != later_.end() ? it->second : none);
}

Verdict Shadow::check_after_boot(uint32_t lba, const SectorId& id, std::string& why)
{
    const Content found = content_of(id);
    uncertain_[lba] = false;
    if (unsettled(lba)) {
        current_[lba] = found;
        mark_dirty(lba);
        return Verdict::ok;
    }
    if (durable_or_later(lba, found)) {
        current_[lba] = found;
        if (!(found == durable_[lba]))
            mark_dirty(lba);
        return Verdict::ok;
    }
    std::string expected = describe(lba, durable_[lba]) + " or a later write";
    Verdict v = classify(lba, found, expected.c_str(), why);
    resync(lba, found);
    return v;
}

Verdict Shadow::check_read(uint32_t lba, const SectorId& id, std::string& why)
{
    const Content found = content_of(id);
    if (uncertain_[lba] && durable_or_later(lba, found)) {
        if (!write_back_failing_) {
            current_[lba] = found; // the read tells which
            uncertain_[lba] = false;
        }
        return Verdict::ok;
    }
    if (found == current_[lba] || unsettled(lba))
        return Verdict::ok;
    std::string expected = describe(lba, current_[lba]);
    Verdict v = classify(lba, found, expected.c_str(), why);
    resync(lba, found);
    return v;
}

} // namespace cxboard::torture
