// RC4 key schedule and key-stream generator (see loader_rc4.h).
#include "loader_rc4.h"

#include <utility>

#include "loader_settings.h"

namespace cxloader {

// Expands a key into a byte permutation, then XORs data with key-stream bytes drawn from it; the
// ID-block cipher chains both steps on a local state, so nothing carries over from one sector to
// the next.
void LoaderRc4KeySetup(Rc4State& st, const uint8_t* key, size_t keyLen)
{
    static constexpr uint8_t kZeroKey = 0;
    // A length of 0 would make the modulo in the key loop divide by zero.
    if (keyLen == 0 || key == nullptr) {
        key = &kZeroKey;
        keyLen = 1;
    }
    for (int v = 0; v < 256; ++v)
        st.s[v] = uint8_t(v);
    st.i = 0;
    st.j = 0;
    uint8_t j = 0;
    size_t m = 0;
    for (int v = 0; v < 256; ++v) {
        j = uint8_t(j + st.s[v] + key[m]);
        std::swap(st.s[v], st.s[j]);
        m = (m + 1) % keyLen;
    }
}

void LoaderRc4Cipher(Rc4State& st, uint8_t* buf, size_t len)
{
    uint8_t i = st.i;
    uint8_t j = st.j;
    for (size_t k = 0; k < len; ++k) {
        i = uint8_t(i + 1);
        j = uint8_t(j + st.s[i]);
        std::swap(st.s[i], st.s[j]);
        buf[k] ^= st.s[uint8_t(st.s[i] + st.s[j])];
    }
    // Saving both indices lets a later call go on mid-stream.
    st.i = i;
    st.j = j;
}

void LoaderIdBlockCipher(uint8_t* buf, size_t len)
{
    Rc4State st;
    LoaderRc4KeySetup(st, kIdBlockKey.data(), kIdBlockKey.size());
    LoaderRc4Cipher(st, buf, len);
}

} // namespace cxloader
