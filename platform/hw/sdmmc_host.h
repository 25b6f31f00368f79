// The chip's SD/MMC host controller (the eMMC controller at bus address 0x1021C000).
//
// Register decoding is kept apart from behaviour: `io_read`/`io_write` only find the register an
// offset names and call a named action (reset, update the clock, start a command, push or pop
// the FIFO). An offset that names no register is a loud failure.
//
// Register map (32-bit registers, offsets in the 0x4000-byte window):
//   0x00 CTRL     bit 0 controller reset, bit 1 FIFO reset (both clear themselves once done),
//                 bit 4 interrupt enable, bit 5 DMA enable
//   0x08 CLKDIV   card clock = source / (2 x value), 0 = source;  0x0C CLKSRC (kept)
//   0x10 CLKENA   bit 0 card clock on, bit 16 low-power (kept). CLKDIV and CLKENA take effect
//                 when a clock-update command (CMD bit 21) is taken.
//   0x18 CTYPE    0 = 1 bit, 1 = 4 bits, 0x10000 = 8 bits;  0x1C BLKSIZ;  0x20 BYTCNT
//   0x24 INTMASK  0x28 CMDARG  0x2C CMD (bit 31 start: set until the command is taken)
//   0x30-0x3C RESP0..3   0x40 MINTSTS = RINTSTS & INTMASK while interrupts are enabled
//   0x44 RINTSTS  write 1 to clear. Bits: 0 card detect, 1 response error, 2 command done,
//                 3 data transfer over, 6 response CRC, 7 data CRC, 8 response time-out,
//                 9 data read time-out, 11 FIFO under/overrun, 13 start-bit error, 15 end-bit
//                 error (write: no CRC status), 16 SDIO
//   0x48 STATUS   bit 2 FIFO empty, bit 3 FIFO full, bit 9 card busy (DAT0), bits 29:17 count
//   0x4C FIFOTH (kept)  0x50 CDETECT bit 0 = 0 while a card is present  0x64 DEBNCE (kept)
//   0x100 DATA    the 32-word FIFO (offsets 0x100 to 0x1FF all reach it)
// Command word bits used: 31 start, 21 clock update, 15 initialisation clocks, 14 stop/abort,
// 13 wait for the previous data, 10 write, 9 data phase, 8 check the response CRC, 7 long
// response, 6 response expected, 5:0 index.
//
// A taken command runs at once: the response, the status bits and interrupt 57 (raised through
// the kernel stand-in, without this model's lock) all happen before the CMD write returns. Its
// data phase then streams between the card and the FIFO as far as data or room allows: the CPU's
// FIFO accesses and, with DMA enabled, the DMA requests (channel 10) move it on; "data transfer
// over" is set once every byte has passed the card side. Device time advances by the register
// accesses and by the bus time of commands, data and the card's busy periods.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "device_clock.h"
#include "iomem_bus.h"
#include "sd_bus.h"

namespace cx::hw {

class DevicePacer;

inline constexpr uint32_t kEmmcHostPhysBase = 0x1021C000, kEmmcHostLength = 0x4000;
inline constexpr unsigned kEmmcIrq = 57;
inline constexpr unsigned kEmmcDmaChannel = 10;

struct SdmmcHostConfig {
    uint32_t source_khz = 48000;  // controller source clock (the module sets the "emmc" clock)
    uint32_t bus_access_ns = 150; // device time of one register access
    unsigned irq = kEmmcIrq;
    unsigned dma_channel = kEmmcDmaChannel;
    unsigned fifo_words = 32;
};

// Injectable host faults (all counts; 0 = off).
struct SdmmcHostFaults {
    unsigned hold_start_bit_reads = 0; // CMD bit 31 reads set this many more times per command
    unsigned hold_reset_reads = 0;     // CTRL bits 1:0 read set this many more times per reset
    unsigned lose_interrupts = 0;      // the next raises of the line are lost
};

struct SdmmcHostCounters {
    uint64_t register_accesses = 0;
    uint64_t commands = 0;               // commands sent on the bus (clock updates excluded)
    std::array<uint64_t, 64> by_index{}; // commands per index
    uint64_t clock_updates = 0;
    uint64_t blocks_read = 0, blocks_written = 0;
    uint64_t bytes_read = 0, bytes_written = 0;
    uint64_t dma_units = 0; // FIFO words moved by DMA requests
    uint64_t interrupts = 0, interrupts_lost = 0;
    uint64_t controller_resets = 0, fifo_resets = 0;
};

class SdmmcHost : public cx::kernel::IoDevice {
public:
    // Interrupt status bits.
    static constexpr uint32_t kIntCardDetect = 1u << 0, kIntRespErr = 1u << 1,
                              kIntCmdDone = 1u << 2, kIntDataOver = 1u << 3, kIntRespCrc = 1u << 6,
                              kIntDataCrc = 1u << 7, kIntRespTimeout = 1u << 8,
                              kIntDataTimeout = 1u << 9, kIntFifoRun = 1u << 11,
                              kIntStartBit = 1u << 13, kIntEndBit = 1u << 15, kIntSdio = 1u << 16;

    SdmmcHost(const SdmmcHostConfig& config, std::mutex& lock, DeviceClock& clock);

    // The card on the bus (null: empty slot, every command times out).
    void insert_card(SdCardBus* card);
    void remove_card() { insert_card(nullptr); }

    uint32_t io_read(uint32_t offset, unsigned width) override;
    void io_write(uint32_t offset, uint32_t value, unsigned width) override;

    // Paced serving: after every access the pacer may hold the caller back (no lock held).
    void set_pacer(DevicePacer* pacer) { pacer_ = pacer; }

    SdmmcHostFaults& faults() { return faults_; }
    const SdmmcHostCounters& counters() const { return counters_; }
    // The card clock in force and the bus width in lines, for tests.
    uint32_t card_clock_khz() const;
    unsigned bus_width() const;
    const SdmmcHostConfig& config() const { return config_; }

private:
    [[noreturn]] void bad_access(const char* what, uint32_t offset, unsigned width) const;
    uint32_t read_register(uint32_t offset);
    void write_register(uint32_t offset, uint32_t value);

    // Actions.
    void write_ctrl(uint32_t value);
    void reset_controller();
    void reset_fifo();
    void write_cmd(uint32_t word);
    void update_clock();
    void send_command(uint32_t word);
    void abort_data_phase();
    uint32_t fifo_pop();
    void fifo_push(uint32_t word);
    // Moves the data phase on as far as data and room allow; sets "data transfer over" at its end.
    void pump_data();
    void finish_data_phase(uint32_t status_bits);
    void set_status(uint32_t bits);
    uint32_t status_register() const;
    uint32_t masked_status() const;
    bool card_busy() const;
    SdBusConditions conditions(bool init_clocks) const;
    uint64_t bus_time_ns(uint64_t bits, unsigned lines) const;
    // DMA units the data phase wants moved now (0: none).
    unsigned dma_units_wanted() const;
    // Runs, without the lock, what an access left to do: DMA requests and the interrupt line.
    void after_access();

    const SdmmcHostConfig config_;
    std::mutex& lock_;
    DeviceClock& clock_;
    DevicePacer* pacer_ = nullptr;
    SdCardBus* card_ = nullptr;
    SdmmcHostFaults faults_;
    SdmmcHostCounters counters_;

    uint32_t ctrl_ = 0, clkdiv_ = 0, clksrc_ = 0, clkena_ = 0, ctype_ = 0, blksiz_ = 0x200,
             bytcnt_ = 0x200, intmask_ = 0, cmdarg_ = 0, cmd_ = 0, rintsts_ = 0, fifoth_ = 0,
             debnce_ = 0x0FFFFFF;
    uint32_t resp_[4] = {};
    uint32_t clkdiv_in_force_ = 0, clkena_in_force_ = 0;
    unsigned start_hold_ = 0, reset_hold_ = 0;
    uint32_t held_reset_bits_ = 0;
    bool pending_command_ = false; // taken once the data phase in flight ends
    std::deque<uint32_t> fifo_;
    uint32_t pack_ = 0; // read: bytes of the FIFO word being assembled
    unsigned pack_bytes_ = 0;
    bool last_phase_was_read_ = false; // what DMA requests the FIFO's words answer

    // The data phase of the last data command.
    struct DataPhase {
        bool active = false;
        bool write = false;
        bool stalled = false; // a start-bit error: waits for a stop command
        uint8_t index = 0;
        uint32_t block_size = 0;
        uint32_t card_bytes_left = 0; // bytes still to pass between card and host
        std::vector<uint8_t> block;   // the block in the host's shift register
        uint32_t block_pos = 0;
        uint32_t pending_error = 0; // read: error bits to report once the block is in the FIFO
    } data_;

    bool irq_edge_ = false;  // an unmasked status bit was set since the line was last raised
    bool servicing_ = false; // after_access is running on this model
};

} // namespace cx::hw
