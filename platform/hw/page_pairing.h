// How the pages of a multi-level-cell block share their cells.
//
// On MLC (cell type 1) every word line of cells holds two pages: a lower page, programmed first
// and fast, and an upper page, programmed later and slowly, whose programming moves the cells the
// lower page had set; a failed or cut upper program can therefore damage its lower page. TLC
// (cell type 2 and up) holds three: lower, middle and upper. SLC and 512-byte pages have lower
// pages only.
//
// Which pages are lower follows each maker's layout (the same list a driver keeps per maker):
//   MLC, Hynix, or Samsung with pages of at most 15 sectors: 0, 1, 2, 3, then 2k - 2 for even k
//     and 2k - 3 for odd k (0, 1, 2, 3, 6, 7, 10, 11, ...);
//   MLC, any other: 0, 1, then 2k - 1 (0, 1, 3, 5, 7, ...);
//   TLC: 0, 1, then 3k - 3 (0, 1, 3, 6, 9, ...).
// The lower pages are the first pages_per_block / levels of that list. The other pages, in
// ascending order, share the word lines of the lower pages in their order: on MLC the i-th upper
// page pairs with the i-th lower page; on TLC the (2i)-th and (2i+1)-th other pages are the
// middle and upper page of the i-th lower page.
#pragma once

#include <cstdint>
#include <vector>

#include "chip_profile.h"

namespace cx::hw {

enum class PageLevel : uint8_t { lower, middle, upper };

class PagePairing {
public:
    explicit PagePairing(const ChipProfile& profile);

    PageLevel level(uint32_t page) const { return pages_[page].level; }
    // The pages programmed before this one on its word line (lower, and middle under an upper
    // page of TLC); none for a lower page.
    std::vector<uint32_t> shared_below(uint32_t page) const;
    // The k-th lower page of a block.
    uint32_t lower_page(uint32_t k) const { return lower_[k]; }
    uint32_t lower_pages() const { return uint32_t(lower_.size()); }

private:
    struct Entry {
        PageLevel level = PageLevel::lower;
        uint32_t word_line = 0; // index of its lower page in lower_
    };
    std::vector<Entry> pages_;
    std::vector<uint32_t> lower_;
    std::vector<std::vector<uint32_t>> word_lines_; // pages of each word line, lower first
};

} // namespace cx::hw
