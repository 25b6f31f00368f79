// RC4, the published stream cipher, as the loader uses it for the ID-block sectors.
//
// The loader implements it itself (it shares no code with the module), so that a loader image
// that the module deciphers correctly shows both sides agree. Every ID sector is enciphered from
// a fresh key schedule, i.e. from the start of the key stream, which is how the module deciphers
// each sector on request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cxloader {

// RC4 state: the 256-byte permutation and the two indices.
struct Rc4State {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};

// Runs the key schedule over key[0..keyLen). A keyLen of 0 is treated as a one-byte zero key
// (the schedule is undefined without key bytes).
void LoaderRc4KeySetup(Rc4State& st, const uint8_t* key, size_t keyLen);

// XORs buf[0..len) in place with the next len bytes of the key stream; the state carries over.
void LoaderRc4Cipher(Rc4State& st, uint8_t* buf, size_t len);

// Enciphers (or deciphers: the same operation) buf in place with the ID-block key of
// loader_settings.h, from the start of the key stream.
void LoaderIdBlockCipher(uint8_t* buf, size_t len);

} // namespace cxloader
