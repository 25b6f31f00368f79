// The base driver stand-in without a module: the record it hands out, its refusals, and its sync
// over a module's buffer report (played here by a report the test writes).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "block_device.h"
#include "cxnand_report_keys.h"

namespace {

TEST(BaseDriverRecord, HandsOutItsSettingsAtTheirSlotsUntilItGoes)
{
    cxnand_device* seen = nullptr;
    {
        // The settings and the device live in this inner scope, so the device is destroyed before
        // the last two checks while seen outlives it.
        cx::basedrv::Settings s;
        s.pool_bytes = 64 * 1024;
        s.sys_area_sectors = 0x2000;
        s.sched_flag = 1;
        s.power_save_flag = 2;
        cx::basedrv::BlockDevice dev(s);
        ASSERT_EQ(get_cxnand_device(&seen), 0);
        ASSERT_EQ(seen, &dev.record());
        // The bound and callback slots read zero because no module has registered, while the pool
        // start must be nonzero since pool_bytes is.
        EXPECT_EQ(CXNAND_SLOT(seen, CXNAND_BOUND), 0u);
        EXPECT_NE(CXNAND_SLOT(seen, CXNAND_POOL_START), 0u);
        EXPECT_EQ(CXNAND_SLOT(seen, CXNAND_POOL_SIZE), 64u * 1024);
        EXPECT_EQ(CXNAND_SLOT(seen, CXNAND_SYS_AREA), 0x2000u);
        EXPECT_EQ(CXNAND_SLOT(seen, CXNAND_SCHED), 1u);
        EXPECT_EQ(CXNAND_SLOT(seen, CXNAND_POWER_SAVE), 2u);
        EXPECT_EQ(CXNAND_SLOT(seen, CXNAND_BIND_CALLBACK), 0u);

        // Nothing bound: every request is refused and nothing reaches an empty slot.
        uint8_t sector[512] = {};
        EXPECT_EQ(dev.read(0, 1, sector), -ENODEV);
        EXPECT_EQ(dev.write(0, 1, sector), -ENODEV);
        EXPECT_EQ(dev.sync(), -ENODEV);
    }
    // Before this call seen still holds the address of the destroyed record, so the null check
    // shows that a failed lookup also clears the caller's pointer.
    EXPECT_EQ(get_cxnand_device(&seen), -ENODEV);
    EXPECT_EQ(seen, nullptr);
}

TEST(BaseDriverRecord, UnbufferedLendsNoPool)
{
    cx::basedrv::Settings s;
    // A pool size of zero selects the unbuffered case.
    s.pool_bytes = 0;
    cx::basedrv::BlockDevice dev(s);
    EXPECT_EQ(CXNAND_SLOT(&dev.record(), CXNAND_POOL_START), 0u);
    EXPECT_EQ(CXNAND_SLOT(&dev.record(), CXNAND_POOL_SIZE), 0u);
}

// The buffer report the stand-in module hands out.
std::string g_report;

int FakeReport(char* page)
{
    std::snprintf(page, PAGE_SIZE, "%s", g_report.c_str());
    return int(g_report.size());
}

void NoSync() { }

std::string Report(bool queuedLine, bool errorsLine, unsigned errors)
{
    std::string r = "cxnand_buffer version: test\n" CXNAND_KEY_BUF_DATA_SIZE "0\n";
    if (queuedLine)
        r += CXNAND_KEY_WRITE_COUNT "0\n";
    if (errorsLine)
        r += CXNAND_KEY_WRITE_ERRORS + std::to_string(errors) + "\n";
    return r;
}

// Runs the sync on another thread: a sync that waits for a line that never comes must not hang.
int SyncWithin(cx::basedrv::BlockDevice& dev, std::chrono::seconds limit)
{
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    std::thread([&dev, done] { done->set_value(dev.sync()); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the sync did not return";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return result.get();
}

TEST(BaseDriverSync, ReportsAFailedQueuedWriteOnceAndFailsLoudlyWithoutTheLinesItReads)
{
    struct Case {
        const char* name;
        std::string report;
        int first, second; // the results of two syncs in a row
    } cases[] = {
        {"drained, nothing failed", Report(true, true, 0), 0, 0},
        {"a queued write failed", Report(true, true, 1), -EIO, 0},
        {"no queued-write line", Report(false, true, 0), -EIO, -EIO},
        {"no failed-write line", Report(true, false, 0), -EIO, -EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cx::basedrv::Settings s;
        s.pool_bytes = 64 * 1024;
        cx::basedrv::BlockDevice dev(s);
        cxnand_slot_store(&dev.record(), CXNAND_SYNC, reinterpret_cast<uintptr_t>(&NoSync));
        cxnand_slot_store(
            &dev.record(), CXNAND_BUF_REPORT, reinterpret_cast<uintptr_t>(&FakeReport));
        cxnand_slot_store(&dev.record(), CXNAND_BOUND, 1);
        g_report = c.report;
        EXPECT_EQ(SyncWithin(dev, std::chrono::seconds(10)), c.first);
        EXPECT_EQ(SyncWithin(dev, std::chrono::seconds(10)), c.second);
        cxnand_slot_store(&dev.record(), CXNAND_BOUND, 0); // no module keeps the record
    }
}

} // namespace
