// The one 64-bit mixer of the models: SplitMix64. Every draw that must repeat from a seed (the
// faults' random stream, bit-flip positions, where a power cut lands, the torture's stamps) and
// the emulated BCH engine's check value and parity go through these two, so that a change of the
// mixer is one change (and a stored image's parity stays what it was only while they stay).
#pragma once

#include <cstdint>

namespace cx::hw {

// The SplitMix64 finaliser: scrambles all 64 bits of x (a bijection, 0 maps to 0).
constexpr uint64_t mix_bits(uint64_t x)
{
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// One SplitMix64 step: the finaliser of x plus the golden-ratio increment. Feeding the result
// back in gives a seeded stream; mixing a seed with a key gives a repeatable draw for the key.
constexpr uint64_t seeded_mix(uint64_t x) { return mix_bits(x + 0x9E3779B97F4A7C15ull); }

} // namespace cx::hw
