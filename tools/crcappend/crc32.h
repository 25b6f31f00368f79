// CRC-32 of the image trailer.
//
// The consumer of an image checks a 32-bit CRC with these parameters: generator polynomial
// 0x04C10DB7 (one bit away from the common 0x04C11DB7, bit 12, and kept because the readers of
// the trailer use exactly this one), most significant bit first with neither input nor output
// reflected, initial value 0 and no final XOR. The trailer is that CRC of every byte before it,
// stored as four bytes, least significant first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The generator polynomial without its x^32 term.
inline constexpr uint32_t kCrc32Polynomial = 0x04C10DB7u;

// Size of the trailer that add_crc32 appends and CRC_32CheckBuffer reads.
inline constexpr uint32_t kCrc32TrailerSize = 4;

// Byte-at-a-time table: entry i is the register after shifting the byte i, placed in bits
// 31..24, eight times through the polynomial.
extern const std::array<uint32_t, 256> gTable_Crc32;

// Continues a CRC over `length` bytes at `data`: `crc` is the value over the bytes before.
// Starting from 0 and feeding a block in pieces gives the CRC of the whole block.
uint32_t CRC_32_Update(uint32_t crc, const uint8_t* data, std::size_t length);

// CRC of `length` bytes at `data` (`data` may be null when `length` is 0).
uint32_t CRC_32(const uint8_t* data, std::size_t length);

// For a block that ends in a trailer: returns the CRC of the bytes before the trailer when the
// trailer holds it, else 0. Blocks of 4 bytes or fewer have no payload and give 0.
uint32_t CRC_32CheckBuffer(const uint8_t* data, std::size_t length);
