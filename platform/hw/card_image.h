// A card's contents in one file mapped shared: its identity, the state a card keeps across
// power-off (password, boot configuration), the two boot partitions and the user area.
//
// The file outlives the process, so a reboot of the board (a new process) finds what the last one
// left, and a power cut keeps every block the card had taken. Layout: a 4 KiB header (magic,
// version, the identity registers, the sizes and offsets, the persistent card state), then boot
// partition 1, boot partition 2 (both empty on SD cards) and the user area, each 4 KiB aligned.
// Erased content reads 0x00, so a fresh image is a sparse file of zeros; an erase punches holes.
// A file whose header does not match is refused with a message.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "card_registers.h"

namespace cx::hw {

inline constexpr uint32_t kCardImageVersion = 1;

enum class CardArea : unsigned { user = 0, boot1 = 1, boot2 = 2 };

// What a card keeps across power-off, stored in the header.
struct CardPersistentState {
    uint8_t password_len = 0; // 0: no password set
    uint8_t password[16] = {};
    uint8_t boot_config = 0;    // PARTITION_CONFIG bits 6:3 (boot acknowledge, boot partition)
    uint8_t boot_bus_width = 0; // BOOT_BUS_WIDTH (EXT_CSD 177)
    uint8_t reserved[2] = {};
};

class CardImage {
public:
    // Creates (replacing) an erased image for `identity`. Null and *error set on failure.
    static std::unique_ptr<CardImage> create(
        const std::string& path, const CardIdentity& identity, std::string* error);
    // Opens an image made by `create`. Null and *error set on failure. With `private_copy` the
    // file is opened read-only and mapped privately: every change stays in this process.
    static std::unique_ptr<CardImage> open(
        const std::string& path, std::string* error, bool private_copy = false);
    ~CardImage();
    CardImage(const CardImage&) = delete;
    CardImage& operator=(const CardImage&) = delete;

    const CardIdentity& identity() const { return identity_; }
    const std::string& path() const { return path_; }
    uint64_t sectors(CardArea area) const;
    // Byte access inside an area; false (nothing done) when the range does not fit.
    bool read(CardArea area, uint64_t offset, std::span<uint8_t> out) const;
    bool write(CardArea area, uint64_t offset, std::span<const uint8_t> bytes);
    // Returns the whole area to erased content.
    void erase(CardArea area);
    CardPersistentState& persistent();
    const CardPersistentState& persistent() const;

private:
    CardImage() = default;
    uint8_t* area_bytes(CardArea area) const;

    std::string path_;
    bool private_copy_ = false;
    CardIdentity identity_;
    int fd_ = -1;
    uint8_t* map_ = nullptr;
    size_t map_size_ = 0;
    uint64_t offset_[3] = {}, size_[3] = {};
};

} // namespace cx::hw
