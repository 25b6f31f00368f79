// The registers a card answers with (OCR, CID, CSD, EXT_CSD, SCR) and the card kinds.
//
// Registers are kept as the card sends them: a byte array whose byte 0 carries the register's
// highest bits (CID and CSD bits 127:120). Bit helpers address fields by the register's own bit
// numbers, so tests and builders read like the card's register tables. The builders give
// consistent defaults for a card of a given size; tests change single fields afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace cx::hw {

enum class CardKind : uint32_t {
    emmc = 1, // MMC / eMMC: CMD1, EXT_CSD, boot partitions
    sd2 = 2,  // SD 2.00: CMD8, ACMD41 with HCS; high capacity when the OCR has bit 30
    sd1 = 3,  // SD 1.x: no CMD8, any ACMD41 answer
};

inline constexpr uint32_t kOcrPowerUpDone = 1u << 31;
inline constexpr uint32_t kOcrHighCapacity = 1u << 30; // eMMC sector mode / SD CCS

// Everything that identifies a card; stored in its image.
struct CardIdentity {
    CardKind kind = CardKind::emmc;
    uint32_t ocr = 0; // the answer once powered up, bit 31 included
    std::array<uint8_t, 16> cid{};
    std::array<uint8_t, 16> csd{};
    std::array<uint8_t, 512> ext_csd{};     // eMMC only
    std::array<uint8_t, 8> scr{};           // SD only
    std::array<uint16_t, 4> rca_sequence{}; // SD: the addresses CMD3 publishes in turn
    uint32_t rca_count = 1;
    uint32_t bus_lines = 8;    // data lines the card and the board's wiring have: 1, 4 or 8
    bool sd_high_speed = true; // SD: the switch function offers high speed
};

// Bits hi..lo (hi >= lo, at most 32 wide) of a register sent most significant byte first.
uint32_t register_bits(std::span<const uint8_t> reg, unsigned hi, unsigned lo);
void set_register_bits(std::span<uint8_t> reg, unsigned hi, unsigned lo, uint32_t value);
// CRC7 over `bytes` (the command/CID/CSD polynomial x^7 + x^3 + 1).
uint8_t crc7(std::span<const uint8_t> bytes);
// Puts CRC7 and the end bit into byte 15 of a CID or CSD.
void seal_register(std::array<uint8_t, 16>& reg);
// A 16-byte register as four response words (words[0] = bits 31:0).
std::array<uint32_t, 4> register_words(const std::array<uint8_t, 16>& reg);

// EXT_CSD byte indices the models use.
namespace ext_csd {
inline constexpr unsigned kBootBusWidth = 177, kPartitionConfig = 179, kBusWidth = 183,
                          kHsTiming = 185, kRevision = 192, kCsdStructure = 194, kCardType = 196,
                          kSecCount = 212, kBootSizeMult = 226;
} // namespace ext_csd

// An eMMC of `user_sectors` 512-byte sectors with boot partitions of `boot_size_mult` x 128 KiB.
// Sector addressed (OCR 0xC0FF8080) unless `byte_addressed` (OCR 0x80FF8080, user area at most
// 2 GiB). CSD: version 4 command set, TRAN_SPEED 26 MHz, lock class present; EXT_CSD: CARD_TYPE
// `card_type` (bit 0 26 MHz, bit 1 52 MHz high speed), SEC_COUNT = user_sectors.
CardIdentity emmc_identity(uint32_t user_sectors, uint8_t boot_size_mult = 1,
    bool byte_addressed = false, uint8_t card_type = 0x03);
// An SD 2.00 card: high capacity (CSD version 2) when `high_capacity`, else standard (CSD
// version 1, byte addressed). 4-bit bus, SD_SPEC 2.
CardIdentity sd2_identity(uint32_t user_sectors, bool high_capacity);
// An SD 1.x card: CSD version 1, SD_SPEC 0 (no switch function), 4-bit bus.
CardIdentity sd1_identity(uint32_t user_sectors);

// User-area size in sectors: SEC_COUNT when the card has one (eMMC, not 0), else from the CSD.
uint64_t identity_user_sectors(const CardIdentity& id);
// Size of each boot partition in sectors (eMMC: BOOT_SIZE_MULT x 256), 0 for SD cards.
uint32_t identity_boot_sectors(const CardIdentity& id);
// Why the identity cannot make a card, or empty.
std::string check_identity(const CardIdentity& id);

} // namespace cx::hw
