// The base driver stand-in (block_device.h): the record, the lent pool, and the block-device
// requests that it sends through the module's operation slots.
//
// Sync is the driver's barrier. The module's sync operation only raises a request flag that the
// next request honours; the driver adds what a flush of the block layer needs: it waits until the
// module's buffer report shows no queued write and no pool space in use (the write-back thread
// flushes the FTL's held-back page after the last queued write, before it gives that write's
// space back), and without a pool, where every write already reached the storage in the caller,
// it switches the FTL's delayed writing off and on again to log the held-back page. It holds
// every other request back meanwhile, so nothing runs beside those calls.
//
// A queued write that the storage failed was acknowledged long before: the module counts such
// failures in its buffer report, and a sync that finds the count grown since the sync before
// returns -EIO, once for them, as fsync reports a failed write-back. The wait for the drain is
// bounded: a report that lacks one of the lines it reads fails the sync at once, loudly, and a
// queue that makes no progress for kDrainStall fails it too.
#include "block_device.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cxnand_report_keys.h"
#include "kernel_control.h"

namespace {

std::atomic<cxnand_device*> g_offered{nullptr};

constexpr uint32_t kSector = 512;
// Real time a drain may go without a write executed before the sync gives up.
constexpr auto kDrainStall = std::chrono::seconds(120);

} // namespace

int get_cxnand_device(struct cxnand_device** dev)
{
    *dev = g_offered.load();
    return *dev != nullptr ? 0 : -ENODEV;
}

namespace cx::basedrv {

BlockDevice::BlockDevice(const Settings& settings)
    : settings_(settings), record_(new cxnand_device{})
{
    if (settings_.pool_bytes != 0) {
        pool_ = kmalloc(settings_.pool_bytes, GFP_KERNEL);
        if (pool_ == nullptr)
            panic("base driver: no kernel memory for a pool of %u bytes", settings_.pool_bytes);
    }
    CXNAND_SLOT(record_, CXNAND_POOL_START) = reinterpret_cast<uintptr_t>(pool_);
    CXNAND_SLOT(record_, CXNAND_POOL_SIZE) = pool_ != nullptr ? settings_.pool_bytes : 0;
    CXNAND_SLOT(record_, CXNAND_SYS_AREA) = settings_.sys_area_sectors;
    CXNAND_SLOT(record_, CXNAND_SCHED) = settings_.sched_flag;
    CXNAND_SLOT(record_, CXNAND_POWER_SAVE) = settings_.power_save_flag;
    CXNAND_SLOT(record_, CXNAND_BIND_CALLBACK)
        = reinterpret_cast<uintptr_t>(settings_.bind_callback);
    g_offered.store(record_);
}

BlockDevice::~BlockDevice()
{
    g_offered.store(nullptr);
    if (bound())
        return; // the module keeps using the record and the pool until the process ends
    kfree(pool_);
    delete record_;
}

int BlockDevice::bind() { return cx::kernel::load_module(); }

bool BlockDevice::bound() const { return cxnand_slot_load(record_, CXNAND_BOUND) != 0; }

uint32_t BlockDevice::capacity() const
{
    return static_cast<uint32_t>(cxnand_slot_load(record_, CXNAND_CAPACITY));
}

int BlockDevice::check(uint32_t sector, uint32_t count) const
{
    if (!bound())
        return -ENODEV;
    if (rebooted_)
        return -ESHUTDOWN;
    uint64_t end = uint64_t{sector} + count;
    if (end > capacity())
        return -EINVAL;
    return 0;
}

int BlockDevice::read(uint32_t sector, uint32_t count, void* buf, BufferMemory mem)
{
    std::shared_lock guard(io_);
    if (int err = check(sector, count); err != 0)
        return err;
    if (count == 0)
        return 0;
    auto queue_read = slot<cxnand_queue_read_t>(CXNAND_QUEUE_READ);
    if (mem == BufferMemory::user)
        return queue_read(sector, count, buf);
    size_t bytes = size_t{count} * kSector;
    void* bounce = kmalloc(bytes, GFP_KERNEL);
    if (bounce == nullptr)
        return -ENOMEM;
    int result = queue_read(sector, count, bounce);
    std::memcpy(buf, bounce, bytes);
    kfree(bounce);
    return result;
}

int BlockDevice::queue_write(
    uint32_t sector, uint32_t count, const void* buf, BufferMemory mem, u32 image)
{
    std::shared_lock guard(io_);
    if (int err = check(sector, count); err != 0)
        return err;
    if (count == 0)
        return 0;
    auto queue_write = slot<cxnand_queue_write_t>(CXNAND_QUEUE_WRITE);
    if (mem == BufferMemory::user)
        return queue_write(sector, count, const_cast<void*>(buf), image);
    size_t bytes = size_t{count} * kSector;
    void* bounce = kmalloc(bytes, GFP_KERNEL);
    if (bounce == nullptr)
        return -ENOMEM;
    std::memcpy(bounce, buf, bytes);
    int result = queue_write(sector, count, bounce, image);
    kfree(bounce);
    return result;
}

int BlockDevice::write(uint32_t sector, uint32_t count, const void* buf, BufferMemory mem)
{
    return queue_write(sector, count, buf, mem, 0);
}

int BlockDevice::write_image(uint32_t sector, uint32_t count, const void* buf, BufferMemory mem)
{
    return queue_write(sector, count, buf, mem, 1);
}

int BlockDevice::wait_for_drain()
{
    auto last_progress = std::chrono::steady_clock::now();
    long long last_in_use = -1;
    for (;;) {
        std::string text = report(CXNAND_BUF_REPORT);
        long long queued = cxnand_report_number(text.c_str(), CXNAND_KEY_WRITE_COUNT, 16);
        long long in_use = cxnand_report_number(text.c_str(), CXNAND_KEY_BUF_DATA_SIZE, 16);
        if (queued < 0 || in_use < 0) {
            std::fprintf(stderr,
                "base driver: the module's buffer report has no \"%s\" or \"%s\" line; the "
                "sync cannot tell when the queue has drained:\n%s",
                CXNAND_KEY_WRITE_COUNT, CXNAND_KEY_BUF_DATA_SIZE, text.c_str());
            return -EIO;
        }
        if (queued == 0 && in_use == 0)
            return 0;
        auto now = std::chrono::steady_clock::now();
        if (in_use != last_in_use) {
            last_in_use = in_use;
            last_progress = now;
        } else if (now - last_progress > kDrainStall) {
            std::fprintf(stderr,
                "base driver: the module's write queue made no progress for %lld s (%lld writes, "
                "0x%llx bytes queued); the sync gives up\n",
                static_cast<long long>(kDrainStall.count()), queued, in_use);
            return -EIO;
        }
        msleep(1);
    }
}

int BlockDevice::collect_write_errors()
{
    std::string text = report(CXNAND_BUF_REPORT);
    long long errors = cxnand_report_number(text.c_str(), CXNAND_KEY_WRITE_ERRORS, 16);
    if (errors < 0) {
        std::fprintf(stderr, "base driver: the module's buffer report has no \"%s\" line\n",
            CXNAND_KEY_WRITE_ERRORS);
        return -EIO;
    }
    if (static_cast<uint64_t>(errors) == write_errors_seen_)
        return 0;
    write_errors_seen_ = static_cast<uint64_t>(errors);
    return -EIO;
}

int BlockDevice::sync()
{
    std::unique_lock guard(io_);
    if (int err = check(0, 0); err != 0)
        return err;
    slot<cxnand_sync_t>(CXNAND_SYNC)();
    if (pool_ != nullptr) {
        if (int err = wait_for_drain(); err != 0)
            return err;
    } else {
        auto cache_en = slot<cxnand_write_cache_en_t>(CXNAND_WRITE_CACHE_EN);
        cache_en(0);
        cache_en(1);
    }
    return collect_write_errors();
}

std::string BlockDevice::report(unsigned offset)
{
    auto fn = slot<cxnand_report_t>(offset);
    if (fn == nullptr)
        return {};
    char* page = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    int n = fn(page);
    std::string text(page, n > 0 ? static_cast<size_t>(n) : 0);
    kfree(page);
    return text;
}

std::string BlockDevice::buffer_report()
{
    std::shared_lock guard(io_);
    return report(CXNAND_BUF_REPORT);
}

std::string BlockDevice::ftl_report()
{
    std::shared_lock guard(io_);
    return report(CXNAND_FTL_REPORT);
}

int BlockDevice::reboot()
{
    std::unique_lock guard(io_);
    rebooted_ = true;
    return cx::kernel::kernel_restart(SYS_RESTART);
}

} // namespace cx::basedrv
