// RC4 key schedule and key-stream generator for the ID-block sectors.
//
// The implementation is the textbook one: a permutation S of 0..255 is shuffled by the key, then
// each output byte comes from advancing two indices through S and swapping as they go. The
// ID-block key is the module's setting (idblock_settings.h); GetIdblockDataNoRc4 is the only
// user of it and keeps its schedule on the stack, so no key material outlives a call.
#include "nand/nand_rc4.h"

#include "nand/idblock_settings.h"

void NAND_RC4_KeySetup(NandRc4State* state, u32 keyLen, const u8* key)
{
    static const u8 zeroKey = 0;
    if (keyLen == 0 || key == nullptr) {
        key = &zeroKey;
        keyLen = 1;
    }
    for (u32 v = 0; v < 256; v++)
        state->S[v] = (u8)v;
    state->i = 0;
    state->j = 0;
    u8 j = 0;
    u32 m = 0;
    for (u32 v = 0; v < 256; v++) {
        j = (u8)(j + state->S[v] + key[m]);
        u8 t = state->S[v];
        state->S[v] = state->S[j];
        state->S[j] = t;
        m = (m + 1) % keyLen;
    }
}

void NAND_RC4_Cipher(NandRc4State* state, u32 len, u8* buf)
{
    u8 i = state->i;
    u8 j = state->j;
    for (u32 k = 0; k < len; k++) {
        i = (u8)(i + 1);
        j = (u8)(j + state->S[i]);
        u8 t = state->S[i];
        state->S[i] = state->S[j];
        state->S[j] = t;
        buf[k] ^= state->S[(u8)(state->S[i] + state->S[j])];
    }
    state->i = i;
    state->j = j;
}

void GetIdblockDataNoRc4(u8* buf, u32 len)
{
    NandRc4State state;
    NAND_RC4_KeySetup(&state, kIdBlockKeyLen, kIdBlockKey);
    NAND_RC4_Cipher(&state, len, buf);
    // No key schedule left behind on the stack (volatile, so the stores are not dropped).
    volatile u8* wipe = (volatile u8*)&state;
    for (u32 k = 0; k < sizeof(state); k++)
        wipe[k] = 0;
}
