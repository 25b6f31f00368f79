// Built-in values the module shares with the boot loader for its ID block.
//
// The boot loader writes the ID block before the module first starts; it enciphers sectors 0, 2
// and 3 of the block's first page with RC4 under a 16-byte key, and then stores a 32-bit tag in
// the first four bytes of sector 0 (after encipherment, so the tag is compared as stored). The
// module must use the very same key and tag, or it neither finds the block nor deciphers it.
//
// These are settings, not formats: they live here and nowhere else in the module. The loader
// keeps its own copy (the two programs share no code), so a change on one side alone shows up as
// a start-up that finds no ID block. Neither value is ever written to the kernel log.
#pragma once

#include "kapi.h"

// RC4 key of the enciphered ID-block sectors 0, 2 and 3.
inline constexpr u8 kIdBlockKey[16]
    = {'C', 'X', '4', '1', '-', 'I', 'D', 'B', 'L', 'O', 'C', 'K', '-', 'K', 'E', 'Y'};
inline constexpr u32 kIdBlockKeyLen = sizeof(kIdBlockKey);

// Tag held by the first four bytes of ID-block sector 0 as stored, as a little-endian 32-bit
// value (the stored bytes are 'C' 'X' 'I' 'D').
inline constexpr u32 kIdBlockTag = 0x44495843u;
