// The BCH engine's stored format, emulated.
//
// The controller stores data as codewords: data bytes, the sectors' 16-bit spare words, then
// parity. Real parity would let the engine locate bit errors; here the parity is a check value
// over (mode level, data, spare) spread over the parity bytes, and bit errors are not written
// into the stored bytes at all: they travel beside them as a flip mask (see NandChip). So a read
// knows exactly how many bits of a codeword flipped and whether the stored bytes are the ones
// that were programmed at this level: a codeword written at another level, programmed twice or
// cut short fails the check and is uncorrectable; otherwise up to `correctable` flips are
// corrected (the clean bytes delivered, the count reported) and more are uncorrectable (the
// flipped bytes delivered). A codeword whose stored bytes are all 0xFF is erased: it delivers
// 0xFF and spare words 0xFFFF with no error, as long as no more of its bits flipped than the level
// corrects (the controller's erased rule); with more it is uncorrectable.
//
// Formats (sizes in bytes):
//  * chunk: 1024 data, 4 spare (two words, even sector first), parity; size by level:
//    16: 1056, 24: 1070, 40: 1098, 60: 1133. Generations 3 and up.
//  * sector: 512 data, 2 spare, parity; 528 (level 8) or 538 (level 14). Generation 2 (two per
//    2-sector chunk) and every generation's 512-byte pages (528 bytes, at most 8 bits corrected).
//  * raw chunk: 1024 data + 4 spare, or raw sector: 512 data + 2 spare; no parity, no correction.
#pragma once

#include <cstdint>
#include <optional>

namespace cx::hw {

struct CodewordFormat {
    uint32_t data_bytes;  // 1024 or 512
    uint32_t spare_bytes; // 4 or 2
    uint32_t size;        // whole codeword in the page
    uint32_t level;       // mode level, part of the check value (0: raw, no parity)
    uint32_t correctable; // bits corrected per codeword
    bool raw() const { return level == 0; }
    uint32_t sectors() const { return data_bytes / 512; }
};

// The 1 KiB chunk format of generations 3 and up at mode level 16, 24, 40 or 60.
std::optional<CodewordFormat> chunk_format(uint32_t level);
// The one-sector format at mode level 8 or 14 (generation 2 large pages).
std::optional<CodewordFormat> sector_format(uint32_t level);
// The one-sector format of 512-byte pages at any mode level (528 bytes, up to 8 bits).
CodewordFormat small_page_format(uint32_t level);
CodewordFormat raw_chunk_format(uint32_t spare_bytes = 4);
CodewordFormat raw_sector_format();

struct DecodeResult {
    bool erased = false;
    bool uncorrectable = false;
    uint32_t flipped_bits = 0; // flips seen in the codeword
    uint32_t corrected = 0;    // flips corrected (0 when uncorrectable)
};

// Builds the stored codeword from data (data_bytes) and spare words (sectors() of them).
void encode_codeword(
    const CodewordFormat& format, const uint8_t* data, const uint16_t* spare_words, uint8_t* out);
// Decodes a codeword read from the chip: `stored` are the array bytes, `flips` the error mask
// beside them. Writes data and spare words as the engine delivers them.
DecodeResult decode_codeword(const CodewordFormat& format, const uint8_t* stored,
    const uint8_t* flips, uint8_t* data, uint16_t* spare_words);

} // namespace cx::hw
