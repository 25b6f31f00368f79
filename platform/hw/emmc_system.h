// The board's eMMC hardware as one object: the card image, the card model, the SD/MMC host
// controller in front of it and, for boards or tests without the NAND hardware, the chip's
// register files (CRU, GRF, GPIO1, GPIO3).
//
// An EmmcSystem opens (or creates) a card image and builds the card the image was made for;
// `attach` puts the host at 0x1021C000 on the kernel stand-in's I/O bus (its interrupt is line 57,
// its DMA requests go to channel 10 of the platform DMA service). Host and card share one device
// clock and one lock: every entry from the bus takes the lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "card_faults.h"
#include "card_image.h"
#include "device_clock.h"
#include "memory_card.h"
#include "register_file.h"
#include "sdmmc_host.h"

namespace cx::hw {

struct EmmcBoardConfig {
    SdmmcHostConfig host;
    CardBehaviour card;
    uint64_t fault_seed = 1; // seed of the card faults given as rates
    // The card image opened read-only and mapped privately: the card works as usual, but what
    // it changes stays in this process's memory (a board that only looks at its storage).
    bool read_only = false;
};

class EmmcSystem {
public:
    struct OpenResult {
        std::unique_ptr<EmmcSystem> system; // null on failure
        std::string error;                  // why, when system is null
        explicit operator bool() const { return system != nullptr; }
    };

    // Creates a fresh (erased) image at `path` for `identity`, replacing any file there.
    static OpenResult create(
        const std::string& path, const CardIdentity& identity, const EmmcBoardConfig& board = {});
    // Opens an existing image with the card recorded in it.
    static OpenResult open(const std::string& path, const EmmcBoardConfig& board = {});

    ~EmmcSystem();
    EmmcSystem(const EmmcSystem&) = delete;
    EmmcSystem& operator=(const EmmcSystem&) = delete;

    // Routes the host's window to this model; with `with_chip_registers` also the CRU, GRF and
    // GPIO windows (leave them to the NAND system when the board has one).
    void attach(bool with_chip_registers = false);
    void detach();
    bool attached() const { return attached_; }

    SdmmcHost& host() { return *host_; }
    MemoryCard& card() { return *card_; }
    CardFaults& faults() { return faults_; }
    CardImage& image() { return *image_; }
    DeviceClock& clock() { return clock_; }
    std::mutex& lock() { return lock_; }
    ClockResetUnit& cru() { return *cru_; }
    RegisterFile& grf() { return *grf_; }
    RegisterFile& gpio1() { return *gpio1_; }
    RegisterFile& gpio3() { return *gpio3_; }

    // Takes the card out of its slot and puts it back (power-cycled, as after re-insertion).
    void remove_card();
    void insert_card();

private:
    EmmcSystem(std::unique_ptr<CardImage> image, const EmmcBoardConfig& board);

    EmmcBoardConfig board_;
    std::mutex lock_;
    DeviceClock clock_;
    CardFaults faults_;
    std::unique_ptr<CardImage> image_;
    std::unique_ptr<MemoryCard> card_;
    std::unique_ptr<SdmmcHost> host_;
    std::unique_ptr<ClockResetUnit> cru_;
    std::unique_ptr<RegisterFile> grf_, gpio1_, gpio3_;
    bool attached_ = false, chip_registers_attached_ = false;
};

} // namespace cx::hw
