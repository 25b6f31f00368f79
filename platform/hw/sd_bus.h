// The SD/MMC bus between a host controller model and a card model.
//
// The host reaches a card only through this interface: it sends a command and takes the
// response, moves data blocks, and watches the DAT0 busy line. Everything the card knows (its
// state, registers, contents, faults) stays behind it. What travels on the wires is described
// with the conditions the host's receiver would see (a missing response, a bad CRC, a bad end
// bit), so that the host turns them into its own status bits.
#pragma once

#include <cstdint>
#include <span>

namespace cx::hw {

// How the host drives the bus for one exchange.
struct SdBusConditions {
    unsigned width = 1;       // data lines in use: 1, 4 or 8
    uint32_t clock_khz = 0;   // card clock
    bool init_clocks = false; // the command was preceded by the initialisation clock train
};

struct SdCommand {
    uint8_t index = 0;
    uint32_t arg = 0;
};

struct SdResponse {
    bool answered = false; // false: nothing came back (the host times out)
    bool long_response = false;
    uint32_t words[4] = {};     // short: words[0]; long: words[0] = bits 31:0 ... words[3] = 127:96
    bool crc_error = false;     // CRC7 of the response did not check (also every R3/R4 answer)
    bool crc_invalid = false;   // the response carries no CRC (R3, R4): a host checking it fails
    bool end_bit_error = false; // the host's receiver saw a bad end bit or command index
};

// How one data block went on the wires.
enum class SdDataStatus {
    ok,
    crc_error,       // read: data CRC mismatch; write: the card answered a CRC error token
    start_bit_error, // read: no start bit on the data lines
    end_bit_error,   // read: bad end bit; write: no CRC status from the card
    timeout,         // read: the card sent no data
};

class SdCardBus {
public:
    virtual ~SdCardBus() = default;
    virtual SdResponse command(const SdCommand& cmd, const SdBusConditions& bus) = 0;
    // Next block of the data phase the last command started (the host's block size).
    virtual SdDataStatus read_block(std::span<uint8_t> out, const SdBusConditions& bus) = 0;
    // One block of the write data phase the last command started.
    virtual SdDataStatus write_block(std::span<const uint8_t> in, const SdBusConditions& bus) = 0;
    // Device time until which the card holds DAT0 low (busy); in the past when it is free.
    virtual uint64_t busy_until_ns() const = 0;
};

} // namespace cx::hw
