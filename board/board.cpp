// The board's boot and shutdown around the base driver's block device, and the splitting of
// long requests into pieces the module's write pool can take.
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "block_device.h"
#include "board_image.h"
#include "flash_stats.h"
#include "frontend/cxnand_buffer.h"
#include "image_lock.h"
#include "kernel_control.h"
#include "nand_controller.h"
#include "sdmmc_host.h"

namespace cxboard {

namespace {

constexpr uint32_t kSector = 512;
enum TransferKind { kRead, kWrite, kWriteImage };

// The module's entry logs why it refused; the last lines name it.
std::string log_tail()
{
    std::vector<std::string> lines = cx::kernel::log_lines();
    std::string tail;
    for (size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i)
        tail += "\n  [kernel] " + lines[i];
    return tail;
}

} // namespace

Board::StartResult Board::start(const std::string& image, const BoardOptions& options)
{
    SettingsRead image_settings = read_image_settings(image);
    if (!image_settings)
        return {nullptr, image_settings.error};
    if (std::string why = lock_board(image); !why.empty())
        return {nullptr, why};
    auto opened = open_image(image, image_settings.settings, options.read_only);
    if (!opened)
        return {nullptr, image + ": " + opened.error};
    std::unique_ptr<Board> board(new Board);
    board->image_ = image;
    board->read_only_ = options.read_only;
    board->nand_ = std::move(opened.system);
    if (image_settings.settings.emmc_mib > 0) {
        auto card = open_card(image, options.read_only);
        if (!card)
            return {nullptr, image + ": " + card.error};
        board->emmc_ = std::move(card.system);
    }
    cx::kernel::set_time_scale(options.pace > 0 ? options.pace : options.time_scale);
    board->nand_->attach();
    if (board->emmc_ != nullptr)
        board->emmc_->attach(false); // the chip's register files come with the NAND system
    if (!options.read_only)
        BoardLedger::note_boot(image);

    cx::basedrv::Settings settings;
    settings.pool_bytes = options.pool_bytes;
    settings.sys_area_sectors = image_settings.settings.system_area;
    board->system_area_ = settings.sys_area_sectors;
    board->device_ = std::make_unique<cx::basedrv::BlockDevice>(settings);
    if (int rc = board->device_->bind(); rc != 0)
        return {nullptr,
            image + ": the module did not start on this image (entry " + std::to_string(rc) + ")"
                + log_tail()};
    if (board->device_->capacity() == 0)
        return {nullptr, image + ": the module reports no capacity" + log_tail()};
    // The block layer hands the module requests of at most one merged request's size, and with
    // a pool at most the largest piece the pool takes; read, write and sync split longer ones.
    board->max_transfer_ = options.pool_bytes == 0
        ? BUFFER_MERGE_MAX
        : std::clamp<uint32_t>(cxnand_largest_piece(options.pool_bytes), 1, BUFFER_MERGE_MAX);
    // Requests are timed (and paced) from here on; the boot itself runs at the host's speed.
    Board* b = board.get();
    board->timing_ = std::make_unique<RequestTiming>([b] { return b->device_now(); }, options.pace);
    if (std::string why = board->timing_->log_to(options.request_log); !why.empty())
        return {nullptr, "request log " + why};
    if (cx::hw::DevicePacer* pacer = board->timing_->pacer()) {
        board->nand_->controller().set_pacer(pacer);
        if (board->emmc_ != nullptr)
            board->emmc_->host().set_pacer(pacer);
    }
    return {std::move(board), {}};
}

Board::~Board() = default;

uint64_t Board::device_now()
{
    if (emmc_ != nullptr) {
        std::lock_guard guard(emmc_->lock());
        return emmc_->clock().now_ns;
    }
    std::lock_guard guard(nand_->lock());
    return nand_->clock().now_ns;
}

int Board::transfer(uint32_t sector, uint32_t count, const void* buf, int kind)
{
    const RequestTiming::Started started = timing_->begin();
    const int rc = transfer_untimed(sector, count, buf, kind);
    // A failed request is timed too: its flash work (a read retried to no avail) took its time.
    timing_->end(started, kind == kRead ? RequestKind::read : RequestKind::write);
    return rc;
}

int Board::transfer_untimed(uint32_t sector, uint32_t count, const void* buf, int kind)
{
    // The whole range is checked first, so that a request running past the end writes nothing.
    if (uint64_t{sector} + count > capacity())
        return -EINVAL;
    // The module refuses these too (on NAND; the eMMC path has no protection of its own), but
    // the front end acknowledges every queued write: the refusal must be seen here.
    if (kind == kWrite && count > 0 && sector < system_area_)
        return -EPERM;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    while (count > 0) {
        uint32_t n = std::min(count, max_transfer_);
        int rc = kind == kRead ? device_->read(sector, n, const_cast<uint8_t*>(bytes))
            : kind == kWrite   ? device_->write(sector, n, bytes)
                               : device_->write_image(sector, n, bytes);
        if (rc != 0)
            return rc;
        (kind == kRead ? host_read_ : host_written_) += n;
        sector += n;
        count -= n;
        bytes += size_t{n} * kSector;
    }
    return 0;
}

int Board::read(uint32_t sector, uint32_t count, void* buf)
{
    return transfer(sector, count, buf, kRead);
}

int Board::write(uint32_t sector, uint32_t count, const void* buf)
{
    return transfer(sector, count, buf, kWrite);
}

int Board::write_image(uint32_t sector, uint32_t count, const void* buf)
{
    return transfer(sector, count, buf, kWriteImage);
}

int Board::sync()
{
    const RequestTiming::Started started = timing_->begin();
    const int rc = device_->sync();
    timing_->end(started, RequestKind::flush);
    return rc;
}

uint32_t Board::capacity() const { return device_->capacity(); }

std::string Board::buffer_report() { return device_->buffer_report(); }

std::string Board::ftl_report() { return device_->ftl_report(); }

BootTally Board::tally()
{
    BootTally t = boot_tally(*nand_);
    if (emmc_ != nullptr) {
        std::lock_guard guard(emmc_->lock());
        t.device_ns += emmc_->clock().now_ns;
    }
    t.host_sectors_written = host_written_;
    t.host_sectors_read = host_read_;
    return t;
}

void Board::shutdown()
{
    std::lock_guard guard(shutdown_lock_);
    if (shut_down_)
        return;
    shut_down_ = true;
    device_->reboot();
    if (!read_only_)
        BoardLedger::note_clean_shutdown(image_, tally(), timing_->latency());
}

} // namespace cxboard
