// A card on the host model, on the kernel stand-in's bus, reset and clocked at 400 kHz.
#pragma once

#include <gtest/gtest.h>

#include "emmc_system.h"
#include "sdmmc_driver.h"

namespace cx::hw::test {

class CardBench {
public:
    explicit CardBench(const CardIdentity& id, const EmmcBoardConfig& board = {})
        : path_(temp_card_path("bench"))
    {
        auto r = EmmcSystem::create(path_, id, board);
        if (!r)
            ADD_FAILURE() << r.error;
        system_ = std::move(r.system);
        system_->attach();
        driver_ = std::make_unique<SdmmcDriver>();
        driver_->reset();
        driver_->clock(60); // 400 kHz
    }
    ~CardBench()
    {
        driver_.reset();
        system_.reset();
        std::filesystem::remove(path_);
    }

    EmmcSystem& system() { return *system_; }
    MemoryCard& card() { return system_->card(); }
    SdmmcDriver& d() { return *driver_; }
    const std::string& path() const { return path_; }
    // Closes the system (as at the end of a boot) and opens the image again.
    void reopen(const EmmcBoardConfig& board = {})
    {
        driver_.reset();
        system_.reset();
        auto r = EmmcSystem::open(path_, board);
        ASSERT_TRUE(r) << r.error;
        system_ = std::move(r.system);
        system_->attach();
        driver_ = std::make_unique<SdmmcDriver>();
        driver_->reset();
        driver_->clock(60);
    }
    uint32_t status(uint16_t rca = 2) { return d().command(r1(13), uint32_t(rca) << 16).resp[0]; }

private:
    std::string path_;
    std::unique_ptr<EmmcSystem> system_;
    std::unique_ptr<SdmmcDriver> driver_;
};

} // namespace cx::hw::test
