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
        later_[s].push_back(op);
        mark_dirty(s);
    }
}

void Shadow::write_acked(uint64_t op, uint32_t lba, uint32_t count, bool image)
{
    for (uint32_t s = lba; s < lba + count; ++s) {
        current_[s] = Content{op, 0};
        refused_.erase(s);
        if (s < system_area_) {
            image_pending_[s] = image;
            if (image)
                unsettled_[s] = false;
        }
    }
}

void Shadow::write_refused(uint64_t op, uint32_t lba, uint32_t count)
{
    for (uint32_t s = lba; s < lba + count; ++s)
        refused_[s].push_back(op);
}

void Shadow::power_cut()
{
    // A download the cut broke off is no image until it is done again: a later sync must not
    // protect its sectors (the run would then never write them again and never check them).
    for (uint32_t s : dirty_)
        if (s < system_area_ && image_sent_[s]) {
            unsettled_[s] = true;
            image_pending_[s] = false;
        }
}

void Shadow::sync_completed()
{
    for (uint32_t s : dirty_) {
        durable_[s] = current_[s];
        // A failed write not yet settled by a read may still be what the sector holds.
        if (auto r = refused_.find(s); r != refused_.end())
            later_[s] = r->second;
        else
            later_.erase(s);
        is_dirty_[s] = false;
        if (s < system_area_) {
            if (image_pending_[s])
                protected_[s] = true;
            image_sent_[s] = false;
        }
    }
    dirty_.clear();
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
}

bool Shadow::unsettled(uint32_t lba) const { return lba < unsettled_.size() && unsettled_[lba]; }

Verdict Shadow::check_after_boot(uint32_t lba, const SectorId& id, std::string& why)
{
    const Content found = content_of(id);
    if (unsettled(lba)) {
        current_[lba] = found;
        mark_dirty(lba);
        return Verdict::ok;
    }
    refused_.erase(lba); // what the boot finds settles it
    bool allowed = found == durable_[lba];
    if (!allowed) {
        if (auto it = later_.find(lba); it != later_.end())
            allowed = found.op != 0
                && std::find(it->second.begin(), it->second.end(), found.op) != it->second.end();
    }
    if (allowed) {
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
    if (found == current_[lba] || unsettled(lba))
        return Verdict::ok;
    if (auto r = refused_.find(lba); r != refused_.end() && found.op != 0
        && std::find(r->second.begin(), r->second.end(), found.op) != r->second.end()) {
        current_[lba] = found; // the failed write reached the sector after all
        refused_.erase(r);
        return Verdict::ok;
    }
    std::string expected = describe(lba, current_[lba]);
    Verdict v = classify(lba, found, expected.c_str(), why);
    resync(lba, found);
    return v;
}

} // namespace cxboard::torture
