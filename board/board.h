// One boot of the whole board inside this process.
//
// `Board::start` puts the hardware models of an image on the kernel stand-in's bus (the NAND
// controller, its chips and the chip's register files; the eMMC host and card on an eMMC board), offers the
// base driver's block device (platform/basedrv) and loads the module, which binds to it: from
// then on every read, write, image write and sync goes through the module's operations record,
// as the board's block layer would send it. `shutdown` is the board's reboot: the reboot
// notifier chain runs, the module's write-back thread drains its queues and the storage is shut
// down; the boot's counters then go into the image's ledger. A process that ends without
// `shutdown` is a power cut: what the module had not written to the flash is lost.
//
// A board started `read_only` looks only: its image and card are opened read-only and mapped
// privately, so the module boots, runs its start-up repairs and shuts down as on any boot, but
// nothing it programs or erases, and none of the hardware's own bookkeeping (boot count, wear,
// the marks a power cut left), reaches the files; the ledger is left alone too.
//
// Every start takes the image's locks (image_lock.h) first: one process owns an image at a time.
//
// The module's state is static, so a process holds at most one Board, started once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "board_ledger.h"
#include "emmc_system.h"
#include "nand_system.h"
#include "request_timing.h"

namespace cx::basedrv {
class BlockDevice; // block_device.h brings the kernel's names; the board's callers need none
}

namespace cxboard {

// The FTL's block pool as it stands: free blocks and blocks in the bad-block table (factory bad
// and retired). Zero on an eMMC board. Read without the access token: a snapshot between calls.
struct PoolState {
    uint32_t free_blocks = 0;
    uint32_t bad_blocks = 0;
    bool read_only = false; // the FTL refuses writes (its pool cannot take a replacement)
};

struct BoardOptions {
    uint32_t pool_bytes = 1u << 20; // write pool lent to the module (0: unbuffered)
    double time_scale = 1.0;        // platform time runs at 1/scale of real time
    bool read_only = false;         // look only: the image's files keep every byte
    // Paced serving: every request completes no earlier than pace x its device latency, and the
    // platform's time runs at the same scale (0: unpaced, time_scale as given).
    double pace = 0;
    std::string request_log; // one line per request (kind, device ns, host ns); empty: none
};

class Board {
public:
    struct StartResult {
        std::unique_ptr<Board> board; // null on failure
        std::string error;            // names the image and what is wrong
        explicit operator bool() const { return board != nullptr; }
    };
    static StartResult start(const std::string& image, const BoardOptions& options = {});

    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const std::string& image() const { return image_; }
    uint32_t capacity() const;
    // Sectors [0, system_area()) hold the system images: only image writes go there.
    uint32_t system_area() const { return system_area_; }
    bool read_only() const { return read_only_; }

    // 0 or -errno, as the block device returns them; an ordinary write reaching into the system
    // area is refused with -EPERM before anything is sent. Safe from several threads at once.
    int read(uint32_t sector, uint32_t count, void* buf);
    int write(uint32_t sector, uint32_t count, const void* buf);
    int write_image(uint32_t sector, uint32_t count, const void* buf);
    // Returns once every write acknowledged before the call is on the flash.
    int sync();

    std::string buffer_report();
    std::string ftl_report();
    PoolState pool_state() const;
    // The FTL's self-check (FtlSelfCheck): the number of problems, the first ones in `first`.
    // Only while no request runs (an unbuffered board between calls, or right after the start).
    int ftl_self_check(std::string& first) const;

    // The clean shutdown through the reboot notifier chain; adds the boot to the ledger. The
    // first call does it (waiting for requests in flight); any other returns once it is done.
    void shutdown();

    // The board's NAND hardware (for an eMMC board: the blank chip its start-up passes over),
    // and its eMMC card (null on a NAND board).
    cx::hw::NandSystem& nand() { return *nand_; }
    cx::hw::EmmcSystem* emmc() { return emmc_.get(); }
    // This boot's counters so far (flash work and the host's sectors).
    BootTally tally();
    // The device clock of the storage the module serves (eMMC on an eMMC board, else NAND).
    uint64_t device_now();
    // This boot's request latencies so far.
    LatencyRecord latency() { return timing_->latency(); }

private:
    Board() = default;
    int transfer(uint32_t sector, uint32_t count, const void* buf, int kind);
    int transfer_untimed(uint32_t sector, uint32_t count, const void* buf, int kind);

    std::string image_;
    std::unique_ptr<cx::hw::NandSystem> nand_;
    std::unique_ptr<cx::hw::EmmcSystem> emmc_;
    std::unique_ptr<cx::basedrv::BlockDevice> device_;
    uint32_t max_transfer_ = 0; // sectors of one call to the block device (start)
    uint32_t system_area_ = 0;
    bool read_only_ = false;
    std::atomic<uint64_t> host_written_{0}, host_read_{0};
    std::unique_ptr<RequestTiming> timing_;
    std::mutex shutdown_lock_;
    bool shut_down_ = false;
};

} // namespace cxboard
