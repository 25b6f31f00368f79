// RC4, the published stream cipher, with which the boot loader enciphers ID-block sectors.
//
// The module never enciphers; it deciphers sectors 0, 2 and 3 of the ID block on request. RC4
// is its own inverse, so deciphering is running the key stream over the stored bytes. Every
// request starts from a fresh key schedule: the loader enciphered each sector from the start
// of the key stream, so a state carried from one call to the next would give garbage.
#pragma once

#include "kapi.h"

// RC4 state: the 256-byte permutation, then the two stream indices (258 bytes, kept on the
// caller's stack).
struct NandRc4State {
    u8 S[256];
    u8 i;
    u8 j;
};
static_assert(sizeof(NandRc4State) == 258);

// Runs the RC4 key schedule of `key` (keyLen bytes) into `state` and zeroes the indices.
// A keyLen of 0 (no key bytes to cycle through) is taken as the one-byte key 0, the loader's
// reading of the same case. Any caller; the state is the caller's.
void NAND_RC4_KeySetup(NandRc4State* state, u32 keyLen, const u8* key);

// XORs len bytes of buf in place with the next len bytes of the key stream of `state`; the
// indices are saved back, so consecutive calls continue the stream.
void NAND_RC4_Cipher(NandRc4State* state, u32 len, u8* buf);

// Deciphers len bytes of buf in place with the built-in ID-block key, from the start of the key
// stream (a fresh state on the stack each call).
void GetIdblockDataNoRc4(u8* buf, u32 len);
