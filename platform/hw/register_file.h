// Register files that remember what is written: the general register file (GRF), the GPIO banks
// and, with the AHB clock computation on top, the clock-and-reset unit (CRU).
//
// Any aligned 32-bit register inside the window can be written and reads back what was written
// last (or its power-on value); narrower accesses read and write the bytes they cover. Accesses
// past the window are a loud failure.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "iomem_bus.h"

namespace cx::hw {

class RegisterFile : public cx::kernel::IoDevice {
public:
    RegisterFile(std::string name, uint32_t length, std::map<uint32_t, uint32_t> power_on = {});

    uint32_t io_read(uint32_t offset, unsigned width) override;
    void io_write(uint32_t offset, uint32_t value, unsigned width) override;

    // Direct access for tests and the board (no bus cost).
    uint32_t value(uint32_t offset) const;
    void set_value(uint32_t offset, uint32_t value);
    uint64_t writes() const { return writes_; }
    uint32_t length() const { return length_; }

private:
    void check(uint32_t offset, unsigned width) const;

    const std::string name_;
    const uint32_t length_;
    mutable std::mutex lock_;
    std::map<uint32_t, uint32_t> registers_;
    uint64_t writes_ = 0;
};

// The clock-and-reset unit with the board's PLL settings at power-on.
//   0x00 ARM PLL  600 MHz   0x04 general PLL 300 MHz   0x08 codec PLL 384 MHz   0x0C DDR PLL 400 MHz
//   0x14 clock select: AHB from the general PLL (bits 13:12 = 2), divided by 2 (bits 18:14 = 1),
//        so the AHB clock is 150 MHz.
// A PLL register holds NF - 1 in bits 9:3, NR - 1 in bits 14:10 and log2 NO in bits 2:1; the
// output is 24 MHz * NF / (NR * NO).
class ClockResetUnit : public RegisterFile {
public:
    ClockResetUnit();
    // The AHB clock in MHz computed from the current clock select and PLL registers, the same
    // way the NAND layer computes it (integer divisions in that order).
    uint32_t ahb_clock_mhz() const;
};

} // namespace cx::hw
