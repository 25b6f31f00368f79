// A memory card on the SD/MMC bus: an eMMC, an SD 2.00 (standard or high capacity) or an SD 1.x
// card, over a card image.
//
// Each protocol has its command table (index, name, response type, the states that accept the
// command, whether a locked card accepts it, the handler); `command` is the one funnel: it settles
// a finished busy period, applies a lost-command fault, picks the table (application commands
// after CMD55), refuses a command the state does not accept (no response, ILLEGAL_COMMAND in
// the next status), runs the handler and builds the response once. The data phase of the last
// command is served block by block through read_block/write_block; the card's busy periods
// (programming, a switch, injected ones) are device times at which DAT0 is released.
//
// Behaviour chosen where cards differ:
//   - The first command after power-up must follow the initialisation clock train.
//   - A data block at a bus width other than the one the card was switched to, on more lines
//     than the card has, at a clock above what its timing allows (26 MHz for eMMC without high
//     speed, 52 MHz with the 52 MHz card type, 25/50 MHz for SD), or of a length other than the
//     block length fails its CRC. The bus test commands use whatever width the host drives;
//     lines the card lacks read as 1.
//   - A card with a password is locked at power-up. A locked card accepts only the basic, lock
//     and application classes and CMD16.
//   - SWITCH_ERROR of a refused CMD6 shows in that command's response; an injected late switch
//     failure shows in the next status.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "card_faults.h"
#include "card_image.h"
#include "device_clock.h"
#include "sd_bus.h"

namespace cx::hw {

enum class CardState : uint8_t {
    idle = 0,
    ready = 1,
    ident = 2,
    stby = 3,
    tran = 4,
    data = 5,
    rcv = 6,
    prg = 7,
    dis = 8,
    btst = 9,
    ina = 15,
};

// A set of states as the bit mask the command tables use.
constexpr uint32_t card_states(std::initializer_list<CardState> list)
{
    uint32_t m = 0;
    for (CardState s : list)
        m |= 1u << unsigned(s);
    return m;
}
inline constexpr uint32_t kCardAnyState = 0xFFFF & ~(1u << unsigned(CardState::ina));

// R1 card status bits.
namespace card_status {
inline constexpr uint32_t kOutOfRange = 1u << 31, kAddressError = 1u << 30,
                          kBlockLenError = 1u << 29, kWpViolation = 1u << 26, kLocked = 1u << 25,
                          kLockUnlockFailed = 1u << 24, kComCrcError = 1u << 23,
                          kIllegalCommand = 1u << 22, kReadyForData = 1u << 8,
                          kSwitchError = 1u << 7, kAppCmd = 1u << 5;
} // namespace card_status

// Timing and power-up behaviour of a card (a board setting, not stored in the image).
struct CardBehaviour {
    unsigned power_up_busy_answers = 2; // CMD1 / ACMD41 answers with bit 31 clear before ready
    uint64_t read_access_ns = 20000;    // before each block read from the array
    uint64_t write_busy_ns = 20000;     // DAT0 busy after each block written
    uint64_t switch_busy_ns = 5000;     // after CMD6
};

struct CardCounters {
    uint64_t commands = 0, illegal = 0, lost = 0;
    uint64_t blocks_read = 0, blocks_written = 0;
};

class MemoryCard : public SdCardBus {
public:
    MemoryCard(
        CardImage& image, const CardBehaviour& behaviour, DeviceClock& clock, CardFaults& faults);

    SdResponse command(const SdCommand& cmd, const SdBusConditions& bus) override;
    SdDataStatus read_block(std::span<uint8_t> out, const SdBusConditions& bus) override;
    SdDataStatus write_block(std::span<const uint8_t> in, const SdBusConditions& bus) override;
    uint64_t busy_until_ns() const override { return busy_until_; }

    // Back to the power-up state (as after power off and on).
    void power_cycle();

    // Read-only views for tests.
    CardState state() const { return state_; }
    uint16_t rca() const { return rca_; }
    bool locked() const { return locked_; }
    unsigned bus_width() const { return width_; }
    bool high_speed() const { return high_speed_; }
    CardArea access_area() const { return area_; }
    uint8_t ext_csd(unsigned index) const { return ext_csd_[index]; }
    const CardCounters& counters() const { return counters_; }
    const CardImage& image() const { return image_; }

    // What a handler tells the funnel.
    enum class Outcome {
        respond,
        silent,  // not addressed: no response, no error
        illegal, // not accepted: no response, ILLEGAL_COMMAND in the next status
    };
    enum class Reply { none, r1, r1b, r2_cid, r2_csd, r3, r6, r7 };
    struct CommandSpec {
        uint8_t index;
        const char* name;
        Reply reply;
        uint32_t states;  // bit per CardState accepted
        bool when_locked; // accepted while the card is locked
        Outcome (MemoryCard::*run)(uint32_t arg);
    };

private:
    // The protocols' tables (card_mmc_commands.cpp, card_sd_commands.cpp).
    static std::span<const CommandSpec> mmc_table();
    static std::span<const CommandSpec> sd_table();
    static std::span<const CommandSpec> sd_app_table();
    std::span<const CommandSpec> table(bool app) const;
    SdResponse build_response(const CommandSpec& spec, CardState received_in, bool app);
    void settle();
    void set_busy(uint64_t ns);
    bool addressed(uint32_t arg) const { return (arg >> 16) == rca_; }
    uint32_t max_clock_khz() const;
    // Whether a data block moves cleanly at these bus conditions (width, lines, clock).
    bool bus_fits(const SdBusConditions& bus) const;
    bool sector_addressed() const;
    // Byte offset of the block at `arg` in the area in use, or false (status bits set).
    bool block_offset(uint32_t arg, uint64_t& offset);
    void begin_register_read(std::vector<uint8_t> bytes);
    // A block read or write of the array at `arg` (or the error bits when the address is bad).
    Outcome begin_array_phase(uint32_t arg, uint8_t command, bool write, bool multiple);
    uint8_t bus_test_mask(unsigned width) const;

    // Common handlers.
    Outcome go_idle(uint32_t arg);
    Outcome all_send_cid(uint32_t arg);
    Outcome send_csd(uint32_t arg);
    Outcome send_cid(uint32_t arg);
    Outcome select_card(uint32_t arg);
    Outcome send_status(uint32_t arg);
    Outcome set_blocklen(uint32_t arg);
    Outcome read_single(uint32_t arg);
    Outcome read_multiple(uint32_t arg);
    Outcome write_single(uint32_t arg);
    Outcome write_multiple(uint32_t arg);
    Outcome stop_transmission(uint32_t arg);
    Outcome lock_unlock(uint32_t arg);
    // eMMC handlers.
    Outcome mmc_send_op_cond(uint32_t arg);
    Outcome mmc_set_relative_addr(uint32_t arg);
    Outcome mmc_switch(uint32_t arg);
    Outcome mmc_send_ext_csd(uint32_t arg);
    Outcome mmc_bustest_write(uint32_t arg);
    Outcome mmc_bustest_read(uint32_t arg);
    // SD handlers.
    Outcome sd_send_if_cond(uint32_t arg);
    Outcome sd_app_cmd(uint32_t arg);
    Outcome sd_send_relative_addr(uint32_t arg);
    Outcome sd_switch_func(uint32_t arg);
    Outcome sd_app_op_cond(uint32_t arg);
    Outcome sd_set_bus_width(uint32_t arg);
    Outcome sd_set_clr_card_detect(uint32_t arg);
    Outcome sd_send_scr(uint32_t arg);

    void finish_lock_block(std::span<const uint8_t> block);

    CardImage& image_;
    const CardIdentity& id_;
    const CardBehaviour behaviour_;
    DeviceClock& clock_;
    CardFaults& faults_;
    CardCounters counters_;

    CardState state_ = CardState::idle;
    bool clocked_in_ = false;   // the initialisation clock train was seen since power-up
    bool app_ = false;          // the last command was an accepted CMD55
    uint32_t status_ = 0;       // error and flag bits of R1 (the state is added when sent)
    uint32_t status_after_ = 0; // bits that turn up after this response (a late switch failure)
    uint32_t reply_word_ = 0;   // R3 / R7 payload
    uint16_t rca_ = 0;
    unsigned rca_next_ = 0;
    unsigned busy_answers_left_ = 0;
    bool sd_if_cond_ = false;
    bool locked_ = false;
    unsigned width_ = 1;
    bool high_speed_ = false;
    CardArea area_ = CardArea::user;
    uint32_t block_len_ = 512;
    uint64_t busy_until_ = 0;
    std::vector<uint8_t> ext_csd_;
    std::vector<uint8_t> bus_test_; // what CMD19 received

    // The data phase the last command started.
    enum class DataKind { none, register_read, array_read, array_write, lock_write, bustest_write };
    struct DataPhase {
        DataKind kind = DataKind::none;
        uint8_t command = 0;
        bool multiple = false;
        uint64_t offset = 0;        // array byte offset of the next block
        unsigned blocks = 0;        // blocks moved so far
        std::vector<uint8_t> bytes; // register contents to send
    } data_;
};

} // namespace cx::hw
