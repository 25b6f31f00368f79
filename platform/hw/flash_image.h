// The flash array of every chip, kept in one file mapped shared.
//
// The file outlives the process, so that a boot of the board (one process) finds what the last
// one left, and a power cut (the process ending abruptly) leaves exactly what had been programmed.
// Layout: a 4 KiB header (magic, format version, profile name and geometry, chip count, section
// offsets, the flash's age and boot count), then for each chip select its page array (page
// register images of page + spare bytes, in physical page order), then one state byte per page
// (programs since erase, the marks a power cut leaves), then one 32-bit word per block (erase
// count, factory-bad flag, a weak erase), then one wear record per block (page loads since its
// erase, the flash age at its first program since then). The physical state a real chip carries
// across power-off lives here, so it survives boots and cuts.
//
// Array bytes are stored inverted (file byte = ~flash byte), so a new file of zeros is a fully
// erased flash and stays sparse on disk; an erase punches the block's range back to a hole. A
// file whose header does not match (another kind of file, another version, a size that does not
// fit the recorded geometry, an unknown profile) is refused with a message, and so is one whose
// page-state section holds a state no chip operation can leave (a damaged file), since the chip
// model would otherwise stop on it at a later program.
//
// Resident memory: a large image's page arrays are mapped whole, and every page the board
// touches would stay resident (a fill of an 8 GiB chip would keep gigabytes). Once the process
// holds more than a window of file pages, the arrays' mapping is dropped (MADV_DONTNEED): the
// bytes stay in the file's page cache and on disk, and the next access maps them again. Images
// whose arrays fit in a few windows keep everything mapped.
//
// An image opened for inspection only (`FlashOpenMode::private_copy`) is opened read-only and
// mapped privately: programs, erases, the boot count and every other change land in this
// process's memory only, so the file keeps every byte while the board above runs as usual. Such
// a mapping is never dropped and never read around (the changes live in it alone), and an erase
// clears the block in memory whatever the file holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "chip_profile.h"

namespace cx::hw {

// 2: the check value of stored codewords is computed over 8-byte words.
// 3: the flash's age and boot count, the power-cut page marks, the per-block wear records.
inline constexpr uint32_t kFlashImageVersion = 3;

// Per-page state bits.
inline constexpr uint8_t kPageProgramCountMask = 0x0F; // programs since the last erase (saturating)
inline constexpr uint8_t kPageWeak = 0x10;      // cut early: reads erased, fails its next program
inline constexpr uint8_t kPageFragile = 0x20;   // cut late: reads clean, may decay at a later boot
inline constexpr uint8_t kPageCutBooted = 0x40; // a boot has come since the cut that marked it
inline constexpr uint8_t kPageInterrupted = 0x80; // a program was cut by a power loss

// Per-block state bits.
inline constexpr uint32_t kBlockFactoryBad = 0x80000000u;
inline constexpr uint32_t kBlockEraseWeak = 0x40000000u; // erase cut late: programs may fail
inline constexpr uint32_t kBlockEraseCountMask = 0x3FFFFFFFu;

// Wear of one block that persists across boots.
struct BlockWear {
    uint32_t reads_since_erase; // page loads from the block since its last erase
    uint32_t programmed_at_s;   // 1 + flash age in seconds at its first program since the
                                // erase; kNeverProgrammed (0) while it holds nothing
};
inline constexpr uint32_t kNeverProgrammed = 0;

enum class FlashOpenMode { shared, private_copy };

class FlashImage {
public:
    // Creates (replacing) a fully erased image. Null and *error set on failure.
    static std::unique_ptr<FlashImage> create(const std::string& path, const ChipProfile& profile,
        unsigned chip_selects, std::string* error);
    // Opens an image made by `create`. Null and *error set on failure.
    static std::unique_ptr<FlashImage> open(
        const std::string& path, std::string* error, FlashOpenMode mode = FlashOpenMode::shared);
    ~FlashImage();

    const ChipProfile& profile() const { return *profile_; }
    unsigned chip_selects() const { return chip_selects_; }
    const std::string& path() const { return path_; }
    // True when nothing done here reaches the file (FlashOpenMode::private_copy).
    bool private_copy() const { return private_copy_; }

    // Page index inside a chip: block * pages_per_block + page.
    uint32_t page_index(uint32_t block, uint32_t page) const
    {
        return block * profile_->pages_per_block + page;
    }
    // Copies `out.size()` bytes of the page register image from `offset`.
    void read(unsigned cs, uint32_t page, uint32_t offset, std::span<uint8_t> out) const;
    // Stores bytes exactly (restoring what a cut operation had not yet changed).
    void write(unsigned cs, uint32_t page, uint32_t offset, std::span<const uint8_t> bytes);
    // Programs bytes: flash &= bytes.
    void program_and(unsigned cs, uint32_t page, uint32_t offset, std::span<const uint8_t> bytes);
    // Sets bits: flash |= bits (partial erase).
    void set_bits(unsigned cs, uint32_t page, uint32_t offset, std::span<const uint8_t> bits);
    // Returns a block to all 0xFF and clears its page states.
    void erase_block(unsigned cs, uint32_t block);

    uint8_t& page_state(unsigned cs, uint32_t page);
    uint32_t& block_state(unsigned cs, uint32_t block);
    BlockWear& block_wear(unsigned cs, uint32_t block);
    // Erases counted in a block's state word (its program/erase cycles).
    uint32_t erase_count(unsigned cs, uint32_t block)
    {
        return block_state(cs, block) & kBlockEraseCountMask;
    }
    void count_erase(unsigned cs, uint32_t block);

    // The flash's age: device nanoseconds it has been powered (over all boots) plus the time it
    // was aged by (retention, time warp). Kept in the header.
    uint64_t& age_ns();
    // Boots of the flash: opens of the image, counted by `open`.
    uint32_t boots();

private:
    FlashImage() = default;
    uint8_t* page_bytes(unsigned cs, uint32_t page) const;
    std::string damaged_page_state() const;
    // Whether file bytes [begin, end) hold no data (a hole: all zero, an erased flash).
    bool lies_in_hole(uint64_t begin, uint64_t end) const;
    // page_bytes + offset, with `bytes` counted towards the resident window.
    uint8_t* touch(unsigned cs, uint32_t page, uint32_t offset, size_t bytes) const;

    std::string path_;
    const ChipProfile* profile_ = nullptr;
    unsigned chip_selects_ = 0;
    int fd_ = -1;
    bool private_copy_ = false;
    uint8_t* map_ = nullptr;
    size_t map_size_ = 0;
    uint64_t data_offset_ = 0, page_state_offset_ = 0, block_state_offset_ = 0;
    uint64_t block_wear_offset_ = 0;
    uint64_t chip_data_size_ = 0;
    mutable std::atomic<uint64_t> touched_{0}; // array bytes accessed since the last look
};

// Resident file pages above which a large image's mapping is dropped, and the array bytes
// accessed between two looks at them; images whose arrays are at most three windows keep them
// mapped.
inline constexpr uint64_t kResidentWindowBytes = uint64_t(128) << 20;
inline constexpr uint64_t kResidentCheckBytes = uint64_t(4) << 20;

} // namespace cx::hw
