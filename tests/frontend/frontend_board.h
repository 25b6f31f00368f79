// Boots of a board for the front-end tests: the real module (front end over the FTL over the NAND
// layer) bound to the base driver stand-in, on a loader-formatted flash image of the hardware
// model.
//
// A boot starts the module with zeroed statics, so every boot runs in a child process of its own
// (InBoot); the image file persists between boots, and a child that is killed is a power cut.
// Sector contents name their sector, a version and a tag, and carry a check word, so that a stale,
// misplaced or torn sector is told from the right one: they are the tree's sector stamps
// (torture/sector_stamp.h), the version as the operation and the tag as the writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_device.h"
#include "board.h"
#include "child_run.h"
#include "emmc_system.h"
#include "frontend/cxnand_buffer.h"
#include "image_cache.h"
#include "nand_system.h"

namespace fetest {

// A fresh image for `profile`, formatted by the boot loader stand-in; removed when dropped. A
// refusal fails the test.
class TestImage : public cxtest::FormattedImage {
public:
    explicit TestImage(const char* profile = "samsung-k9f1g08-f1-small");
    explicit TestImage(const cxtest::BoardSpec& spec);
};

// A fresh eMMC card image of `user_sectors` sectors; removed when dropped.
class TestEmmcImage {
public:
    explicit TestEmmcImage(uint32_t user_sectors);
    ~TestEmmcImage();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One boot inside the current process: opens the image, attaches the hardware, runs the platform
// clock at `time_scale`, builds the base driver with `settings` and (when `bind`) binds the module.
class Boot {
public:
    Boot(const std::string& image, const cx::basedrv::Settings& settings, bool bind = true,
        double time_scale = 0.01);
    // The same with an eMMC card (image `emmc_image`, made by TestEmmcImage) beside the flash.
    Boot(const std::string& image, const std::string& emmc_image,
        const cx::basedrv::Settings& settings, bool bind = true, double time_scale = 0.01);
    // The module may still be working: the hardware and the base driver stay for the rest of the
    // process, which ends as the board's power goes off.
    ~Boot();
    cx::basedrv::BlockDevice& dev() { return *dev_; }
    cx::hw::NandSystem& system() { return *system_; }
    cx::hw::EmmcSystem* emmc() { return emmc_.get(); } // null on a NAND board
    int bind_result() const { return bind_result_; }
    uint64_t page_reads();
    uint64_t programs();

private:
    void start(const std::string& image, const cx::basedrv::Settings& settings, bool bind,
        double time_scale);

    std::unique_ptr<cx::hw::NandSystem> system_;
    std::unique_ptr<cx::hw::EmmcSystem> emmc_;
    std::unique_ptr<cx::basedrv::BlockDevice> dev_;
    int bind_result_ = -1;
};

// Runs `body` in a child process (cxtest::RunInChild) and waits for it; the child's failed
// expectations fail the test.
void InBoot(const std::function<void()>& body);

// Sector contents (sector stamps).
struct SectorTag {
    uint32_t sector;
    uint32_t version;
    uint32_t tag;
};
void FillSector(uint8_t* out, uint32_t sector, uint32_t version, uint32_t tag = 0);
std::vector<uint8_t> Sectors(uint32_t sector, uint32_t count, uint32_t version, uint32_t tag = 0);
// The tag of a sector filled by FillSector (or any stamp), or nothing for anything else (erased,
// torn, damaged).
std::optional<SectorTag> ReadTag(const uint8_t* sector);
// Whether `buf` holds exactly Sectors(sector, count, version, tag); names the first mismatch.
::testing::AssertionResult HoldsSectors(
    const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t version, uint32_t tag = 0);

// Holds the module's access token (in a boot): neither the write-back thread nor a direct reader
// reaches the storage until release() or the end of the scope.
struct TokenHeld {
    TokenHeld() { wait_for_completion(&cxnand_ops_done); }
    ~TokenHeld() { release(); }
    void release()
    {
        if (held)
            complete(&cxnand_ops_done);
        held = false;
    }
    bool held = true;
};

// Settings of the base driver used unless a test says otherwise: a 1 MiB pool.
cx::basedrv::Settings DefaultSettings();

// Runs `fn` on another thread and waits up to `ms` real milliseconds for it to return. Returns
// whether it did; a call still blocked is left to finish later (joined by the returned guard).
class Blocking {
public:
    explicit Blocking(std::function<void()> fn);
    ~Blocking();
    bool returned_within(int ms);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace fetest
