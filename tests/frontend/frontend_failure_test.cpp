// Failures reach the caller, through the real front end, FTL, NAND layer and model: a sector whose
// page no ECC can correct fails the reads that include it (and only those), a queued write that
// the storage fails is reported by the next sync, once; the direct write and the write-cache
// switch wait their turn beside the write-back thread; a load that fails leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "card_faults.h"
#include "cxnand_report_keys.h"
#include "frontend/cxnand_buffer.h"
#include "frontend/read_cache.h"
#include "frontend_board.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_scan.h"
#include "ftl/ftl_state.h"
#include "kernel_control.h"
#include "nand_faults.h"
#include "sector_spoil.h"

namespace fetest {
namespace {

using cx::basedrv::BufferMemory;

// Bytes of Sectors(sector, 1, version) that appear nowhere else on the flash.
std::vector<uint8_t> Marker(uint32_t sector, uint32_t version)
{
    std::vector<uint8_t> s = Sectors(sector, 1, version);
    return {s.begin() + 16, s.begin() + 80};
}

// The valid read-cache lines by first sector (token held).
std::vector<uint32_t> ValidLines()
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < gMaxNandReadCache; ++i)
        if (gReadCache[i].valid)
            out.push_back(gReadCache[i].startSec);
    return out;
}

TEST(UnreadableSector, FailsTheReadsThatIncludeItAndNoOther)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        ASSERT_EQ(boot.dev().write(0, 64, Sectors(0, 64, 1).data()), 0);
        ASSERT_EQ(boot.dev().sync(), 0);
        {
            TokenHeld token;
            ASSERT_GT(cxtest::SpoilSector(boot.system(), Marker(21, 1)), 0u);
        }
        for (BufferMemory mem : {BufferMemory::kernel, BufferMemory::user}) {
            SCOPED_TRACE(mem == BufferMemory::kernel ? "kernel memory" : "user memory");
            std::vector<uint8_t> buf(64 * 512);
            EXPECT_EQ(boot.dev().read(21, 1, buf.data(), mem), -EIO);
            EXPECT_EQ(boot.dev().read(0, 64, buf.data(), mem), -EIO);
            // The other chunks of its page and the other pages read as written.
            for (uint32_t s : {16u, 17u, 18u, 19u, 22u, 23u}) {
                ASSERT_EQ(boot.dev().read(s, 1, buf.data(), mem), 0) << "sector " << s;
                EXPECT_TRUE(HoldsSectors(buf.data(), s, 1, 1));
            }
            ASSERT_EQ(boot.dev().read(0, 16, buf.data(), mem), 0);
            EXPECT_TRUE(HoldsSectors(buf.data(), 0, 16, 1));
            ASSERT_EQ(boot.dev().read(24, 40, buf.data(), mem), 0);
            EXPECT_TRUE(HoldsSectors(buf.data(), 24, 40, 1));
            // A read whose first piece (21..23) fails still fills its later pieces.
            std::fill(buf.begin(), buf.end(), 0);
            EXPECT_EQ(boot.dev().read(21, 16, buf.data(), mem), -EIO);
            EXPECT_TRUE(HoldsSectors(buf.data() + 3 * 512, 24, 13, 1));
        }
        TokenHeld token;
        for (uint32_t line : ValidLines())
            EXPECT_NE(line, 16u) << "the line that failed to fill was kept";
    });
}

TEST(ReadCache, TheNandPathReadsThroughEightSectorLines)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        ASSERT_EQ(boot.dev().write(0, 32, Sectors(0, 32, 1).data()), 0);
        ASSERT_EQ(boot.dev().sync(), 0);
        std::vector<uint8_t> one(512);
        ASSERT_EQ(boot.dev().read(13, 1, one.data(), BufferMemory::user), 0);
        EXPECT_TRUE(HoldsSectors(one.data(), 13, 1, 1));
        TokenHeld token;
        EXPECT_EQ(gReadCacheSize, 8u);
        EXPECT_EQ(gMaxNandReadCache, 64u);
        EXPECT_EQ(ValidLines(), std::vector<uint32_t>{8});
    });
}

TEST(QueuedWriteFailure, TheNextSyncReportsItOnce)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        // Straight into the module's queue (the base driver would refuse the range): the write is
        // acknowledged, and the FTL refuses it when the thread executes it.
        uint32_t end = boot.dev().capacity();
        auto data = Sectors(end - 4, 8, 1);
        auto queue_write = boot.dev().slot<cxnand_queue_write_t>(CXNAND_QUEUE_WRITE);
        ASSERT_EQ(queue_write(end - 4, 8, data.data(), 0), 0);
        ASSERT_EQ(boot.dev().write(100, 8, Sectors(100, 8, 1).data()), 0);
        EXPECT_EQ(boot.dev().sync(), -EIO);
        EXPECT_TRUE(cx::kernel::log_contains("cxnand_buffer write error"));
        EXPECT_EQ(
            cxnand_report_number(boot.dev().buffer_report().c_str(), CXNAND_KEY_WRITE_ERRORS, 16),
            1);
        EXPECT_EQ(boot.dev().sync(), 0) << "a failure is reported once";
        std::vector<uint8_t> buf(8 * 512);
        ASSERT_EQ(boot.dev().read(100, 8, buf.data()), 0);
        EXPECT_TRUE(HoldsSectors(buf.data(), 100, 8, 1));
    });
}

// Unbuffered, a sync flushes the FTL's held-back page itself, through the write-cache switch. A
// page that cannot be logged (no free block left, every program failing) fails the sync: it had
// returned 0 while the page was in RAM only, which the next boot then lost.
TEST(UnbufferedSync, AHeldPageThatCannotBeLoggedFailsTheSync)
{
    TestImage image;
    cx::basedrv::Settings settings = DefaultSettings();
    settings.pool_bytes = 0;
    InBoot([&] {
        Boot boot(image.path(), settings);
        ASSERT_EQ(boot.dev().write(100, 3, Sectors(100, 3, 1).data()), 0);
        {
            TokenHeld token;
            ASSERT_NE(gFtlInfo.delayedCache, nullptr) << "the partial page is held back";
            while (QueueOut() != 0) { }
            std::lock_guard guard(boot.system().lock());
            ASSERT_EQ(boot.system().faults().set_failure_rates(1.0, 1.0), "");
        }
        EXPECT_EQ(boot.dev().sync(), -EIO);
    });
}

// A board whose blocks wear out: every erase fails from a few erases on. Writes over 16 logical
// blocks (whole blocks and partial pages) keep being acknowledged while the FTL still finds
// blocks, with a sync after every fourth. `allowed` names, per sector, the versions it may hold:
// that of the last write a sync acknowledged without error, and after a sync that reported a
// failure any of the writes since.
struct WornOutRun {
    static constexpr uint32_t kBlockSec = 256; // the profile's FTL block
    static constexpr uint32_t kSpan = 16 * kBlockSec;
    std::vector<std::vector<uint32_t>> allowed = std::vector<std::vector<uint32_t>>(kSpan);
    bool syncFailed = false;  // a sync returned -EIO
    bool writeFailed = false; // a write returned -EIO (unbuffered: it ran in the call)
    bool refused = false;     // a write was refused with -EROFS

    void Run(Boot& boot)
    {
        std::vector<uint32_t> pending(kSpan, 1); // version written since the last sync, or 0
        auto synced = [&](int rc) {
            syncFailed = syncFailed || rc == -EIO;
            for (uint32_t s = 0; s < kSpan; ++s) {
                if (pending[s] == 0)
                    continue;
                if (rc == 0)
                    allowed[s].assign(1, pending[s]);
                else
                    allowed[s].push_back(pending[s]);
                pending[s] = 0;
            }
        };
        ASSERT_EQ(boot.dev().write(0, kSpan, Sectors(0, kSpan, 1).data()), 0);
        synced(boot.dev().sync());
        ASSERT_FALSE(syncFailed);
        {
            TokenHeld token;
            std::lock_guard guard(boot.system().lock());
            boot.system().faults().set_erase_endurance(gFtlInfo.maxEc + 2);
        }
        for (uint32_t i = 0; i < 400 && !refused; ++i) {
            uint32_t version = 2 + i;
            uint32_t sector = ((i * 7) % 16) * kBlockSec + (i % 3) * 8;
            uint32_t count = i % 2 == 0 ? kBlockSec - (i % 3) * 8 : 24;
            int rc = boot.dev().write(sector, count, Sectors(sector, count, version).data());
            refused = rc == -EROFS;
            if (refused)
                break;
            ASSERT_TRUE(rc == 0 || rc == -EIO) << "write " << i << ": " << rc;
            writeFailed = writeFailed || rc == -EIO;
            for (uint32_t k = 0; k < count; ++k) {
                if (rc != 0 && pending[sector + k] != 0)
                    allowed[sector + k].push_back(pending[sector + k]);
                if (rc != 0)
                    allowed[sector + k].push_back(version); // old or new
                pending[sector + k] = rc == 0 ? version : 0;
            }
            if (i % 4 == 3) {
                int rc = boot.dev().sync();
                ASSERT_TRUE(rc == 0 || rc == -EIO) << rc;
                synced(rc);
            }
        }
        synced(boot.dev().sync());
    }
};

TEST(WornOutBoard, WritesFailWithAnErrorAndASyncReportsTheEarlierFailure)
{
    for (uint32_t pool : {1u << 20, 0u}) {
        SCOPED_TRACE("pool " + std::to_string(pool));
        TestImage image;
        cx::basedrv::Settings settings = DefaultSettings();
        settings.pool_bytes = pool;
        InBoot([&] {
            Boot boot(image.path(), settings);
            WornOutRun run;
            run.Run(boot);
            EXPECT_TRUE(run.refused) << "the worn-out board still took writes";
            if (pool != 0)
                EXPECT_TRUE(run.syncFailed) << "no sync reported the queued write that failed";
            else
                EXPECT_TRUE(run.writeFailed) << "the write that failed in its call returned 0";
            EXPECT_EQ(boot.dev().write(0, 8, Sectors(0, 8, 999).data()), -EROFS);
            EXPECT_EQ(boot.dev().sync(), 0) << "a refused write is no failure for a sync to report";
            EXPECT_NE(boot.dev().ftl_report().find("read-only"), std::string::npos);
            std::vector<uint8_t> buf(size_t{WornOutRun::kSpan} * 512);
            EXPECT_EQ(boot.dev().read(0, WornOutRun::kSpan, buf.data()), 0) << "reads go on";
        });
    }
}

// The same run, then every sector checked against what the syncs acknowledged. On this profile a
// merge target's erase fails again and again while the pool runs out: the merge must follow the
// target into its last replacement (sector 1032 once read erased).
TEST(WornOutBoard, KeepsEverySectorASyncAcknowledged)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        WornOutRun run;
        run.Run(boot);
        std::vector<uint8_t> buf(size_t{WornOutRun::kSpan} * 512);
        ASSERT_EQ(boot.dev().read(0, WornOutRun::kSpan, buf.data()), 0);
        for (uint32_t s = 0; s < WornOutRun::kSpan; ++s) {
            auto tag = ReadTag(buf.data() + size_t{s} * 512);
            ASSERT_TRUE(tag && tag->sector == s) << "sector " << s << " holds no data of its own";
            const auto& ok = run.allowed[s];
            std::string versions;
            for (uint32_t v : ok)
                versions += " " + std::to_string(v);
            ASSERT_NE(std::find(ok.begin(), ok.end(), tag->version), ok.end())
                << "sector " << s << " holds version " << tag->version << ", expected one of"
                << versions;
        }
    });
}

TEST(DirectWrite, WaitsForTheTokenAndTheQueueSoThatNoOlderWriteLandsOverIt)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        auto direct = boot.dev().slot<cxnand_direct_write_t>(CXNAND_DIRECT_WRITE);
        auto cache_en = boot.dev().slot<cxnand_write_cache_en_t>(CXNAND_WRITE_CACHE_EN);
        auto newer = Sectors(100, 8, 2);
        {
            TokenHeld token;
            ASSERT_EQ(boot.dev().write(100, 8, Sectors(100, 8, 1).data()), 0);
            Blocking d([&] { EXPECT_EQ(direct(100, 8, newer.data()), 0); });
            EXPECT_FALSE(d.returned_within(100)) << "the direct write ran beside the token";
            Blocking c([&] { cache_en(0); });
            EXPECT_FALSE(c.returned_within(100)) << "the write-cache switch ran beside the token";
            token.release();
            ASSERT_TRUE(d.returned_within(5000));
            ASSERT_TRUE(c.returned_within(5000));
        }
        cache_en(1);
        ASSERT_EQ(boot.dev().sync(), 0);
        std::vector<uint8_t> buf(8 * 512);
        ASSERT_EQ(boot.dev().read(100, 8, buf.data()), 0);
        EXPECT_TRUE(HoldsSectors(buf.data(), 100, 8, 2)) << "the older queued write landed last";
    });
}

TEST(QueueSync, ASyncRequestMetByAReadWaitsForTheQueueAndIsHonouredOnce)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        auto queue_write = boot.dev().slot<cxnand_queue_write_t>(CXNAND_QUEUE_WRITE);
        auto read = boot.dev().slot<cxnand_queue_read_t>(CXNAND_QUEUE_READ);
        std::vector<uint8_t> buf(8 * 512);
        TokenHeld token;
        for (uint32_t s : {0u, 100u, 200u}) {
            auto data = Sectors(s, 8, 1);
            ASSERT_EQ(queue_write(s, 8, data.data(), 0), 0);
        }
        boot.dev().slot<cxnand_sync_t>(CXNAND_SYNC)();
        Blocking r([&] { EXPECT_EQ(read(300, 8, buf.data()), 0); });
        // The read takes the sync over: it clears the request and waits for the queue.
        bool taken = false;
        for (int i = 0; i < 5000 && !taken; ++i) {
            taken = cxnand_flag_load(&gcxnand_buffer.syncRequest) == 0;
            usleep(200);
        }
        EXPECT_TRUE(taken) << "the read left the sync request standing";
        EXPECT_FALSE(r.returned_within(50)) << "the read did not wait for the queued writes";
        token.release();
        ASSERT_TRUE(r.returned_within(5000));
        unsigned long flags;
        spin_lock_irqsave(&cxnand_queue_lock, flags);
        s32 queued = gcxnand_buffer.writeQueue.count;
        spin_unlock_irqrestore(&cxnand_queue_lock, flags);
        EXPECT_LE(queued, 1);
        EXPECT_EQ(cxnand_flag_load(&gcxnand_buffer.syncRequest), 0u) << "honoured once";
    });
}

TEST(Reboot, ANandBoardSavesItsMapsAndTheNextBootLoadsThemWithoutAScan)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        ASSERT_EQ(boot.dev().write(200, 24, Sectors(200, 24, 1).data()), 0);
        EXPECT_EQ(boot.dev().reboot(), 1);
    });
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        EXPECT_FALSE(cx::kernel::log_contains("GetRemapTbl...done"))
            << "the start-up after a clean reboot scanned the flash";
        std::vector<uint8_t> buf(24 * 512);
        ASSERT_EQ(boot.dev().read(200, 24, buf.data()), 0);
        EXPECT_TRUE(HoldsSectors(buf.data(), 200, 24, 1));
        ASSERT_EQ(boot.dev().write(300, 8, Sectors(300, 8, 1).data()), 0);
        ASSERT_EQ(boot.dev().sync(), 0);
        // The power goes without a reboot: the maps are not saved.
    });
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        EXPECT_TRUE(cx::kernel::log_contains("GetRemapTbl...done"));
        std::vector<uint8_t> buf(8 * 512);
        ASSERT_EQ(boot.dev().read(300, 8, buf.data()), 0);
        EXPECT_TRUE(HoldsSectors(buf.data(), 300, 8, 1));
    });
}

TEST(FailedLoad, LeavesNoRebootHookBehind)
{
    struct Case {
        const char* name;
        void (*fail)(bool);
        const char* log;
    };
    const Case cases[] = {
        {"no write-back thread", cx::kernel::set_thread_creation_failing, nullptr},
        {"no memory for the read cache",
            [](bool on) { cx::kernel::set_page_order_failing(6, on); }, // 256 KiB
            "NandInit: no memory for the read cache"},
    };
    TestImage image;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InBoot([&] {
            Boot boot(image.path(), DefaultSettings(), false);
            c.fail(true);
            int rc = boot.dev().bind();
            c.fail(false);
            EXPECT_EQ(rc, -ENXIO);
            EXPECT_FALSE(boot.dev().bound());
            if (c.log != nullptr) {
                EXPECT_TRUE(cx::kernel::log_contains(c.log));
            }
            EXPECT_EQ(cx::kernel::kernel_restart(SYS_RESTART), 0)
                << "the reboot chain still holds the failed module's hook";
        });
    }
}

} // namespace
} // namespace fetest
