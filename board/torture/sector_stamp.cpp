// Stamp layout (512 bytes, little-endian words as the host stores them): tag "CXTS", sector
// number, operation number, seed, 60 filler words from a mix of those, and a check word over the
// first 504 bytes.
#include "torture/sector_stamp.h"

#include <cstring>

#include "seeded_mix.h"

namespace cxboard::torture {

namespace {

constexpr uint32_t kTag = 0x53545843; // "CXTS"
constexpr size_t kCheckOffset = 504;

} // namespace

uint64_t content_hash(std::span<const uint8_t> bytes)
{
    uint64_t h = 0x6A09E667F3BCC908ull ^ bytes.size();
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        h = cx::hw::seeded_mix(h ^ w);
    }
    for (; i < bytes.size(); ++i)
        h = cx::hw::seeded_mix(h ^ bytes[i]);
    return h;
}

void make_stamp(uint64_t seed, uint64_t op, uint32_t lba, std::span<uint8_t> out)
{
    uint8_t* p = out.data();
    std::memcpy(p, &kTag, 4);
    std::memcpy(p + 4, &lba, 4);
    std::memcpy(p + 8, &op, 8);
    std::memcpy(p + 16, &seed, 8);
    uint64_t state = cx::hw::seeded_mix(seed ^ cx::hw::seeded_mix(op ^ cx::hw::seeded_mix(lba)));
    for (size_t off = 24; off < kCheckOffset; off += 8) {
        state = cx::hw::seeded_mix(state);
        std::memcpy(p + off, &state, 8);
    }
    uint64_t check = content_hash(out.first(kCheckOffset));
    std::memcpy(p + kCheckOffset, &check, 8);
}

std::vector<uint8_t> make_stamps(uint64_t seed, uint64_t op, uint32_t lba, uint32_t count)
{
    std::vector<uint8_t> out(size_t(count) * kSectorBytes);
    for (uint32_t i = 0; i < count; ++i)
        make_stamp(
            seed, op, lba + i, std::span(out).subspan(size_t(i) * kSectorBytes, kSectorBytes));
    return out;
}

std::optional<Stamp> read_stamp(std::span<const uint8_t> sector)
{
    if (sector.size() < kSectorBytes)
        return std::nullopt;
    uint32_t tag;
    Stamp s;
    uint64_t check;
    std::memcpy(&tag, sector.data(), 4);
    std::memcpy(&s.lba, sector.data() + 4, 4);
    std::memcpy(&s.op, sector.data() + 8, 8);
    std::memcpy(&s.seed, sector.data() + 16, 8);
    std::memcpy(&check, sector.data() + kCheckOffset, 8);
    if (tag != kTag || check != content_hash(sector.first(kCheckOffset)))
        return std::nullopt;
    // The filler must match too: a check word alone could pass over a stamp pasted together.
    uint8_t expected[kSectorBytes];
    make_stamp(s.seed, s.op, s.lba, expected);
    if (std::memcmp(expected, sector.data(), kSectorBytes) != 0)
        return std::nullopt;
    return s;
}

SectorId identify(uint64_t seed, uint32_t lba, std::span<const uint8_t> sector)
{
    SectorId id;
    id.hash = content_hash(sector);
    std::optional<Stamp> s = read_stamp(sector);
    if (s && s->lba == lba && s->seed == seed && s->op != 0)
        id.op = s->op;
    return id;
}

} // namespace cxboard::torture
