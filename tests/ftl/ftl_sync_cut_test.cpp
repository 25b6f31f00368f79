// Synced data survives a power cut during later writes elsewhere.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ftl/ftl.h"
#include "ftl/ftl_state.h"
#include "ftl_board.h"
#include "nand_faults.h"

namespace ftltest {
namespace {

const Profile kSlc{"samsung-k9f1g08-f1-small", 4};

TEST(FtlSyncCut, SyncedSectorsSurviveACutDuringLaterWrites)
{
    const int seeds = getenv("CX_FTL_SYNC_SEEDS") ? atoi(getenv("CX_FTL_SYNC_SEEDS")) : 6;
    for (int seed = 1; seed <= seeds; seed++) {
        FtlImage image(kSlc);
        ASSERT_TRUE(image.ok()) << image.error();
        // The model: generation per sector after the sync (0..511), and which sectors the later
        // writes touched.
        std::vector<uint32_t> gen(1024, 0);
        std::vector<bool> touched(1024, false);
        std::mt19937 rng(seed);
        struct W {
            uint32_t lba, n, g;
        };
        std::vector<W> before, after;
        uint32_t g = 1;
        for (uint32_t lba = 0; lba < 512;) {
            uint32_t n = 1 + rng() % 64;
            if (lba + n > 512)
                n = 512 - lba;
            before.push_back({lba, n, g++});
            lba += n;
        }
        for (int i = 0; i < 60; i++) {
            uint32_t n = 1 + rng() % 24, lba = rng() % (512 - n);
            before.push_back({lba, n, g++});
        }
        for (const W& w : before)
            for (uint32_t s = 0; s < w.n; s++)
                gen[w.lba + s] = w.g;
        for (int i = 0; i < 1500; i++) {
            uint32_t n = 1 + rng() % 32, lba = 256 + rng() % (768 - n);
            after.push_back({lba, n, g++});
            for (uint32_t s = 0; s < n; s++)
                touched[lba + s] = true;
        }
        const uint64_t cut = 1 + rng() % 3000;
        BootResult a = Boot(image, [&](BootContext& ctx) {
            for (const W& w : before)
                FtlWrite(0, w.lba, w.n, Pattern(w.lba, w.n, w.g).data());
            FtlDelayWriteCacheEn(0);
            FtlDelayWriteCacheEn(1);
            std::vector<uint8_t> all(512 * 512);
            FtlRead(0, 0, 512, all.data());
            for (uint32_t lba = 0; lba < 512; lba++)
                if (gen[lba] != 0
                    && std::memcmp(&all[lba * 512], Pattern(lba, 1, gen[lba]).data(), 512) != 0) {
                    ctx.Fail("read-back after the sync: LBA " + std::to_string(lba));
                    break;
                }
            ctx.system().faults().power_loss_at(cx::hw::PowerLossOn::program_or_erase, cut);
            for (const W& w : after) {
                FtlWrite(0, w.lba, w.n, Pattern(w.lba, w.n, w.g).data());
                if (w.g % 3 == 0) { // the write-back thread's flush when its queue runs empty
                    FtlDelayWriteCacheEn(0);
                    FtlDelayWriteCacheEn(1);
                }
            }
        });
        ASSERT_TRUE(a.failure.empty()) << a.failure;
        BootResult b = Boot(image, [&](BootContext& ctx) {
            std::vector<uint8_t> buf(512);
            for (uint32_t lba = 0; lba < 512; lba++) {
                if (touched[lba] || gen[lba] == 0)
                    continue;
                FtlRead(0, lba, 1, buf.data());
                if (std::memcmp(buf.data(), Pattern(lba, 1, gen[lba]).data(), 512) != 0) {
                    uint32_t tag[2];
                    std::memcpy(tag, buf.data(), 8);
                    ctx.Fail("seed " + std::to_string(seed) + " cut " + std::to_string(cut)
                        + ": LBA " + std::to_string(lba) + " holds lba " + std::to_string(tag[0])
                        + " gen " + std::to_string(tag[1]) + " instead of gen "
                        + std::to_string(gen[lba]));
                    return;
                }
            }
        });
        ASSERT_TRUE(b.ok()) << b.failure;
    }
}

} // namespace
} // namespace ftltest
