// The board's NAND storage hardware as one object: the flash image, the chips, the controller,
// the clock-and-reset unit, the general register file and the two GPIO banks.
//
// A NandSystem opens (or creates) the flash image file, builds one chip model per fitted chip
// select over it, the controller model in front of them, and the register files; `attach` puts
// them on the kernel stand-in's I/O bus at the board's physical addresses, so that the module's
// ioremap/readl/writel reach them. All models share one device clock and one lock: every entry
// from the bus (and from the host access API) takes the lock, so that the models may be driven
// from any thread but see one access at a time.
//
// The image records its chip profile, chip count and format version; `open` always rebuilds the
// chip the image was made for, and refuses a file of another kind, size or version with a message.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "chip_profile.h"

namespace cx::hw {

class FlashImage;
class NandChip;
class NandController;
class NandFaults;
class NandPowerCut;
class RegisterFile;
class ClockResetUnit;
struct DeviceClock;
struct NandCounters;

// Physical placement of the register windows on the board.
inline constexpr uint32_t kNandcPhysBase = 0x10500000, kNandcLength = 0x4000;
inline constexpr uint32_t kCruPhysBase = 0x20000000, kCruLength = 0x1000;
inline constexpr uint32_t kGrfPhysBase = 0x20008000, kGrfLength = 0x4000;
inline constexpr uint32_t kGpio1PhysBase = 0x20080000, kGpio1Length = 0x4000;
inline constexpr uint32_t kGpio3PhysBase = 0x20088000, kGpio3Length = 0x4000;

// Board settings that are not stored in the flash image.
struct NandBoardConfig {
    unsigned controller_generation = 4; // 2, 3, or 4..15 (reported in NANDC_VERSION)
    uint32_t bus_access_ns = 150;       // device time of one register access from the CPU
    // Device time of one CPU access to the controller's buffer memory (data slots, spare areas):
    // an SRAM word on the AHB, far cheaper than a round trip to a control register.
    uint32_t buffer_access_ns = 15;
    uint64_t fault_seed = 1; // seed of every random fault decision
    // The flash image opened read-only and mapped privately (FlashOpenMode::private_copy): the
    // chips program and erase as usual, but nothing of it reaches the file.
    bool read_only = false;
};

class NandSystem {
public:
    struct OpenResult {
        std::unique_ptr<NandSystem> system; // null on failure
        std::string error;                  // why, when system is null
        explicit operator bool() const { return system != nullptr; }
    };

    // Creates a fresh (fully erased) image at `path` for `profile_name`, replacing any file there.
    // `chip_selects` 0 takes the profile's count.
    static OpenResult create(const std::string& path, std::string_view profile_name,
        const NandBoardConfig& board = {}, unsigned chip_selects = 0);
    // Opens an existing image with the chip recorded in it.
    static OpenResult open(const std::string& path, const NandBoardConfig& board = {});

    ~NandSystem();
    NandSystem(const NandSystem&) = delete;
    NandSystem& operator=(const NandSystem&) = delete;

    // Routes the five register windows of the board to these models (kernel stand-in bus).
    void attach();
    // Removes the routes again (also done by the destructor when attached).
    void detach();
    bool attached() const { return attached_; }

    const ChipProfile& profile() const { return *profile_; }
    unsigned chip_selects() const;
    const NandBoardConfig& board() const { return board_; }

    NandController& controller() { return *controller_; }
    // The chip behind `chip_select` (below chip_selects(); anything else aborts with a message).
    NandChip& chip(unsigned chip_select);
    const NandChip& chip(unsigned chip_select) const;
    NandFaults& faults() { return *faults_; }
    FlashImage& image() { return *image_; }
    DeviceClock& clock() { return *clock_; }
    NandCounters& counters() { return *counters_; }
    ClockResetUnit& cru() { return *cru_; }
    RegisterFile& grf() { return *grf_; }
    RegisterFile& gpio1() { return *gpio1_; }
    RegisterFile& gpio3() { return *gpio3_; }

    // The lock every model entry takes; hold it when reading counters from another thread.
    std::mutex& lock() { return lock_; }

private:
    NandSystem(std::unique_ptr<FlashImage> image, const NandBoardConfig& board);

    const ChipProfile* profile_ = nullptr;
    NandBoardConfig board_;
    std::mutex lock_;
    std::unique_ptr<DeviceClock> clock_;
    std::unique_ptr<NandCounters> counters_;
    std::unique_ptr<FlashImage> image_;
    std::unique_ptr<NandFaults> faults_;
    std::unique_ptr<NandPowerCut> power_;
    std::unique_ptr<NandChip> chips_[4];
    std::unique_ptr<NandController> controller_;
    std::unique_ptr<ClockResetUnit> cru_;
    std::unique_ptr<RegisterFile> grf_, gpio1_, gpio3_;
    bool attached_ = false;
};

} // namespace cx::hw
