// The flash array of every chip, kept in one file mapped shared.
//
// The file outlives the process, so that a boot of the board (one process) finds what the last
// one left, and a power cut (the process ending abruptly) leaves exactly what had been programmed.
// Layout: a 4 KiB header (magic, format version, profile name and geometry, chip count, section
// offsets), then for each chip select its page array (page register images of page + spare
// bytes, in physical page order), then one state byte per page (programs since erase, interrupted
// flag), then one 32-bit word per block (erase count, factory-bad flag).
//
// Array bytes are stored inverted (file byte = ~flash byte), so a new file of zeros is a fully
// erased flash and stays sparse on disk; an erase punches the block's range back to a hole. A
// file whose header does not match (another kind of file, another version, a size that does not
// fit the recorded geometry, an unknown profile) is refused with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "chip_profile.h"

namespace cx::hw {

// 2: the check value of stored codewords is computed over 8-byte words.
inline constexpr uint32_t kFlashImageVersion = 2;

// Per-page state bits.
inline constexpr uint8_t kPageProgramCountMask = 0x0F; // programs since the last erase (saturating)
inline constexpr uint8_t kPageInterrupted = 0x80;      // a program was cut by a power loss

// Per-block state bits.
inline constexpr uint32_t kBlockFactoryBad = 0x80000000u;
inline constexpr uint32_t kBlockEraseCountMask = 0x7FFFFFFFu;

class FlashImage {
public:
    // Creates (replacing) a fully erased image. Null and *error set on failure.
    static std::unique_ptr<FlashImage> create(const std::string& path, const ChipProfile& profile,
        unsigned chip_selects, std::string* error);
    // Opens an image made by `create`. Null and *error set on failure.
    static std::unique_ptr<FlashImage> open(const std::string& path, std::string* error);
    ~FlashImage();

    const ChipProfile& profile() const { return *profile_; }
    unsigned chip_selects() const { return chip_selects_; }
    const std::string& path() const { return path_; }

    // Page index inside a chip: block * pages_per_block + page.
    uint32_t page_index(uint32_t block, uint32_t page) const
    {
        return block * profile_->pages_per_block + page;
    }
    // Copies `out.size()` bytes of the page register image from `offset`.
    void read(unsigned cs, uint32_t page, uint32_t offset, std::span<uint8_t> out) const;
    // Programs bytes: flash &= bytes.
    void program_and(unsigned cs, uint32_t page, uint32_t offset, std::span<const uint8_t> bytes);
    // Sets bits: flash |= bits (partial erase).
    void set_bits(unsigned cs, uint32_t page, uint32_t offset, std::span<const uint8_t> bits);
    // Returns a block to all 0xFF and clears its page states.
    void erase_block(unsigned cs, uint32_t block);

    uint8_t& page_state(unsigned cs, uint32_t page);
    uint32_t& block_state(unsigned cs, uint32_t block);

private:
    FlashImage() = default;
    uint8_t* page_bytes(unsigned cs, uint32_t page) const;

    std::string path_;
    const ChipProfile* profile_ = nullptr;
    unsigned chip_selects_ = 0;
    int fd_ = -1;
    uint8_t* map_ = nullptr;
    size_t map_size_ = 0;
    uint64_t data_offset_ = 0, page_state_offset_ = 0, block_state_offset_ = 0;
    uint64_t chip_data_size_ = 0;
};

} // namespace cx::hw
