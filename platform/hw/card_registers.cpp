// Register bit access, CRC7 and the default identities of the card kinds (see card_registers.h).
#include "card_registers.h"

#include <cstring>

namespace cx::hw {
namespace {

// Bit b of a register of n bytes sent most significant byte first lives in byte n-1-b/8.
uint8_t& reg_byte(std::span<uint8_t> reg, unsigned bit) { return reg[reg.size() - 1 - bit / 8]; }

// Characters go from the high bits downwards, so the text reads in order as the register is sent.
// Exactly `chars` characters are read without looking for a terminator, so the text must be at
// least that long. Six characters from bit 103 end at bit 56.
void put_text(std::array<uint8_t, 16>& reg, unsigned hi, const char* text, unsigned chars)
{
    for (unsigned i = 0; i < chars; ++i)
        set_register_bits(reg, hi - 8 * i, hi - 8 * i - 7, uint8_t(text[i]));
}

// C_SIZE, C_SIZE_MULT and READ_BL_LEN that give exactly `sectors`, if any.
bool csd_size_fields(uint64_t sectors, uint32_t& c_size, uint32_t& mult, uint32_t& bl_len)
{
    // The smallest block length is tried first, then the smallest multiplier, and the first exact
    // fit wins. For 131072 sectors that is bl_len 9, mult 3 and c_size 4095.
    for (bl_len = 9; bl_len <= 11; ++bl_len)
        for (mult = 0; mult <= 7; ++mult) {
            // This is the number of sectors that one step of C_SIZE stands for: 2^(mult+2) blocks
            // of 2^(bl_len-9) sectors each.
            const uint64_t unit = uint64_t(1) << (mult + 2 + bl_len - 9);
            // C_SIZE is a 12-bit field holding the count less one, hence the range 1 to 4096. A
            // size of 0 never fits.
            if (sectors % unit == 0 && sectors / unit >= 1 && sectors / unit <= 4096) {
                c_size = uint32_t(sectors / unit - 1);
                return true;
            }
        }
    return false;
}

// Bit n of `ccc` announces command class n. The checksum is left out here because callers still
// add the size fields and must seal the register last.
void common_csd_fields(std::array<uint8_t, 16>& csd, uint32_t ccc)
{
    set_register_bits(csd, 119, 112, 0x0E); // TAAC 1 ms
    set_register_bits(csd, 111, 104, 0x00); // NSAC
    set_register_bits(csd, 103, 96, 0x32);  // TRAN_SPEED 25/26 MHz
    set_register_bits(csd, 95, 84, ccc);
    set_register_bits(csd, 28, 26, 2); // R2W_FACTOR
    set_register_bits(csd, 25, 22, 9); // WRITE_BL_LEN 512
}

} // namespace

uint32_t register_bits(std::span<const uint8_t> reg, unsigned hi, unsigned lo)
{
    uint32_t v = 0;
    // The decrement sits inside the test so that the unsigned counter can reach bit 0 and still
    // end the loop.
    for (unsigned b = hi + 1; b-- > lo;) {
        const uint8_t byte = reg[reg.size() - 1 - b / 8];
        v = (v << 1) | ((byte >> (b % 8)) & 1u);
    }
    return v;
}

// Bits of `value` above the field are dropped and neighbouring fields are kept. Zeros are written
// too, so a field can be set again. Writing 6 to bits 15:12 and 13 to bits 11:8 of a CID makes
// byte 14 equal 0x6D.
void set_register_bits(std::span<uint8_t> reg, unsigned hi, unsigned lo, uint32_t value)
{
    for (unsigned b = lo; b <= hi; ++b) {
        uint8_t& byte = reg_byte(reg, b);
        const uint8_t mask = uint8_t(1u << (b % 8));
        if ((value >> (b - lo)) & 1u)
            byte |= mask;
        else
            byte &= uint8_t(~mask);
    }
}

uint8_t crc7(std::span<const uint8_t> bytes)
{
    uint8_t crc = 0;
    for (uint8_t byte : bytes)
        for (int i = 7; i >= 0; --i) {
            // The incoming bit is combined with the top bit of the remainder before the shift.
            // 0x09 stands for x^3 + 1, as the x^7 term is the bit shifted out. The bytes 40 00 00
            // 00 00 give 0x4A.
            const bool in = ((byte >> i) & 1) ^ ((crc >> 6) & 1);
            crc = uint8_t((crc << 1) & 0x7F);
            if (in)
                crc ^= 0x09;
        }
    return crc;
}

// The checksum covers bytes 0 to 14, so any later change to a field needs another call. A CRC of
// 0x4A is stored as 0x95.
void seal_register(std::array<uint8_t, 16>& reg)
{
    reg[15] = uint8_t(crc7(std::span<const uint8_t>(reg.data(), 15)) << 1 | 1);
}

std::array<uint32_t, 4> register_words(const std::array<uint8_t, 16>& reg)
{
    std::array<uint32_t, 4> w{};
    // The word order is reversed against the byte order: bytes 0 to 3 become w[3], and w[0] ends
    // with the checksum byte.
    for (int i = 0; i < 4; ++i)
        w[3 - i] = uint32_t(reg[4 * i]) << 24 | uint32_t(reg[4 * i + 1]) << 16
            | uint32_t(reg[4 * i + 2]) << 8 | reg[4 * i + 3];
    return w;
}

CardIdentity emmc_identity(
    uint32_t user_sectors, uint8_t boot_size_mult, bool byte_addressed, uint8_t card_type)
{
    CardIdentity id;
    id.kind = CardKind::emmc;
    // The two values differ only in bit 30, which marks sector addressing. Bit 31 is stored as
    // set, and mmc_send_op_cond masks it out while the card is still busy.
    id.ocr = byte_addressed ? 0x80FF8080u : 0xC0FF8080u;
    id.bus_lines = 8;

    set_register_bits(id.cid, 127, 120, 0x15); // manufacturer
    set_register_bits(id.cid, 119, 112, 0x01);
    set_register_bits(id.cid, 111, 104, 0x00);
    put_text(id.cid, 103, "CX41EM", 6);
    set_register_bits(id.cid, 55, 48, 0x10);       // product revision 1.0
    set_register_bits(id.cid, 47, 16, 0x12345678); // serial number
    set_register_bits(id.cid, 15, 12, 6);          // June
    set_register_bits(id.cid, 11, 8, 13);          // 1997 + 13 = 2010
    seal_register(id.cid);

    set_register_bits(id.csd, 127, 126, 2); // CSD version 1.2
    set_register_bits(id.csd, 125, 122, 4); // command set version 4
    common_csd_fields(id.csd, 0x0F5);       // classes 0, 2, 4, 5, 6, 7
    uint32_t c_size = 0xFFF, mult = 7, bl_len = 9;
    // The CSD can express at most 4096 x 2048 sectors. When no exact fit exists, the failed search
    // has moved mult and bl_len past their ranges, so all three fields are reset to a full C_SIZE.
    // The real size is still found in SEC_COUNT.
    if (!csd_size_fields(user_sectors, c_size, mult, bl_len)) {
        c_size = 0xFFF;
        mult = 7;
        bl_len = 9;
    }
    set_register_bits(id.csd, 83, 80, bl_len);
    set_register_bits(id.csd, 73, 62, c_size);
    set_register_bits(id.csd, 49, 47, mult);
    seal_register(id.csd);

    auto& e = id.ext_csd;
    e[ext_csd::kRevision] = 5;
    e[ext_csd::kCsdStructure] = 2;
    e[ext_csd::kCardType] = card_type;
    // SEC_COUNT is stored lowest byte first, unlike the CID and CSD fields. 0x00760000 sectors
    // become the bytes 00 00 76 00.
    for (int i = 0; i < 4; ++i)
        e[ext_csd::kSecCount + i] = uint8_t(user_sectors >> (8 * i));
    e[ext_csd::kBootSizeMult] = boot_size_mult;
    e[504] = 1; // S_CMD_SET: standard MMC
    return id;
}

namespace {

// Callers must still fill in the OCR and the CSD, which depend on the card's version and capacity.
CardIdentity sd_common(CardKind kind, const char* name, uint8_t sd_spec)
{
    CardIdentity id;
    id.kind = kind;
    id.bus_lines = 4;
    id.rca_sequence = {0xB368, 0, 0, 0};
    // With a count of 1, sd_send_relative_addr publishes the first address every time.
    id.rca_count = 1;
    set_register_bits(id.cid, 127, 120, 0x03);
    put_text(id.cid, 119, "CX", 2);
    put_text(id.cid, 103, name, 5);
    set_register_bits(id.cid, 63, 56, 0x20);       // revision 2.0
    set_register_bits(id.cid, 55, 24, 0x0BADCAFE); // serial number
    set_register_bits(id.cid, 19, 12, 10);         // 2010
    set_register_bits(id.cid, 11, 8, 3);           // March
    seal_register(id.cid);
    set_register_bits(id.scr, 63, 60, 0);
    // sd_switch_func reads this field back and refuses the command when it is 0.
    set_register_bits(id.scr, 59, 56, sd_spec);
    set_register_bits(id.scr, 51, 48, 0x5); // 1- and 4-bit bus
    return id;
}

void sd_csd_v1(CardIdentity& id, uint32_t user_sectors)
{
    set_register_bits(id.csd, 127, 126, 0);
    common_csd_fields(id.csd, 0x5B5); // includes class 7 (lock)
    uint32_t c_size = 0xFFF, mult = 7, bl_len = 9;
    csd_size_fields(user_sectors, c_size, mult, bl_len);
    set_register_bits(id.csd, 83, 80, bl_len);
    set_register_bits(id.csd, 73, 62, c_size);
    set_register_bits(id.csd, 49, 47, mult);
    seal_register(id.csd);
}

} // namespace

CardIdentity sd2_identity(uint32_t user_sectors, bool high_capacity)
{
    CardIdentity id = sd_common(CardKind::sd2, high_capacity ? "CXSDH" : "CXSD2", 2);
    if (high_capacity) {
        id.ocr = 0xC0FF8000u;
        set_register_bits(id.csd, 127, 126, 1);
        common_csd_fields(id.csd, 0x5B5);
        set_register_bits(id.csd, 83, 80, 9);
        // C_SIZE counts units of 1024 sectors, less one, so 8388608 sectors give 8191. The size
        // should be a multiple of 1024, because a remainder is lost.
        set_register_bits(id.csd, 69, 48, user_sectors / 1024 - 1);
        seal_register(id.csd);
    } else {
        id.ocr = 0x80FF8000u;
        sd_csd_v1(id, user_sectors);
    }
    return id;
}

CardIdentity sd1_identity(uint32_t user_sectors)
{
    CardIdentity id = sd_common(CardKind::sd1, "CXSD1", 0);
    id.ocr = 0x80FF8000u;
    id.sd_high_speed = false;
    sd_csd_v1(id, user_sectors);
    return id;
}

uint64_t identity_user_sectors(const CardIdentity& id)
{
    if (id.kind == CardKind::emmc) {
        uint32_t sec = 0;
        for (int i = 0; i < 4; ++i)
            sec |= uint32_t(id.ext_csd[ext_csd::kSecCount + i]) << (8 * i);
        // A zero SEC_COUNT falls through to the size fields of the CSD.
        if (sec != 0)
            return sec;
    }
    // The kind is tested as well because the value 1 means this layout only on SD cards; an eMMC
    // always uses the fields below.
    if (register_bits(id.csd, 127, 126) == 1 && id.kind != CardKind::emmc)
        return (uint64_t(register_bits(id.csd, 69, 48)) + 1) << 10;
    const uint64_t c_size = register_bits(id.csd, 73, 62);
    const unsigned mult = register_bits(id.csd, 49, 47);
    const unsigned bl_len = register_bits(id.csd, 83, 80);
    // The shifts first give bytes, in 64 bits to avoid overflow, and then sectors. c_size 4095,
    // mult 3 and bl_len 9 give back 131072.
    return ((c_size + 1) << (mult + 2) << bl_len) >> 9;
}

uint32_t identity_boot_sectors(const CardIdentity& id)
{
    return id.kind == CardKind::emmc ? uint32_t(id.ext_csd[ext_csd::kBootSizeMult]) * 256 : 0;
}

// The first failed check is the one reported. The kind comes first because later checks and the
// size calculation branch on it.
std::string check_identity(const CardIdentity& id)
{
    if (id.kind != CardKind::emmc && id.kind != CardKind::sd2 && id.kind != CardKind::sd1)
        return "unknown card kind " + std::to_string(uint32_t(id.kind));
    if (id.bus_lines != 1 && id.bus_lines != 4 && id.bus_lines != 8)
        return "bus lines " + std::to_string(id.bus_lines) + " is not 1, 4 or 8";
    if (id.kind != CardKind::emmc && id.bus_lines == 8)
        return "an SD card has at most 4 data lines";
    // The count is a divisor in sd_send_relative_addr, so 0 must not pass, and the array holds
    // four entries.
    if (id.rca_count < 1 || id.rca_count > id.rca_sequence.size())
        return "RCA sequence of " + std::to_string(id.rca_count) + " entries is not 1 to 4";
    const uint64_t sectors = identity_user_sectors(id);
    if (sectors == 0)
        return "user area of 0 sectors";
    if (sectors > (uint64_t(1) << 32) - 1)
        return "user area of " + std::to_string(sectors) + " sectors is beyond 32-bit sectors";
    // The limit is 4194304 sectors of 512 bytes. SD cards are not held to it here.
    if (id.kind == CardKind::emmc && !(id.ocr & kOcrHighCapacity) && sectors > (4u << 20))
        return "a byte-addressed eMMC holds at most 2 GiB";
    return {};
}

} // namespace cx::hw
