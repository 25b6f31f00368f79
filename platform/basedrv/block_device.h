// The block-device base driver stand-in: the block device that tests and the board use.
//
// On the board a base driver in the kernel owns the block device and its /proc files; the
// module cx41xxnand binds to it and serves every request through the operations record
// (cxnand_device.h). This stand-in plays that driver for one boot (one process):
//
//   cx::basedrv::Settings s;            // what the base driver offers the module
//   s.pool_bytes = 1 << 20;             //   lent write pool (0: the module runs unbuffered)
//   s.sys_area_sectors = 0x2000;        //   write-protected system area, in sectors
//   s.sched_flag = 1;                   //   1 lets the module's busy waits yield
//   s.power_save_flag = 0;              //   1 lets the eMMC controller stop the card clock
//   s.bind_callback = nullptr;          //   called by the module once its operations are filled
//   cx::basedrv::BlockDevice dev(s);    // record ready; get_cxnand_device hands it out
//   dev.bind();                         // loads the module (its entry); 0 or the entry's error
//   dev.capacity();                     // sectors, as the module wrote it into the record
//   dev.write(sector, count, data);     // queued write: acknowledged once copied (0 or -errno:
//                                       //   -EROFS once the FTL is read-only)
//   dev.write_image(sector, count, data);
//   dev.read(sector, count, buf);       // 0 or -errno (-EIO: the storage could not deliver it)
//   dev.sync();                         // returns once every write acknowledged before it is on
//                                       //   the flash (queue drained, FTL's held-back page
//                                       //   logged); -EIO, once, when a queued write failed
//   dev.buffer_report(); dev.ftl_report();   // the module's two status reports as text
//   dev.reboot();                       // runs the reboot notifier chain: the module drains its
//                                       //   queues and shuts the storage down
//
// Buffers: with BufferMemory::kernel (the default) the driver moves the data through a bounce
// buffer in kernel memory (addresses at or above 0xC0000000, as the block layer's pages are);
// with BufferMemory::user it hands the caller's own buffer to the module (an address below
// 0xC0000000, as a user-space buffer of the calling task).
//
// Several threads may call read, write, write_image, the reports and sync at once, as a block
// layer would; sync waits for the calls in flight and holds new ones back until it is done.
// Errors: -ENODEV before a successful bind, -ESHUTDOWN after reboot, -EINVAL for a range beyond
// the capacity (nothing is written then); else what the module's request operations return.
//
// record() gives tests the raw record, to call a slot directly (slot<T>(offset)).
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "cxnand_device.h"

namespace cx::basedrv {

enum class BufferMemory { kernel, user };

struct Settings {
    uint32_t pool_bytes = 1u << 20; // 0: no pool lent, the module runs unbuffered
    uint32_t sys_area_sectors = 0;
    uint32_t sched_flag = 1;
    uint32_t power_save_flag = 0;
    cxnand_bind_callback_t bind_callback = nullptr;
};

class BlockDevice {
public:
    // Builds the record and lends the pool; from now on get_cxnand_device hands this record out.
    // One BlockDevice per process at a time.
    explicit BlockDevice(const Settings& settings);
    // A bound module keeps the record and the pool for the rest of the process.
    ~BlockDevice();
    BlockDevice(const BlockDevice&) = delete;
    BlockDevice& operator=(const BlockDevice&) = delete;

    // Loads the module: runs its entry, which binds to this record. Returns the entry's result.
    int bind();
    bool bound() const;
    uint32_t capacity() const;

    int read(uint32_t sector, uint32_t count, void* buf, BufferMemory mem = BufferMemory::kernel);
    int write(
        uint32_t sector, uint32_t count, const void* buf, BufferMemory mem = BufferMemory::kernel);
    int write_image(
        uint32_t sector, uint32_t count, const void* buf, BufferMemory mem = BufferMemory::kernel);
    int sync();

    std::string buffer_report();
    std::string ftl_report();

    // Runs the reboot notifier chain (SYS_RESTART). Returns the number of callbacks that ran.
    int reboot();

    cxnand_device& record() { return *record_; }
    template <typename Fn>
    Fn slot(unsigned offset) const
    {
        return reinterpret_cast<Fn>(cxnand_slot_load(record_, offset));
    }

private:
    int check(uint32_t sector, uint32_t count) const;
    int queue_write(uint32_t sector, uint32_t count, const void* buf, BufferMemory mem, u32 image);
    std::string report(unsigned offset);
    // Waits until the module's queue has drained. 0, or -EIO (said on stderr) when the report
    // lacks a line it reads or the queue makes no progress for a long time.
    int wait_for_drain();
    // -EIO when queued writes failed since the last sync that reported failures (each failure
    // is reported once), else 0.
    int collect_write_errors();

    Settings settings_;
    cxnand_device* record_;
    void* pool_ = nullptr;
    std::shared_mutex io_; // shared by requests, exclusive for sync and reboot
    bool rebooted_ = false;
    uint64_t write_errors_seen_ = 0; // the module's failed-write count at the last sync
};

} // namespace cx::basedrv
