// Building the eMMC hardware from a card image and putting it on the kernel stand-in's I/O bus
// (see emmc_system.h).
#include "emmc_system.h"

#include "iomem_bus.h"
#include "nand_system.h"

namespace cx::hw {
namespace {

// Returns the reason for the first setting that fails, or an empty string when the board is
// usable. A FIFO of 1 word is refused, 2 words pass.
std::string check_board(const EmmcBoardConfig& board)
{
    if (board.host.source_khz == 0)
        return "source clock must not be 0";
    if (board.host.bus_access_ns == 0)
        return "bus access time must not be 0";
    if (board.host.fifo_words < 2)
        return "FIFO of fewer than 2 words";
    return {};
}

} // namespace

EmmcSystem::OpenResult EmmcSystem::create(
    const std::string& path, const CardIdentity& identity, const EmmcBoardConfig& board)
{
    OpenResult result;
    // Checked before the image is touched: CardImage::create replaces any file at the path, so a
    // bad board setting must fail while the old file is still there.
    if (std::string why = check_board(board); !why.empty()) {
        result.error = "eMMC system: " + why;
        return result;
    }
    auto image = CardImage::create(path, identity, &result.error);
    if (image)
        result.system.reset(new EmmcSystem(std::move(image), board));
    return result;
}

EmmcSystem::OpenResult EmmcSystem::open(const std::string& path, const EmmcBoardConfig& board)
{
    OpenResult result;
    if (std::string why = check_board(board); !why.empty()) {
        result.error = "eMMC system: " + why;
        return result;
    }
    // On failure the image is null, system stays null, and the text CardImage put in result.error
    // goes to the caller without the prefix used above.
    auto image = CardImage::open(path, &result.error, board.read_only);
    if (image)
        result.system.reset(new EmmcSystem(std::move(image), board));
    return result;
}

// The card keeps working on the image, and the host is handed a plain pointer to the card. Members
// are destroyed in reverse order of declaration, so host, card and image go in that order; keep
// the declarations that way.
EmmcSystem::EmmcSystem(std::unique_ptr<CardImage> image, const EmmcBoardConfig& board)
    : board_(board), faults_(board.fault_seed), image_(std::move(image))
{
    card_ = std::make_unique<MemoryCard>(*image_, board_.card, clock_, faults_);
    host_ = std::make_unique<SdmmcHost>(board_.host, lock_, clock_);
    host_->insert_card(card_.get());
    cru_ = std::make_unique<ClockResetUnit>();
    grf_ = std::make_unique<RegisterFile>("GRF", kGrfLength);
    gpio1_ = std::make_unique<RegisterFile>("GPIO1", kGpio1Length);
    gpio3_ = std::make_unique<RegisterFile>("GPIO3", kGpio3Length);
}

EmmcSystem::~EmmcSystem()
{
    // The bus was given raw pointers to the host and register files, so they must come off it
    // before the members are freed.
    if (attached_)
        detach();
}

void EmmcSystem::attach(bool with_chip_registers)
{
    // A second call changes nothing, even with a different flag; detach first to add or drop the
    // chip registers.
    if (attached_)
        return;
    cx::kernel::attach_io_device(kEmmcHostPhysBase, kEmmcHostLength, host_.get());
    if (with_chip_registers) {
        cx::kernel::attach_io_device(kCruPhysBase, kCruLength, cru_.get());
        cx::kernel::attach_io_device(kGrfPhysBase, kGrfLength, grf_.get());
        cx::kernel::attach_io_device(kGpio1PhysBase, kGpio1Length, gpio1_.get());
        cx::kernel::attach_io_device(kGpio3PhysBase, kGpio3Length, gpio3_.get());
    }
    // Remembered so that detach releases just the windows taken here and leaves alone those a NAND
    // system may own.
    chip_registers_attached_ = with_chip_registers;
    attached_ = true;
}

void EmmcSystem::detach()
{
    if (!attached_)
        return;
    cx::kernel::detach_io_device(kEmmcHostPhysBase);
    if (chip_registers_attached_) {
        cx::kernel::detach_io_device(kCruPhysBase);
        cx::kernel::detach_io_device(kGrfPhysBase);
        cx::kernel::detach_io_device(kGpio1PhysBase);
        cx::kernel::detach_io_device(kGpio3PhysBase);
    }
    attached_ = chip_registers_attached_ = false;
}

void EmmcSystem::remove_card() { host_->remove_card(); }

void EmmcSystem::insert_card()
{
    {
        // The guard covers the power cycle alone and ends with this block, so the host's
        // insert_card runs without lock_ held, as in the constructor.
        std::lock_guard guard(lock_);
        card_->power_cycle();
    }
    host_->insert_card(card_.get());
}

} // namespace cx::hw
