// Many callers on one device, as a block layer sends them: writer and reader threads on random
// overlapping ranges, into kernel and user memory, with syncs between, checked against a model
// of the contents; then a reboot and a cold read-back. And a power cut after a sync: everything
// acknowledged before the sync reads back at the next boot, or one of the writes begun after it.
//
// The model keeps a version per sector. A writer takes the model lock for its whole write, so the
// versions it bumps are acknowledged when the lock is given back; a reader notes the versions of
// its range before and after its read, and each sector it gets must be whole and hold a version
// between the two: never older than what was acknowledged before the read began.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "frontend/cxnand_buffer.h"
#include "frontend_board.h"
#include "torture/durability.h"

namespace fetest {
namespace {

constexpr uint32_t kSpan = 1024; // sectors the threads work on

struct Model {
    std::mutex lock;
    std::vector<uint32_t> version = std::vector<uint32_t>(kSpan, 0);
};

void WriterLoop(Boot& boot, Model& model, unsigned seed, int ops)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < ops; ++i) {
        uint32_t count = 1 + rng() % 48;
        uint32_t sector = rng() % (kSpan - count);
        auto mem = rng() % 2 ? cx::basedrv::BufferMemory::user : cx::basedrv::BufferMemory::kernel;
        std::lock_guard guard(model.lock);
        std::vector<uint8_t> data(size_t{count} * 512);
        for (uint32_t k = 0; k < count; ++k)
            FillSector(data.data() + size_t{k} * 512, sector + k, ++model.version[sector + k]);
        ASSERT_EQ(boot.dev().write(sector, count, data.data(), mem), 0);
    }
}

void ReaderLoop(Boot& boot, Model& model, unsigned seed, int ops)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> buf;
    for (int i = 0; i < ops; ++i) {
        uint32_t count = 1 + rng() % 40;
        uint32_t sector = rng() % (kSpan - count);
        auto mem = rng() % 2 ? cx::basedrv::BufferMemory::user : cx::basedrv::BufferMemory::kernel;
        std::vector<uint32_t> low(count), high(count);
        {
            std::lock_guard guard(model.lock);
            std::copy_n(model.version.begin() + sector, count, low.begin());
        }
        buf.assign(size_t{count} * 512, 0);
        ASSERT_EQ(boot.dev().read(sector, count, buf.data(), mem), 0);
        {
            std::lock_guard guard(model.lock);
            std::copy_n(model.version.begin() + sector, count, high.begin());
        }
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* s = buf.data() + size_t{k} * 512;
            auto tag = ReadTag(s);
            if (low[k] == 0 && !tag)
                continue; // never written before the read: anything not ours is the old content
            ASSERT_TRUE(tag) << "sector " << sector + k << " torn or foreign";
            ASSERT_EQ(tag->sector, sector + k);
            ASSERT_GE(tag->version, low[k]) << "sector " << sector + k << " stale";
            ASSERT_LE(tag->version, high[k]) << "sector " << sector + k << " from the future";
        }
    }
}

void ExpectHoldsModel(Boot& boot, const std::vector<uint32_t>& version)
{
    std::vector<uint8_t> buf(size_t{kSpan} * 512);
    ASSERT_EQ(boot.dev().read(0, kSpan, buf.data()), 0);
    for (uint32_t s = 0; s < kSpan; ++s) {
        if (version[s] == 0)
            continue;
        auto tag = ReadTag(buf.data() + size_t{s} * 512);
        ASSERT_TRUE(tag && tag->sector == s && tag->version == version[s])
            << "sector " << s << " expected version " << version[s];
    }
}

TEST(ManyCallers, WritersReadersAndSyncsAgreeWithTheModelThenAColdReadBack)
{
    TestImage image;
    int ops = getenv("CX_FRONTEND_LONG") ? 2000 : 120;
    std::vector<uint32_t> final;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        Model model;
        std::atomic<bool> writing{true};
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < 3; ++w)
            threads.emplace_back([&, w] { WriterLoop(boot, model, 100 + w, ops); });
        for (unsigned r = 0; r < 3; ++r)
            threads.emplace_back([&, r] { ReaderLoop(boot, model, 200 + r, ops); });
        std::thread syncer([&] {
            while (writing.load()) {
                EXPECT_EQ(boot.dev().sync(), 0);
                usleep(2000);
            }
        });
        for (auto& t : threads)
            t.join();
        writing.store(false);
        syncer.join();
        ExpectHoldsModel(boot, model.version);
        EXPECT_EQ(boot.dev().reboot(), 1);
    });
    // Every write bumps the version of each of its sectors, so the newest contents of a sector
    // carry the number of writes that covered it, whatever order the threads ran in: the cold
    // boot recomputes that number from the writers' seeds.
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        std::vector<uint8_t> buf(size_t{kSpan} * 512);
        ASSERT_EQ(boot.dev().read(0, kSpan, buf.data()), 0);
        std::vector<uint32_t> written(kSpan, 0);
        for (unsigned w = 0; w < 3; ++w) {
            std::mt19937 rng(100 + w);
            for (int i = 0; i < ops; ++i) {
                uint32_t count = 1 + rng() % 48;
                uint32_t sector = rng() % (kSpan - count);
                rng();
                for (uint32_t k = 0; k < count; ++k)
                    written[sector + k]++;
            }
        }
        for (uint32_t s = 0; s < kSpan; ++s) {
            if (written[s] == 0)
                continue;
            auto tag = ReadTag(buf.data() + size_t{s} * 512);
            ASSERT_TRUE(tag && tag->sector == s) << "sector " << s << " lost or torn";
            EXPECT_EQ(tag->version, written[s]) << "sector " << s << " not the newest write";
        }
    });
}

// Writes `count` sectors at `sector` with version `version` and tag `tag`.
void WriteTagged(Boot& boot, uint32_t sector, uint32_t count, uint32_t version, uint32_t tag)
{
    ASSERT_EQ(boot.dev().write(sector, count, Sectors(sector, count, version, tag).data()), 0);
}

// The writes before the sync: the whole first half of the span, then rewrites inside it. Returns
// the version each sector holds afterwards.
std::vector<uint32_t> SyncedPhase(Boot* boot)
{
    std::vector<uint32_t> version(kSpan, 0);
    std::mt19937 rng(7);
    for (uint32_t s = 0; s < kSpan / 2;) {
        uint32_t count = std::min<uint32_t>(1 + rng() % 64, kSpan / 2 - s);
        if (boot != nullptr)
            WriteTagged(*boot, s, count, 1, 0);
        for (uint32_t k = 0; k < count; ++k)
            version[s + k] = 1;
        s += count;
    }
    for (uint32_t i = 0; i < 60; ++i) {
        uint32_t count = 1 + rng() % 24;
        uint32_t sector = rng() % (kSpan / 2 - count);
        if (boot != nullptr)
            WriteTagged(*boot, sector, count, 2 + i, 0);
        for (uint32_t k = 0; k < count; ++k)
            version[sector + k] = 2 + i;
    }
    return version;
}

// The unsynced writes after the sync: write v (1, 2, ...) of writer tag 1 over the upper three
// quarters of the span, the same sequence in the child that writes them and in the parent that
// checks.
struct UnsyncedWrite {
    uint32_t sector, count;
};
UnsyncedWrite NextUnsynced(std::mt19937& rng)
{
    const uint32_t count = 1 + rng() % 32;
    const uint32_t sector = kSpan / 4 + rng() % (kSpan * 3 / 4 - count);
    return {sector, count};
}

TEST(PowerCut, EverythingAcknowledgedBeforeASyncReadsBackAfterTheCut)
{
    TestImage image;
    // How many unsynced writes the child has begun: shared with the parent, which kills the
    // child at any instant (a report through the pipe could hold the writer up).
    void* shared = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE,
        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* begun = new (shared) std::atomic<uint32_t>(0);
    for (int cut_after_ms : {0, 15, 60}) {
        SCOPED_TRACE("cut " + std::to_string(cut_after_ms) + " ms after the sync");
        begun->store(0);
        cxtest::Child first([&](cxtest::ChildReport& report) {
            Boot boot(image.path(), DefaultSettings(), true, 1.0);
            SyncedPhase(&boot);
            ASSERT_EQ(boot.dev().sync(), 0);
            report.Put("synced", 1);
            // Unsynced writes over the upper half of the synced range and beyond, until the cut.
            std::mt19937 rng(11);
            for (uint32_t v = 1;; ++v) {
                const UnsyncedWrite w = NextUnsynced(rng);
                begun->store(v);
                WriteTagged(boot, w.sector, w.count, v, 1);
            }
        });
        ASSERT_TRUE(first.WaitFor("synced")) << "the first boot did not reach its sync";
        usleep(cut_after_ms * 1000);
        first.Kill();

        // Per sector what the sync made durable (writer tag 0, its version) and the unsynced
        // writes begun on it since (tag 1): after the cut it holds one of them.
        using Content = std::pair<uint32_t, uint32_t>; // writer tag, version
        std::vector<cxboard::torture::UnitDurability<Content>> sectors;
        for (uint32_t version : SyncedPhase(nullptr))
            sectors.emplace_back(Content{0, version});
        std::mt19937 rng(11);
        for (uint32_t v = 1; v <= begun->load(); ++v) {
            const UnsyncedWrite w = NextUnsynced(rng);
            for (uint32_t k = 0; k < w.count && w.sector + k < kSpan; ++k)
                sectors[w.sector + k].sent(Content{1, v});
        }
        const std::vector<uint32_t> expected = SyncedPhase(nullptr);
        InBoot([&] {
            Boot boot(image.path(), DefaultSettings());
            std::vector<uint8_t> buf(size_t{kSpan} * 512);
            ASSERT_EQ(boot.dev().read(0, kSpan, buf.data()), 0);
            for (uint32_t s = 0; s < kSpan / 2; ++s) {
                auto tag = ReadTag(buf.data() + size_t{s} * 512);
                ASSERT_TRUE(
                    tag && tag->sector == s && sectors[s].may_hold(Content{tag->tag, tag->version}))
                    << "sector " << s << " lost what the sync acknowledged (version " << expected[s]
                    << "): holds "
                    << (tag ? "sector " + std::to_string(tag->sector) + " version "
                                   + std::to_string(tag->version) + " tag "
                                   + std::to_string(tag->tag)
                            : std::string("no valid contents"));
            }
            EXPECT_EQ(boot.dev().reboot(), 1);
        });
    }
    munmap(shared, sizeof(std::atomic<uint32_t>));
}

// Four writers inside the module at once, on disjoint ranges, straight through the queued-write
// operation (a block layer calls it from many tasks): the writer mutex lets one at a time take
// pool space and enter the queue, so the queue keeps the pool's allocation order.
TEST(ManyWriters, FourWritersOnDisjointRangesKeepEverySectorOfTheirs)
{
    TestImage image;
    constexpr uint32_t kRange = 256;
    constexpr uint32_t kVersions = 8;
    InBoot([&] {
        // A small pool, so that the writers often wait for space beside each other.
        cx::basedrv::Settings s = DefaultSettings();
        s.pool_bytes = 64 * 512;
        Boot boot(image.path(), s);
        auto queue_write = boot.dev().slot<cxnand_queue_write_t>(CXNAND_QUEUE_WRITE);
        std::vector<std::thread> writers;
        for (uint32_t w = 0; w < 4; ++w)
            writers.emplace_back([&, w] {
                std::mt19937 rng(300 + w);
                for (uint32_t v = 1; v <= kVersions; ++v)
                    for (uint32_t s = w * kRange; s < (w + 1) * kRange;) {
                        uint32_t n = std::min<uint32_t>(1 + rng() % 24, (w + 1) * kRange - s);
                        auto data = Sectors(s, n, v);
                        EXPECT_EQ(queue_write(s, n, data.data(), 0), 0);
                        s += n;
                    }
            });
        for (auto& t : writers)
            t.join();
        ASSERT_EQ(boot.dev().sync(), 0);
        std::vector<uint8_t> buf(size_t{4 * kRange} * 512);
        ASSERT_EQ(boot.dev().read(0, 4 * kRange, buf.data()), 0);
        EXPECT_TRUE(HoldsSectors(buf.data(), 0, 4 * kRange, kVersions));
    });
}

// The direct write and the write-cache switch, called while queued writes keep the thread busy:
// both wait their turn (token and writer mutex), so the storage below, which is not reentrant,
// runs one call at a time, and each range reads back as its writer left it.
TEST(ManyCallers, DirectWritesAndTheCacheSwitchRunBesideTheQueue)
{
    TestImage image;
    constexpr uint32_t kRange = 256;
    constexpr uint32_t kVersions = 6;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        auto direct = boot.dev().slot<cxnand_direct_write_t>(CXNAND_DIRECT_WRITE);
        auto cache_en = boot.dev().slot<cxnand_write_cache_en_t>(CXNAND_WRITE_CACHE_EN);
        std::atomic<bool> writing{true};
        std::thread queued([&] {
            for (uint32_t v = 1; v <= kVersions; ++v)
                for (uint32_t s = 0; s < kRange; s += 16)
                    EXPECT_EQ(boot.dev().write(s, 16, Sectors(s, 16, v).data()), 0);
        });
        std::thread unqueued([&] {
            for (uint32_t v = 1; v <= kVersions; ++v)
                for (uint32_t s = kRange; s < 2 * kRange; s += 24) {
                    uint32_t n = std::min<uint32_t>(24, 2 * kRange - s);
                    auto data = Sectors(s, n, v);
                    EXPECT_EQ(direct(s, n, data.data()), 0);
                }
        });
        std::thread switcher([&] {
            while (writing.load()) {
                cache_en(0);
                cache_en(1);
                usleep(500);
            }
        });
        queued.join();
        unqueued.join();
        writing.store(false);
        switcher.join();
        ASSERT_EQ(boot.dev().sync(), 0);
        std::vector<uint8_t> buf(size_t{2 * kRange} * 512);
        ASSERT_EQ(boot.dev().read(0, 2 * kRange, buf.data()), 0);
        EXPECT_TRUE(HoldsSectors(buf.data(), 0, 2 * kRange, kVersions));
    });
}

// A reboot while readers keep taking the access token: the shutdown waits for the token and
// drains every queued write, whatever the readers do.
TEST(RebootWithReaders, EveryAcknowledgedWriteIsDrained)
{
    TestImage image;
    constexpr uint32_t kWrites = 32;
    for (uint32_t round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        InBoot([&] {
            Boot boot(image.path(), DefaultSettings());
            auto read = boot.dev().slot<cxnand_queue_read_t>(CXNAND_QUEUE_READ);
            std::atomic<bool> stop{false};
            std::vector<std::thread> readers;
            // Queued while the token is held, so that all of them wait for the thread; with a
            // gap between them, so that none merges.
            wait_for_completion(&cxnand_ops_done);
            for (uint32_t i = 0; i < kWrites; ++i)
                ASSERT_EQ(boot.dev().write(i * 16, 8, Sectors(i * 16, 8, round).data()), 0);
            for (uint32_t r = 0; r < 4; ++r)
                readers.emplace_back([&, r] {
                    std::vector<uint8_t> buf(64 * 512);
                    while (!stop.load())
                        read(600 + r * 64, 64, buf.data());
                });
            complete(&cxnand_ops_done);
            EXPECT_EQ(boot.dev().reboot(), 1);
            stop.store(true);
            for (auto& t : readers)
                t.join();
        });
        InBoot([&] {
            Boot boot(image.path(), DefaultSettings());
            std::vector<uint8_t> buf(8 * 512);
            for (uint32_t i = 0; i < kWrites; ++i) {
                ASSERT_EQ(boot.dev().read(i * 16, 8, buf.data()), 0);
                EXPECT_TRUE(HoldsSectors(buf.data(), i * 16, 8, round)) << "write " << i;
            }
        });
    }
}

} // namespace
} // namespace fetest
