// Sector stamps: the data torture and the tests write, made so that a read names the write that
// put it there.
//
// Every stamped sector holds a tag, the sector's own number, the number of the operation (or
// generation) that wrote it and the seed of the writer (the torture run, the test), filler derived
// from those, and a check word over all of it. Reading a sector back gives either a valid stamp
// (the write is named by its operation number), or something else, named only by a hash of its
// bytes: the content the sector had before the run, or data no write put there. A stamp that is
// torn, shifted to another sector or bit-damaged fails the tag, the sector number or the check.
//
// This is the one sector content of the tree: the torture's writes, the test boards' patterns
// (NAND pages, FTL sectors, the front end's and the eMMC's sectors) are all stamps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cxboard::torture {

inline constexpr uint32_t kSectorBytes = 512;

// Fills `out` (512 bytes) with the stamp of operation `op` for sector `lba` of run `seed`.
void make_stamp(uint64_t seed, uint64_t op, uint32_t lba, std::span<uint8_t> out);

// What a sector read back holds.
struct SectorId {
    uint64_t op = 0;   // the operation whose stamp of this sector it holds; 0: no such stamp
    uint64_t hash = 0; // hash of the 512 bytes (to recognise content from before the run)
};

// `count` sectors from `lba`, each stamped by operation `op` of writer `seed`.
std::vector<uint8_t> make_stamps(uint64_t seed, uint64_t op, uint32_t lba, uint32_t count);

// What a stamp says, read without knowing who wrote it.
struct Stamp {
    uint32_t lba = 0;
    uint64_t op = 0;
    uint64_t seed = 0;
};
// The stamp the 512 bytes hold (any operation number, 0 too), or nothing when they are no
// whole, intact stamp.
std::optional<Stamp> read_stamp(std::span<const uint8_t> sector);

// The hash that names a sector the board could not read (its read failed): no bytes at all.
inline constexpr uint64_t kUnreadableHash = 0x554E524541444142ull;

// Names the 512 bytes read from sector `lba` in run `seed`.
SectorId identify(uint64_t seed, uint32_t lba, std::span<const uint8_t> sector);
// Names a sector whose read failed.
inline SectorId unreadable_sector() { return SectorId{0, kUnreadableHash}; }
inline bool is_unreadable(const SectorId& id) { return id.op == 0 && id.hash == kUnreadableHash; }

// A 64-bit hash of bytes, for content that is no stamp.
uint64_t content_hash(std::span<const uint8_t> bytes);

} // namespace cxboard::torture
