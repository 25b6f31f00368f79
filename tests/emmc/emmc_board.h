// One boot of the eMMC backend over the real host controller and card models.
//
// A test names a card (an identity from the card-register builders, changed field by field where
// it matters) and, when it matters, the host and card behaviour; EmmcBoard creates a fresh card
// image for it in a private folder, attaches the host and the chip's register files to the I/O
// bus, maps the register windows the way the storage start-up does, and puts the eMMC area's
// statics back to what a fresh load of the module finds. `Init` then runs the eMMC start-up;
// tests of the lower layers call their routines after it, on the identified card. Faults are set
// up on the models between construction and `Init`, or between calls.
//
// The board needs no test framework (a model that cannot be built ends the process with a
// message), so the benchmarks boot the same board.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "card_registers.h"
#include "emmc/sdm.h"
#include "emmc_system.h"
#include "kapi.h"

namespace emmctest {

// Puts every static of the eMMC area (and the kernel services it holds: interrupt line, DMA
// channel, clocks) back to what a fresh load of the module finds.
void ResetEmmcModuleState();

// Kernel arena memory (the only memory the DMA service reaches), freed with the board.
class ArenaBuffer {
public:
    explicit ArenaBuffer(size_t bytes, uint8_t fill = 0);
    ~ArenaBuffer();
    ArenaBuffer(const ArenaBuffer&) = delete;
    ArenaBuffer& operator=(const ArenaBuffer&) = delete;
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    std::vector<uint8_t> bytes() const { return {data_, data_ + size_}; }

private:
    uint8_t* data_;
    size_t size_;
};

// Log lines equal to `line`.
size_t LogLines(std::string_view line);

// Sector stamps (torture/sector_stamp.h) for `count` sectors from `sector`, the seed as their
// generation: they differ per sector and per seed.
std::vector<uint8_t> SectorPattern(uint32_t sector, uint32_t count, uint8_t seed = 1);

class EmmcBoard {
public:
    explicit EmmcBoard(
        const cx::hw::CardIdentity& identity, const cx::hw::EmmcBoardConfig& config = {});
    ~EmmcBoard();
    EmmcBoard(const EmmcBoard&) = delete;
    EmmcBoard& operator=(const EmmcBoard&) = delete;

    // Runs EMMC_Init; its result.
    s32 Init();
    // Init that must succeed.
    void Start();

    cx::hw::EmmcSystem& sys() { return *system_; }
    cx::hw::MemoryCard& card() { return system_->card(); }
    cx::hw::SdmmcHost& host() { return system_->host(); }
    cx::hw::CardFaults& faults() { return system_->faults(); }
    // Adds a card fault: `kind` on command `command` (-1: any), `times` hits, on data block `block`.
    void Fault(cx::hw::CardFaultKind kind, int command, unsigned times = 1, unsigned block = 0);
    // The record identification put into slot 2.
    SDMCard& record() { return gSDMDriver[2].card; }
    // Commands of index `index` the host has sent so far.
    uint64_t Sent(unsigned index) const { return system_->host().counters().by_index[index]; }
    // A host controller register, read through the module's window.
    u32 HostReg(u32 offset) const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<cx::hw::EmmcSystem> system_;
};

} // namespace emmctest
