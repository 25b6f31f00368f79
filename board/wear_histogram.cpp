// The wear distribution (see wear_histogram.h).
#include "wear_histogram.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "flash_image.h"

namespace cxboard {

std::vector<WearBin> wear_histogram(cx::hw::NandSystem& system, unsigned bins)
{
    std::vector<uint32_t> counts;
    {
        std::lock_guard guard(system.lock());
        cx::hw::FlashImage& image = system.image();
        for (unsigned cs = 0; cs < image.chip_selects(); ++cs)
            for (uint32_t b = 0; b < image.profile().blocks; ++b) {
                const uint32_t state = image.block_state(cs, b);
                if (!(state & cx::hw::kBlockFactoryBad))
                    counts.push_back(state & cx::hw::kBlockEraseCountMask);
            }
    }
    if (counts.empty() || bins == 0)
        return {};
    const uint32_t top = *std::max_element(counts.begin(), counts.end());
    const uint32_t width = top / bins + 1; // bins of equal width covering 0..top
    std::vector<WearBin> out;
    for (uint32_t low = 0; low <= top; low += width)
        out.push_back({low, low + width - 1, 0});
    for (uint32_t c : counts)
        ++out[c / width].blocks;
    return out;
}

std::string describe_wear_histogram(const std::vector<WearBin>& bins)
{
    uint32_t most = 0, total = 0;
    for (const WearBin& b : bins) {
        most = std::max(most, b.blocks);
        total += b.blocks;
    }
    std::string text = "wear (erase counts over " + std::to_string(total) + " good blocks):\n";
    for (const WearBin& b : bins) {
        char range[32], line[96];
        if (b.low == b.high)
            std::snprintf(range, sizeof range, "%u", b.low);
        else
            std::snprintf(range, sizeof range, "%u-%u", b.low, b.high);
        const unsigned bar = most == 0 ? 0 : unsigned((uint64_t(b.blocks) * 40 + most - 1) / most);
        std::snprintf(line, sizeof line, "  %-13s %7u ", range, b.blocks);
        text += line + std::string(bar, '#') + "\n";
    }
    return text;
}

} // namespace cxboard
