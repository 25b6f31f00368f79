// Boots, child processes and sector contents for the front-end tests (frontend_board.h).
#include "frontend_board.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "boot.h"
#include "card_registers.h"
#include "device_clock.h"
#include "frontend/storage_api.h"
#include "ftl/ftl_self_check.h"
#include "image_cache.h"
#include "kernel_control.h"
#include "loader_image.h"
#include "nand_faults.h"
#include "torture/sector_stamp.h"

namespace fetest {

namespace {

// Makes image files, boots the models on them, and supplies the child processes, sector contents
// and blocking calls the front-end tests use. Both Boot constructors end in start(), which powers
// on the flash, creates the block device and, if asked, binds it and checks the FTL's tables.
// Sector contents are stamps of sector, version and tag, so a reader can tell which write a sector
// holds. Failures while setting up are recorded as test failures and do not stop the test, so an
// object may exist without its models.
std::string TempImagePath()
{
    static std::atomic<unsigned> counter{0};
    auto dir = std::filesystem::temp_directory_path();
    return (dir
        / ("cx_frontend_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".img"))
        .string();
}

} // namespace

TestImage::TestImage(const char* profile) : TestImage(cxtest::BoardSpec(profile)) { }

TestImage::TestImage(const cxtest::BoardSpec& spec) : cxtest::FormattedImage(spec, "cx_frontend")
{
    if (!ok())
        ADD_FAILURE() << "image: " << error();
}

TestEmmcImage::TestEmmcImage(uint32_t user_sectors) : path_(TempImagePath() + ".emmc")
{
    // The system made here goes away with the constructor; the file at path_ stays for a Boot to
    // open.
    auto created = cx::hw::EmmcSystem::create(path_, cx::hw::emmc_identity(user_sectors));
    if (!created)
        ADD_FAILURE() << "eMMC image: " << created.error;
}

TestEmmcImage::~TestEmmcImage()
{
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

Boot::Boot(
    const std::string& image, const cx::basedrv::Settings& settings, bool bind, double time_scale)
{
    start(image, settings, bind, time_scale);
}

Boot::Boot(const std::string& image, const std::string& emmc_image,
    const cx::basedrv::Settings& settings, bool bind, double time_scale)
{
    // The card is opened and attached before start(), because start() may bind at once and the
    // bind must find it.
    auto opened = cx::hw::EmmcSystem::open(emmc_image);
    if (!opened) {
        ADD_FAILURE() << "open eMMC image: " << opened.error;
        return;
    }
    emmc_ = std::move(opened.system);
    emmc_->attach(); // the flash's models hold the chip's register files
    start(image, settings, bind, time_scale);
}

void Boot::start(
    const std::string& image, const cx::basedrv::Settings& settings, bool bind, double time_scale)
{
    cx::kernel::set_time_scale(time_scale);
    auto opened = cxtest::PowerOnNand(image);
    if (!opened) {
        ADD_FAILURE() << "open image: " << opened.error;
        // system_ and dev_ stay empty after this, so the test cannot use the device.
        return;
    }
    system_ = std::move(opened.system);
    dev_ = std::make_unique<cx::basedrv::BlockDevice>(settings);
    if (bind) {
        // The result is kept as well as expected to be 0, and a failed bind skips the self-check
        // below.
        bind_result_ = dev_->bind();
        EXPECT_EQ(bind_result_, 0) << "bind";
        // The FTL's tables after its start-up (nothing has been queued yet, the thread idles).
        if (bind_result_ == 0 && !gUseEmmc) {
            // The check applies to a flash boot only. The first entry is read only if n is above
            // 0, since the array has no contents before that.
            FtlCheckProblem problems[2];
            const int n = FtlSelfCheck(problems, 2);
            EXPECT_EQ(n, 0) << "FtlSelfCheck after start-up: " << (n > 0 ? problems[0].what : "");
        }
    }
}

// release() gives up the objects without destroying them, so no destructor of the device or the
// models runs here and they last until the process ends. Inside InBoot that is the end of the
// child.
Boot::~Boot()
{
    (void)system_.release();
    (void)emmc_.release();
    (void)dev_.release();
}

uint64_t Boot::page_reads()
{
    // The lock keeps the counter from changing under the read while another thread works on the
    // flash.
    std::lock_guard guard(system_->lock());
    return system_->counters().ops.page_reads;
}

uint64_t Boot::programs()
{
    std::lock_guard guard(system_->lock());
    return system_->counters().ops.programs;
}

void InBoot(const std::function<void()>& body)
{
    // Whatever the body changes in memory stays in the child; the parent learns only whether it
    // succeeded.
    cxtest::ChildResult r = cxtest::RunInChild([&](cxtest::ChildReport&) { body(); });
    EXPECT_TRUE(r.ok()) << "the boot in the child process failed: " << r.Describe();
}

void FillSector(uint8_t* out, uint32_t sector, uint32_t version, uint32_t tag)
{
    // The stamp takes the tag first, then the version, then the sector, unlike this function's own
    // order; `out` must have room for 512 bytes.
    cxboard::torture::make_stamp(tag, version, sector, {out, 512});
}

std::vector<uint8_t> Sectors(uint32_t sector, uint32_t count, uint32_t version, uint32_t tag)
{
    return cxboard::torture::make_stamps(tag, version, sector, count);
}

std::optional<SectorTag> ReadTag(const uint8_t* sector)
{
    auto stamp = cxboard::torture::read_stamp({sector, 512});
    if (!stamp)
        return std::nullopt;
    // The reverse of FillSector: op carries the version and seed the tag, both cut to 32 bits.
    return SectorTag{stamp->lba, uint32_t(stamp->op), uint32_t(stamp->seed)};
}

::testing::AssertionResult HoldsSectors(
    const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t version, uint32_t tag)
{
    // Stops at the first wrong sector. With sector 100, i = 2 looks at byte 1024 and expects
    // sector 102; a count of 0 succeeds.
    for (uint32_t i = 0; i < count; ++i) {
        auto t = ReadTag(buf + size_t{i} * 512);
        if (!t || t->sector != sector + i || t->version != version || t->tag != tag) {
            auto r = ::testing::AssertionFailure() << "sector " << (sector + i) << ": ";
            if (!t)
                return r << "no valid contents";
            return r << "holds sector " << t->sector << " version " << t->version << " tag "
                     << t->tag << ", expected version " << version << " tag " << tag;
        }
    }
    return ::testing::AssertionSuccess();
}

cx::basedrv::Settings DefaultSettings()
{
    cx::basedrv::Settings s;
    s.pool_bytes = 1u << 20;
    return s;
}

struct Blocking::State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
};

Blocking::Blocking(std::function<void()> fn) : state_(std::make_shared<State>())
{
    // The thread holds its own reference to the state, so its captures do not depend on this
    // object.
    auto state = state_;
    state_->thread = std::thread([state, fn] {
        fn();
        // `done` changes under the mutex, so a waiter cannot miss the wake-up between testing it
        // and going to sleep.
        std::lock_guard guard(state->m);
        state->done = true;
        state->cv.notify_all();
    });
}

Blocking::~Blocking()
{
    // Waits for the call without a limit, so a test has to let a blocked call finish before this
    // object goes out of scope.
    if (state_->thread.joinable())
        state_->thread.join();
}

bool Blocking::returned_within(int ms)
{
    std::unique_lock guard(state_->m);
    // The predicate is tested before any waiting, so a call that has already returned gives true
    // at once. False leaves the call running, and the test may ask again.
    return state_->cv.wait_for(guard, std::chrono::milliseconds(ms), [&] { return state_->done; });
}

} // namespace fetest
