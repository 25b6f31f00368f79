// Faults a test or the board injects into a card's exchanges.
//
// Each rule names a kind, the command it hits (index; -1 for any), how many matching exchanges
// to let pass first and how many to hit. Data faults hit one block of the command's data phase
// (`block`, counted from 0). Rules are checked in the order they were added; a spent rule is
// dropped. A rule with a rate hits each matching exchange with that chance, drawn from the
// generator seeded at construction, so a failing run repeats exactly with the same seed.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace cx::hw {

enum class CardFaultKind {
    response_timeout, // the command is lost on the way (the card latches COM_CRC_ERROR)
    response_crc,     // the card answers, the response's CRC is bad
    response_error,   // the card answers, the host sees a bad end bit or index
    data_crc,         // read: bad data CRC; write: the card answers a CRC error token
    data_start_bit,   // read: no start bit on the data lines (nothing arrives)
    data_end_bit,     // read: bad end bit; write: no CRC status from the card
    data_timeout,     // read: the card sends no data
    busy,             // the card holds DAT0 busy for `busy_ns` after the command or block
    switch_error,     // CMD6: the card takes the switch but fails it (SWITCH_ERROR afterwards)
};

inline constexpr unsigned kFaultAlways = std::numeric_limits<unsigned>::max();

struct CardFaultRule {
    CardFaultKind kind = CardFaultKind::response_timeout;
    int command = -1;
    unsigned skip = 0;  // matching exchanges that pass before the first hit
    unsigned times = 1; // hits (kFaultAlways: every one)
    unsigned block = 0; // data faults: the block of the data phase
    uint64_t busy_ns = 0;
    uint32_t per_million = 0; // 0: every matching exchange; else the chance of a hit, per 10^6
};

class CardFaults {
public:
    explicit CardFaults(uint64_t seed = 1) : rng_(seed != 0 ? seed : 1) { }
    void add(const CardFaultRule& rule);
    void clear();
    // Whether an exchange of `kind` on `command` (block `block` for data) is hit now; a hit of a
    // busy rule stores its length in *busy_ns.
    bool hit(CardFaultKind kind, uint8_t command, unsigned block = 0, uint64_t* busy_ns = nullptr);
    uint64_t hits() const;
    size_t rules() const;

private:
    mutable std::mutex lock_;
    std::vector<CardFaultRule> rules_;
    uint64_t hits_ = 0;
    uint64_t rng_; // xorshift64 state
};

} // namespace cx::hw
