// The read cache and the storage API's cutting of reads, over the real FTL: hits without a
// storage call, the bypass of long reads, the invalidation window, the replacement of the oldest
// line, the line-by-line path for buffers below kernel memory, and a failed fill.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "frontend/cxnand_buffer.h"
#include "frontend/read_cache.h"
#include "frontend/storage_api.h"
#include "frontend_board.h"

namespace fetest {
namespace {

// A boot whose first 640 sectors hold version 1, synced; then the token is held so that the
// test alone calls the storage API.
class CacheBoot {
public:
    explicit CacheBoot(const std::string& image) : boot_(image, DefaultSettings())
    {
        EXPECT_EQ(boot_.dev().write(0, 640, Sectors(0, 640, 1).data()), 0);
        EXPECT_EQ(boot_.dev().sync(), 0);
        wait_for_completion(&cxnand_ops_done);
        NandReadCacheInit(8); // every line invalid
    }
    ~CacheBoot() { complete(&cxnand_ops_done); }
    Boot& boot() { return boot_; }

private:
    Boot boot_;
};

std::set<uint32_t> ValidLines()
{
    std::set<uint32_t> out;
    for (unsigned i = 0; i < gMaxNandReadCache; ++i)
        if (gReadCache[i].valid)
            out.insert(gReadCache[i].startSec);
    return out;
}

TEST(ReadCache, AFilledLineServesLaterReadsInsideItWithoutTheStorage)
{
    TestImage image;
    InBoot([&] {
        CacheBoot cb(image.path());
        std::vector<uint8_t> buf(8 * 512);
        ASSERT_EQ(NandReadBuf(13, 1, buf.data()), 0);
        EXPECT_TRUE(HoldsSectors(buf.data(), 13, 1, 1));
        EXPECT_EQ(ValidLines(), (std::set<uint32_t>{8}));
        uint64_t reads = cb.boot().page_reads();
        ASSERT_EQ(NandReadBuf(9, 4, buf.data()), 0);
        EXPECT_TRUE(HoldsSectors(buf.data(), 9, 4, 1));
        EXPECT_EQ(cb.boot().page_reads(), reads) << "a hit reached the storage";

        // More than a line goes straight to the storage and leaves the cache as it was.
        std::vector<ReadCacheLine> before(gReadCache, gReadCache + gMaxNandReadCache);
        std::vector<uint8_t> nine(9 * 512);
        ASSERT_EQ(NandReadBuf(0, 9, nine.data()), 0);
        EXPECT_TRUE(HoldsSectors(nine.data(), 0, 9, 1));
        EXPECT_EQ(0, std::memcmp(before.data(), gReadCache, before.size() * sizeof(ReadCacheLine)));
    });
}

TEST(ReadCache, AWriteDropsTheLinesWithinOneLineOfItsRange)
{
    struct Case {
        uint32_t sector, count;
        std::set<uint32_t> kept;
    };
    // Lines 0, 8, 16, 24 and 32 cached; L = 8.
    const std::vector<Case> cases = {
        {13, 1, {0, 24, 32}}, // window 5..22
        {3, 1, {16, 24, 32}}, // window 0..12
        {16, 8, {0}},         // window 8..32: both ends included
        {40, 8, {0, 8, 16, 24}},
    };
    TestImage image;
    InBoot([&] {
        CacheBoot cb(image.path());
        std::vector<uint8_t> buf(512);
        for (const Case& c : cases) {
            SCOPED_TRACE("write " + std::to_string(c.sector) + "+" + std::to_string(c.count));
            NandReadCacheInit(8);
            for (uint32_t line : {0u, 8u, 16u, 24u, 32u})
                ASSERT_EQ(NandReadBuf(line, 1, buf.data()), 0);
            NandReadBufInvalid(c.sector, c.count);
            EXPECT_EQ(ValidLines(), c.kept);
        }
    });
}

TEST(ReadCache, AMissReplacesTheOldestLineOnceAllAreValid)
{
    TestImage image;
    InBoot([&] {
        CacheBoot cb(image.path());
        std::vector<uint8_t> buf(512);
        for (uint32_t i = 0; i < gMaxNandReadCache; ++i)
            ASSERT_EQ(NandReadBuf(i * 8, 1, buf.data()), 0);
        ASSERT_EQ(ValidLines().size(), gMaxNandReadCache);
        ASSERT_EQ(NandReadBuf(0, 1, buf.data()), 0); // line 0 becomes the newest; line 8 oldest
        ASSERT_EQ(NandReadBuf(600, 1, buf.data()), 0);
        EXPECT_TRUE(HoldsSectors(buf.data(), 600, 1, 1));
        std::set<uint32_t> lines = ValidLines();
        EXPECT_EQ(lines.count(8), 0u) << "the oldest line was kept";
        EXPECT_EQ(lines.count(0), 1u);
        EXPECT_EQ(lines.count(600), 1u);
        std::set<unsigned> ages;
        for (unsigned i = 0; i < gMaxNandReadCache; ++i)
            ages.insert(gReadCache[i].age);
        EXPECT_EQ(ages.size(), gMaxNandReadCache) << "ages are no longer a permutation";
    });
}

TEST(StorageRead, WholeLinesIntoKernelMemoryBypassTheCacheOthersGoThroughIt)
{
    TestImage image;
    InBoot([&] {
        CacheBoot cb(image.path());
        u8* kernel = static_cast<u8*>(kmalloc(16 * 512, GFP_KERNEL));
        ASSERT_EQ(NandRead(6, 16, kernel), 0); // 6..21
        EXPECT_TRUE(HoldsSectors(kernel, 6, 16, 1));
        EXPECT_EQ(ValidLines(), (std::set<uint32_t>{0, 16}));
        NandReadCacheInit(8);
        std::vector<uint8_t> user(16 * 512);
        ASSERT_EQ(NandRead(6, 16, user.data()), 0);
        EXPECT_TRUE(HoldsSectors(user.data(), 6, 16, 1));
        EXPECT_EQ(ValidLines(), (std::set<uint32_t>{0, 8, 16}));
        EXPECT_EQ(NandRead(6, 0, user.data()), 0);
        kfree(kernel);
    });
}

TEST(StorageRead, AFailedPieceFailsTheReadLeavesNoLineAndTheOtherPiecesAreFilled)
{
    TestImage image;
    InBoot([&] {
        CacheBoot cb(image.path());
        uint32_t cap = NandGetCapacity();
        ASSERT_EQ(cb.boot().dev().write(cap - 8, 8, Sectors(cap - 8, 8, 2).data()), 0);
        complete(&cxnand_ops_done);
        ASSERT_EQ(cb.boot().dev().sync(), 0);
        wait_for_completion(&cxnand_ops_done);
        // The last 4 sectors of the storage, then 4 beyond it: the second piece fails.
        std::vector<uint8_t> buf(8 * 512);
        EXPECT_EQ(NandRead(cap - 4, 8, buf.data()), -1);
        EXPECT_TRUE(HoldsSectors(buf.data(), cap - 4, 4, 2));
        EXPECT_EQ(ValidLines().count(cap), 0u) << "a failed fill left its line valid";
    });
}

TEST(ReadCache, AReadAfterAWriteNeverSeesTheLinesOldContents)
{
    TestImage image;
    InBoot([&] {
        Boot boot(image.path(), DefaultSettings());
        ASSERT_EQ(boot.dev().write(0, 64, Sectors(0, 64, 1).data()), 0);
        ASSERT_EQ(boot.dev().sync(), 0);
        std::vector<uint8_t> buf(512);
        ASSERT_EQ(boot.dev().read(13, 1, buf.data(), cx::basedrv::BufferMemory::user), 0);
        ASSERT_EQ(boot.dev().write(12, 1, Sectors(12, 1, 2).data()), 0);
        ASSERT_EQ(boot.dev().sync(), 0);
        for (uint32_t s : {12u, 13u}) {
            ASSERT_EQ(boot.dev().read(s, 1, buf.data(), cx::basedrv::BufferMemory::user), 0);
            EXPECT_TRUE(HoldsSectors(buf.data(), s, 1, s == 12 ? 2 : 1));
        }
    });
}

} // namespace
} // namespace fetest
