// Remembering register files and the CRU's clock computation (see register_file.h).
#include "register_file.h"

#include <cstdio>
#include <cstdlib>

namespace cx::hw {

// Keeps registers sparsely in a map keyed by word-aligned offset: one that was never set reads as
// 0, and a write creates it. Bus accesses are checked against the window first, then shift and
// mask the bytes they cover under the lock; the direct accessors work on whole words and do not
// count as writes. The clock unit adds power-on values and computes its clock from the stored
// words, so later writes change the result.
RegisterFile::RegisterFile(std::string name, uint32_t length, std::map<uint32_t, uint32_t> power_on)
    : name_(std::move(name)), length_(length), registers_(std::move(power_on))
{ }

void RegisterFile::check(uint32_t offset, unsigned width) const
{
    if (offset + width > length_ || (width != 1 && width != 2 && width != 4)) {
        std::fprintf(stderr, "%s: access of %u bytes at offset 0x%X outside the window\n",
            name_.c_str(), width, offset);
        std::abort();
    }
}

uint32_t RegisterFile::io_read(uint32_t offset, unsigned width)
{
    check(offset, width);
    std::lock_guard guard(lock_);
    uint32_t aligned = offset & ~3u, shift = (offset & 3) * 8;
    auto it = registers_.find(aligned);
    uint32_t v = it == registers_.end() ? 0 : it->second;
    v >>= shift;
    // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined.
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

void RegisterFile::io_write(uint32_t offset, uint32_t value, unsigned width)
{
    check(offset, width);
    std::lock_guard guard(lock_);
    uint32_t aligned = offset & ~3u, shift = (offset & 3) * 8;
    // A one-byte write at offset 5 goes to register 4 with shift 8 and mask 0xFF00, leaving the
    // other three bytes alone.
    uint32_t mask = width == 4 ? ~0u : ((1u << (8 * width)) - 1) << shift;
    uint32_t& reg = registers_[aligned];
    reg = (reg & ~mask) | ((value << shift) & mask);
    ++writes_;
}

uint32_t RegisterFile::value(uint32_t offset) const
{
    std::lock_guard guard(lock_);
    auto it = registers_.find(offset & ~3u);
    return it == registers_.end() ? 0 : it->second;
}

void RegisterFile::set_value(uint32_t offset, uint32_t value)
{
    std::lock_guard guard(lock_);
    registers_[offset & ~3u] = value;
}

namespace {

constexpr uint32_t pll(uint32_t nf, uint32_t nr, uint32_t no_log2)
{
    // For example, pll(50, 1, 1) gives 49 << 3 | 1 << 1 = 0x18A.
    return ((nf - 1) << 3) | ((nr - 1) << 10) | (no_log2 << 1);
}

} // namespace

ClockResetUnit::ClockResetUnit()
    : RegisterFile("CRU", 0x1000,
        {
            {0x00, pll(50, 1, 1)},  // 24 * 50 / 2 = 600 MHz
            {0x04, pll(25, 1, 1)},  // 24 * 25 / 2 = 300 MHz
            {0x08, pll(32, 1, 1)},  // 24 * 32 / 2 = 384 MHz
            {0x0C, pll(100, 3, 1)}, // 24 * 100 / 6 = 400 MHz
            {0x14, (2u << 12) | (1u << 14)},
        })
{ }

uint32_t ClockResetUnit::ahb_clock_mhz() const
{
    const uint32_t select = value(0x14);
    static constexpr uint32_t kSource[4] = {0x0C, 0x00, 0x04, 0x08};
    static constexpr uint32_t kFactor[4] = {1, 2, 1, 1};
    const unsigned source = (select >> 12) & 3;
    const uint32_t r = value(kSource[source]);
    const uint32_t nf = ((r >> 3) & 0x7F) + 1, nr = ((r >> 10) & 0x1F) + 1,
                   no = 1u << ((r >> 1) & 3);
    // Multiplying before dividing keeps the fraction from being lost early: the DDR PLL gives 24 *
    // 100 / (3 * 2) = 400.
    const uint32_t pll_mhz = 24 * kFactor[source] * nf / (nr * no);
    return pll_mhz / ((((select >> 14) & 0x1F) + 1) * (1u << ((select >> 21) & 3)));
}

} // namespace cx::hw
