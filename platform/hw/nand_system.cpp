// Building the NAND hardware from an image file (see nand_system.h). Attaching to the kernel
// stand-in's bus is in nand_system_attach.cpp, the one place that calls it.
#include "nand_system.h"

#include <cstdio>
#include <cstdlib>

#include "device_clock.h"
#include "flash_image.h"
#include "nand_chip.h"
#include "nand_controller.h"
#include "nand_faults.h"
#include "nand_power_cut.h"
#include "register_file.h"

namespace cx::hw {
namespace {

// Returns an empty string for a usable board, else the reason. Both factories call it before they
// touch the image, so a bad configuration makes `create` fail without replacing the file already
// at the path.
std::string check_board(const NandBoardConfig& board)
{
    if (board.controller_generation < 2 || board.controller_generation > 15)
        return "controller generation " + std::to_string(board.controller_generation)
            + " is not 2 to 15";
    if (board.bus_access_ns == 0)
        return "bus access time must not be 0";
    if (board.buffer_access_ns == 0)
        return "buffer access time must not be 0";
    return {};
}

} // namespace

NandSystem::OpenResult NandSystem::create(const std::string& path, std::string_view profile_name,
    const NandBoardConfig& board, unsigned chip_selects)
{
    OpenResult result;
    if (std::string why = check_board(board); !why.empty()) {
        result.error = "NAND system: " + why;
        return result;
    }
    // Looked up before the image call because `FlashImage::create` replaces whatever is at the
    // path; a mistyped profile name leaves that file alone.
    const ChipProfile* profile = find_chip_profile(profile_name);
    if (!profile) {
        result.error = "NAND system: unknown chip profile \"" + std::string(profile_name) + "\"";
        return result;
    }
    // On failure the image code puts its message straight into `result.error`, and `system` stays
    // null.
    auto image = FlashImage::create(
        path, *profile, chip_selects ? chip_selects : profile->chip_selects, &result.error);
    if (!image)
        return result;
    // The constructor is private, so `make_unique` could not reach it.
    result.system.reset(new NandSystem(std::move(image), board));
    return result;
}

NandSystem::OpenResult NandSystem::open(const std::string& path, const NandBoardConfig& board)
{
    OpenResult result;
    if (std::string why = check_board(board); !why.empty()) {
        result.error = "NAND system: " + why;
        return result;
    }
    auto image = FlashImage::open(
        path, &result.error, board.read_only ? FlashOpenMode::private_copy : FlashOpenMode::shared);
    if (!image)
        return result;
    result.system.reset(new NandSystem(std::move(image), board));
    return result;
}

// Members initialise in the order the class declares them, so `profile_` is read from `image`
// before the pointer is moved into `image_`. The body must use `image_`, since the parameter is
// null by then.
NandSystem::NandSystem(std::unique_ptr<FlashImage> image, const NandBoardConfig& board)
    : profile_(&image->profile()), board_(board), clock_(std::make_unique<DeviceClock>()),
      counters_(std::make_unique<NandCounters>()), image_(std::move(image))
{
    // Built from the bottom up, as each model is handed the ones before it. The class declares
    // them in the same order, so destruction runs backwards and the controller goes before the
    // chips.
    faults_ = std::make_unique<NandFaults>(*profile_, *image_, board.fault_seed, clock_.get());
    power_
        = std::make_unique<NandPowerCut>(*profile_, *image_, *faults_, *clock_, board.fault_seed);
    // Slots past the fitted count stay null in the array the controller receives. An image with
    // two chip selects fills 0 and 1 only.
    std::array<NandChip*, 4> chips{};
    for (unsigned cs = 0; cs < image_->chip_selects(); ++cs) {
        counters_->blocks[cs].resize(profile_->blocks);
        chips_[cs] = std::make_unique<NandChip>(
            cs, *profile_, *image_, *faults_, *power_, *clock_, *counters_);
        chips[cs] = chips_[cs].get();
    }
    controller_ = std::make_unique<NandController>(board.controller_generation, board.bus_access_ns,
        board.buffer_access_ns, lock_, *clock_, *counters_, chips, power_.get());
    cru_ = std::make_unique<ClockResetUnit>();
    grf_ = std::make_unique<RegisterFile>("GRF", kGrfLength);
    gpio1_ = std::make_unique<RegisterFile>("GPIO1", kGpio1Length);
    gpio3_ = std::make_unique<RegisterFile>("GPIO3", kGpio3Length);
}

// The power and fault models do their last work while the image still exists. Detaching takes the
// raw device pointers off the bus before the members they point to are freed.
NandSystem::~NandSystem()
{
    power_->cut_if_fixed();
    faults_->persist_age();
    if (attached_)
        detach();
}

unsigned NandSystem::chip_selects() const { return image_->chip_selects(); }

NandChip& NandSystem::chip(unsigned chip_select)
{
    // The bounds check lives in the const overload. Casting const away is sound because this
    // object is not const here.
    return const_cast<NandChip&>(static_cast<const NandSystem&>(*this).chip(chip_select));
}

const NandChip& NandSystem::chip(unsigned chip_select) const
{
    if (chip_select >= chip_selects()) {
        std::fprintf(stderr, "NAND system: chip select %u is not fitted (%u chips)\n", chip_select,
            chip_selects());
        std::abort();
    }
    return *chips_[chip_select];
}

} // namespace cx::hw
