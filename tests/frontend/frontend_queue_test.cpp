// The request queues through the real thread, FTL, NAND layer and model: merging, reads answered
// from the pool, newest write wins, the write in flight, the sync request, hold-back, unbuffered
// operation, writes after reboot and reads of failing storage.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cxnand_report_keys.h"
#include "frontend/cxnand_buffer.h"
#include "frontend/storage_api.h"
#include "frontend_board.h"
#include "ftl/ftl.h"
#include "kernel_control.h"

#include <unistd.h>

namespace fetest {
namespace {

// A run of sectors. The defaulted comparison lets a test compare a whole queue, order included,
// with one EXPECT_EQ.
struct Extent {
    uint32_t sector;
    uint32_t count;
    bool operator==(const Extent&) const = default;
};

// Copies the pending writes, head to tail, while holding the queue lock, so that the caller can
// compare and print them after the thread may change the list again.
std::vector<Extent> QueuedWrites()
{
    std::vector<Extent> out;
    unsigned long flags;
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    // The count decides whether the queue is empty; the head is followed only when it is above
    // zero.
    if (gcxnand_buffer.writeQueue.count > 0)
        for (BufferReq* r = gcxnand_buffer.writeQueue.head; r != nullptr; r = r->next)
            out.push_back({static_cast<uint32_t>(r->sector), r->count});
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    return out;
}

// Gives failure messages a readable queue: two entries print as "(100,8)(108,8)".
std::string Show(const std::vector<Extent>& v)
{
    std::string s;
    for (const Extent& e : v)
        s += "(" + std::to_string(e.sector) + "," + std::to_string(e.count) + ")";
    return s;
}

// Calls the module's queued write straight through the record (no base-driver barrier).
void QueueWrite(Boot& boot, uint32_t sector, uint32_t count, uint32_t version, u32 image = 0)
{
    auto data = Sectors(sector, count, version);
    // The result of the call is dropped, so tests using this helper judge a write by the queue or
    // by reading it back.
    boot.dev().slot<cxnand_queue_write_t>(CXNAND_QUEUE_WRITE)(sector, count, data.data(), image);
}

std::vector<uint8_t> ReadBack(Boot& boot, uint32_t sector, uint32_t count)
{
    // Starts zeroed, and a failed read is only recorded as a test failure: the caller still gets a
    // full-sized buffer to check.
    std::vector<uint8_t> buf(size_t{count} * 512);
    EXPECT_EQ(boot.dev().read(sector, count, buf.data()), 0);
    return buf;
}

// The hex value after `key` in the buffer report (straight from the module, so that it may be
// asked while the test holds the hardware).
long ReportValue(Boot& boot, const char* key)
{
    std::vector<char> page(4096);
    int n = boot.dev().slot<cxnand_report_t>(CXNAND_BUF_REPORT)(page.data());
    return long(
        cxnand_report_number(std::string(page.data(), n > 0 ? size_t(n) : 0).c_str(), key, 16));
}

// Waits (real time, bounded) until the buffer report says `key` has `value`.
bool ReportReaches(Boot& boot, const char* key, long value)
{
    // 20000 rounds of 500 microseconds sleep for at least 10 seconds before giving up.
    for (int i = 0; i < 20000; ++i) {
        if (ReportValue(boot, key) == value)
            return true;
        usleep(500);
    }
    return false;
}

// One row of the merge table: the writes to queue and the entries the queue must then hold. The
// image flag comes last with a default, so that ordinary rows can leave it out.
struct MergeCase {
    const char* name;
    uint32_t pool_sectors;
    uint32_t executed_first; // sectors of a write executed before the others (ring position)
    std::vector<Extent> writes;
    std::vector<Extent> queued;
    bool second_is_image = false;
};

TEST(QueueMerge, ContiguousWritesJoinTheTailWithinTheLimits)
{
    const std::vector<MergeCase> cases = {
        {"8 + 8 contiguous", 2048, 0, {{100, 8}, {108, 8}}, {{100, 16}}},
        {"250 + 6 reaches 256", 2048, 0, {{0, 250}, {250, 6}}, {{0, 256}}},
        {"250 + 7 exceeds 256", 2048, 0, {{0, 250}, {250, 7}}, {{0, 250}, {250, 7}}},
        {"a gap", 2048, 0, {{0, 8}, {16, 8}}, {{0, 8}, {16, 8}}},
        {"data would wrap to the pool start", 32, 12, {{0, 16}, {16, 8}}, {{0, 16}, {16, 8}}},
        {"an image write after an ordinary one", 2048, 0, {{300, 8}, {308, 8}},
            {{300, 8}, {308, 8}}, true},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage image;
        InBoot([&] {
            cx::basedrv::Settings s = DefaultSettings();
            s.pool_bytes = c.pool_sectors * 512;
            Boot boot(image.path(), s);
            if (c.executed_first != 0) {
                QueueWrite(boot, 1000, c.executed_first, 1);
                ASSERT_EQ(boot.dev().sync(), 0);
            }
            {
                TokenHeld token;
                uint32_t version = 2;
                for (size_t i = 0; i < c.writes.size(); ++i)
                    QueueWrite(boot, c.writes[i].sector, c.writes[i].count, version++,
                        c.second_is_image && i == 1);
                EXPECT_EQ(QueuedWrites(), c.queued) << Show(QueuedWrites());
            }
            // An image write reaches the FTL's image writer, which refuses one outside the
            // system area (this board has none): the sync reports the failed write.
            ASSERT_EQ(boot.dev().sync(), c.second_is_image ? -EIO : 0);
            if (c.second_is_image)
                return;
            uint32_t version = 2;
            for (const Extent& w : c.writes) {
                auto got = ReadBack(boot, w.sector, w.count);
                EXPECT_TRUE(HoldsSectors(got.data(), w.sector, w.count, version++));
            }
        });
    }
}

TEST(QueueWrite, AWriteLargerThanHalfThePoolIsQueuedInPiecesAndReadsBack)
{
    TestImage image;
    InBoot([&] {
        cx::basedrv::Settings s = DefaultSettings();
        s.pool_bytes = 64 * 512;
        Boot boot(image.path(), s);
        // The data is more than four times the pool, so the call can finish only if the thread
        // frees room meanwhile. No token is held for that reason, and the time limit turns a hang
        // into a failure.
        Blocking write([&] { QueueWrite(boot, 40, 300, 7); });
        ASSERT_TRUE(write.returned_within(20000)) << "a 300-sector write into a 64-sector pool";
        ASSERT_EQ(boot.dev().sync(), 0);
        auto got = ReadBack(boot, 40, 300);
        EXPECT_TRUE(HoldsSectors(got.data(), 40, 300, 7));
    });
}

TEST(QueueRead, ReadsCoveredByPendingWritesAreAnsweredFromThePoolNewestLast)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        std::vector<uint8_t> inside(4 * 512), overlap(8 * 512);
        std::optional<Blocking> reads; // outlives the token, so that a blocked read can end
        // Declared after the reads so that it is destroyed first, also when an assertion leaves
        // the test early.
        TokenHeld token;
        QueueWrite(boot, 10, 16, 1); // 10..25
        QueueWrite(boot, 12, 2, 2);  // 12..13, newer
        uint64_t pageReads = boot.page_reads();
        // The first read lies wholly in the older write. The second covers 10 to 17 and needs
        // both: 12 and 13 from the newer write, the rest from the older, which fails if the older
        // data is laid over the newer.
        reads.emplace([&] {
            boot.dev().read(14, 4, inside.data(), cx::basedrv::BufferMemory::user);
            boot.dev().read(10, 8, overlap.data(), cx::basedrv::BufferMemory::kernel);
        });
        ASSERT_TRUE(reads->returned_within(5000)) << "covered reads waited for the storage";
        EXPECT_TRUE(HoldsSectors(inside.data(), 14, 4, 1));
        EXPECT_TRUE(HoldsSectors(overlap.data(), 10, 2, 1));
        EXPECT_TRUE(HoldsSectors(overlap.data() + 2 * 512, 12, 2, 2));
        EXPECT_TRUE(HoldsSectors(overlap.data() + 4 * 512, 14, 4, 1));
        // An unchanged count of flash page reads shows that the pool alone supplied the data.
        EXPECT_EQ(boot.page_reads(), pageReads);
    });
}

TEST(QueueRead, AReadOverTheWriteInFlightAndAQueuedOneGetsTheQueuedData)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        QueueWrite(boot, 0, 64, 1); // whole pages: the thread programs them
        std::vector<uint8_t> got(64 * 512);
        std::optional<Blocking> read; // outlives the hardware lock
        {
            // The thread blocks on the hardware inside the first write.
            std::lock_guard hw(boot.system().lock());
            ASSERT_TRUE(ReportReaches(boot, CXNAND_KEY_WRITE_COUNT, 0));
            ASSERT_NE(ReportValue(boot, CXNAND_KEY_BUF_DATA_SIZE), 0) << "nothing in flight";
            QueueWrite(boot, 8, 8, 2);
            read.emplace([&] {
                boot.dev().slot<cxnand_queue_read_t>(CXNAND_QUEUE_READ)(0, 64, got.data());
            });
            ASSERT_TRUE(read->returned_within(5000)) << "the read waited for the storage";
        }
        EXPECT_TRUE(HoldsSectors(got.data(), 0, 8, 1));
        EXPECT_TRUE(HoldsSectors(got.data() + 8 * 512, 8, 8, 2));
        EXPECT_TRUE(HoldsSectors(got.data() + 16 * 512, 16, 48, 1));
        ASSERT_EQ(boot.dev().sync(), 0);
        auto stored = ReadBack(boot, 0, 64);
        EXPECT_EQ(stored, got);
    });
}

TEST(QueueSync, TheNextWriteAfterASyncWaitsForTheQueueOnceOnly)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        auto sync = boot.dev().slot<cxnand_sync_t>(CXNAND_SYNC);
        std::optional<Blocking> honouring, next; // outlive the tokens
        TokenHeld token;
        // The gaps between the sector ranges keep these writes from merging, so each stays an
        // entry of its own.
        QueueWrite(boot, 0, 8, 1);
        QueueWrite(boot, 100, 8, 1);
        // Called while the test holds the token, so it has to return without waiting for the queue
        // to empty; the wait falls to the next write.
        sync();
        honouring.emplace([&] { QueueWrite(boot, 200, 8, 1); });
        EXPECT_FALSE(honouring->returned_within(300)) << "three queued, the sync let it go";
        token.release();
        ASSERT_TRUE(honouring->returned_within(20000));
        // The two earlier writes must be gone. What may remain is the write that waited, unless
        // the thread has taken it already.
        EXPECT_LE(QueuedWrites().size(), 1u);
        // The same pattern without a new sync: with the storage blocked again, the third write
        // must now return.
        TokenHeld again;
        QueueWrite(boot, 300, 8, 1);
        QueueWrite(boot, 400, 8, 1);
        next.emplace([&] { QueueWrite(boot, 500, 8, 1); });
        EXPECT_TRUE(next->returned_within(5000)) << "a sync request was honoured twice";
    });
}

TEST(QueueHoldBack, ALoneWriteReachesTheStorageAfterTwentyLongSleeps)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        uint64_t start = cx::kernel::platform_now_ns();
        QueueWrite(boot, 5, 1, 1);
        ASSERT_TRUE(ReportReaches(boot, CXNAND_KEY_BUF_DATA_SIZE, 0));
        uint64_t held_ms = (cx::kernel::platform_now_ns() - start) / 1000000;
        EXPECT_GE(held_ms, 1800u) << "the lone write was not held back";
        auto got = ReadBack(boot, 5, 1);
        EXPECT_TRUE(HoldsSectors(got.data(), 5, 1, 1));
    });
}

// With a pool the write is still queued when the call returns; without one it has reached the
// FTL in the caller.
TEST(QueueUnbuffered, WritesReachTheStorageInTheCallerOnlyWithoutAPool)
{
    for (uint32_t pool : {0u, 1u << 20}) {
        SCOPED_TRACE("pool " + std::to_string(pool));
        TestImage image;
        InBoot([&] {
            cx::basedrv::Settings s = DefaultSettings();
            s.pool_bytes = pool;
            Boot boot(image.path(), s, true, 1.0); // the lone write is held back for 2 s
            ASSERT_EQ(boot.dev().write(64, 8, Sectors(64, 8, 3).data()), 0);
            std::vector<uint8_t> stored(8 * 512);
            {
                TokenHeld token;
                // Reads the FTL directly, past the queue, and so sees only what has already left
                // the pool. The token keeps the thread out of the FTL meanwhile.
                ASSERT_EQ(FtlRead(0, 64, 8, stored.data()), 0);
            }
            // Checks both directions: without a pool the data must be there, with one it must not
            // be there yet.
            EXPECT_EQ(HoldsSectors(stored.data(), 64, 8, 3), pool == 0);
            auto got = ReadBack(boot, 64, 8);
            EXPECT_TRUE(HoldsSectors(got.data(), 64, 8, 3));
            ASSERT_EQ(boot.dev().sync(), 0);
        });
        InBoot([&] {
            Boot boot(image.path(), DefaultSettings());
            auto got = ReadBack(boot, 64, 8);
            EXPECT_TRUE(HoldsSectors(got.data(), 64, 8, 3)) << "not on the flash after the sync";
        });
    }
}

TEST(QueueReboot, WritesAndReadsAfterTheShutdownAreRefusedAndChangeNothing)
{
    for (uint32_t pool : {1u << 20, 0u}) {
        SCOPED_TRACE("pool " + std::to_string(pool));
        TestImage image;
        cx::basedrv::Settings s = DefaultSettings();
        s.pool_bytes = pool;
        InBoot([&] {
            Boot boot(image.path(), s);
            ASSERT_EQ(boot.dev().write(16, 8, Sectors(16, 8, 1).data()), 0);
            EXPECT_EQ(boot.dev().reboot(), 1);
            EXPECT_TRUE(cx::kernel::log_contains("cxnand_buffer_thread exit ... done"));
            auto write = boot.dev().slot<cxnand_queue_write_t>(CXNAND_QUEUE_WRITE);
            auto direct = boot.dev().slot<cxnand_direct_write_t>(CXNAND_DIRECT_WRITE);
            auto data = Sectors(16, 8, 2);
            EXPECT_EQ(write(16, 8, data.data(), 0), -ESHUTDOWN);
            EXPECT_EQ(direct(16, 8, data.data()), -ESHUTDOWN);
            // The storage is closed: reads into kernel memory (which would be handed to the
            // thread) and into user memory are refused, and none of them waits for the thread.
            auto read = boot.dev().slot<cxnand_queue_read_t>(CXNAND_QUEUE_READ);
            std::vector<uint8_t> user(8 * 512);
            u8* kbuf = static_cast<u8*>(kmalloc(8 * 512, GFP_KERNEL));
            for (u8* p : {kbuf, user.data()}) {
                Blocking r([&] { EXPECT_EQ(read(16, 8, p), -ESHUTDOWN); });
                ASSERT_TRUE(r.returned_within(5000)) << "a read after the thread's end hung";
            }
        });
        InBoot([&] {
            Boot boot(image.path(), DefaultSettings());
            auto got = ReadBack(boot, 16, 8);
            EXPECT_TRUE(HoldsSectors(got.data(), 16, 8, 1));
        });
    }
}

TEST(QueueRead, AReadTheStorageCannotDeliverReturnsEio)
{
    TestImage image;
    for (uint32_t pool : {1u << 20, 0u}) {
        SCOPED_TRACE("pool " + std::to_string(pool));
        cx::basedrv::Settings s = DefaultSettings();
        s.pool_bytes = pool;
        InBoot([&] {
            Boot boot(image.path(), s);
            auto read = boot.dev().slot<cxnand_queue_read_t>(CXNAND_QUEUE_READ);
            std::vector<uint8_t> user(8 * 512);
            u8* kbuf = static_cast<u8*>(kmalloc(8 * 512, GFP_KERNEL));
            uint32_t beyond = boot.dev().capacity(); // the FTL refuses the range
            for (u8* p : {user.data(), kbuf})
                EXPECT_EQ(read(beyond, 8, p), -EIO);
            if (pool == 0)
                return;
            // With the token busy, a read into kernel memory is handed to the thread, which
            // passes the result back.
            TokenHeld token;
            Blocking r([&] { EXPECT_EQ(read(beyond, 8, kbuf), -EIO); });
            ASSERT_TRUE(ReportReaches(boot, CXNAND_KEY_READ_COUNT, 1));
            token.release();
            ASSERT_TRUE(r.returned_within(5000));
            EXPECT_EQ(read(0, 8, kbuf), 0) << "the other sectors stay readable";
        });
    }
}

} // namespace
} // namespace fetest
