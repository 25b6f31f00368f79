// The lower-page lists per maker and the word lines built from them (see page_pairing.h).
#include "page_pairing.h"

#include <algorithm>

namespace cx::hw {
namespace {

// Works out which pages of a block share cells. The constructor asks lower_page_of for the maker's
// lower pages, opens one word line for each, then deals the remaining pages onto those lines in
// ascending order. Lookups afterwards only read these tables.
constexpr uint8_t kMakerSamsung = 0xEC, kMakerHynix = 0xAD;

// The k-th lower page by the maker's layout (see page_pairing.h).
uint32_t lower_page_of(const ChipProfile& p, uint32_t k)
{
    if (p.cell_type == 1) {
        // A 4096-byte page has 8 sectors and passes the Samsung limit; an 8192-byte page has 16
        // and does not.
        const bool paired_by_two
            = p.id[0] == kMakerHynix || (p.id[0] == kMakerSamsung && p.page_size / 512 <= 15);
        if (paired_by_two)
            return k < 4 ? k : (k % 2 == 0 ? 2 * k - 2 : 2 * k - 3);
        return k < 2 ? k : 2 * k - 1;
    }
    return k < 2 ? k : 3 * k - 3;
}

} // namespace

PagePairing::PagePairing(const ChipProfile& profile) : pages_(profile.pages_per_block)
{
    const uint32_t n = profile.pages_per_block;
    if (profile.cell_type == 0 || profile.small_page()) {
        for (uint32_t page = 0; page < n; ++page) {
            lower_.push_back(page);
            pages_[page].word_line = page;
            word_lines_.push_back({page});
        }
        return;
    }
    const uint32_t levels = profile.cell_type == 1 ? 2 : 3;
    std::vector<bool> is_lower(n, false);
    for (uint32_t k = 0; k < n / levels; ++k) {
        const uint32_t page = lower_page_of(profile, k);
        if (page < n) {
            lower_.push_back(page);
            is_lower[page] = true;
        }
    }
    for (uint32_t k = 0; k < lower_.size(); ++k) {
        pages_[lower_[k]] = {PageLevel::lower, k};
        word_lines_.push_back({lower_[k]});
    }
    uint32_t other = 0;
    for (uint32_t page = 0; page < n; ++page) {
        if (is_lower[page])
            continue;
        const uint32_t line = std::min<uint32_t>(other / (levels - 1), uint32_t(lower_.size()) - 1);
        const bool upper = levels == 2 || other % 2 == 1;
        pages_[page] = {upper ? PageLevel::upper : PageLevel::middle, line};
        word_lines_[line].push_back(page);
        ++other;
    }
}

std::vector<uint32_t> PagePairing::shared_below(uint32_t page) const
{
    std::vector<uint32_t> below;
    for (uint32_t other : word_lines_[pages_[page].word_line]) {
        if (other == page)
            break;
        below.push_back(other);
    }
    return below;
}

} // namespace cx::hw
