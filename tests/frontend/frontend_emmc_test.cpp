// The eMMC fallback of the storage start-up, through the front end: a flash without the FTL's
// format leaves the storage to the eMMC, whose user area then serves every request.
#include <gtest/gtest.h>

#include <vector>

#include "card_registers.h"
#include "emmc/emmc.h"
#include "frontend/cxnand_buffer.h"
#include "frontend/read_cache.h"
#include "frontend/storage_api.h"
#include "frontend_board.h"
#include "kernel_control.h"

namespace fetest {
namespace {

constexpr uint32_t kEmmcSectors = 0x20000; // 64 MiB user area

cxtest::BoardSpec FlashWithoutFtl()
{
    cxtest::BoardSpec spec("samsung-k9f1g08-f1-small");
    spec.loader.mode = cxloader::LoaderFormatMode::kIdBlockOnly;
    return spec;
}

TEST(EmmcFallback, WithoutTheFtlTheEmmcServesAndKeepsItsDataAcrossAReboot)
{
    TestImage flash(FlashWithoutFtl());
    TestEmmcImage emmc(kEmmcSectors);
    for (uint32_t pool : {1u << 20, 0u}) {
        SCOPED_TRACE("pool " + std::to_string(pool));
        cx::basedrv::Settings s = DefaultSettings();
        s.pool_bytes = pool;
        s.sys_area_sectors = 0x2000;
        InBoot([&] {
            Boot boot(flash.path(), emmc.path(), s);
            ASSERT_TRUE(boot.dev().bound());
            EXPECT_EQ(gUseEmmc, 1u);
            EXPECT_TRUE(cx::kernel::log_contains("EMMC_Init ret = 0 20110706!"));
            EXPECT_EQ(boot.dev().capacity(), UserCapSize);
            EXPECT_EQ(UserCapSize, kEmmcSectors);
            EXPECT_EQ(gReadCacheSize, 16u);
            // The system area is the FTL's concern: the eMMC path takes the size and does nothing.
            EXPECT_EQ(NandSetSysProtAddr(0x1234), 0x1234);
            auto data = Sectors(1000, 100, 1 + pool);
            ASSERT_EQ(boot.dev().write(1000, 100, data.data()), 0);
            std::vector<uint8_t> got(100 * 512);
            ASSERT_EQ(boot.dev().read(1000, 100, got.data(), cx::basedrv::BufferMemory::user), 0);
            EXPECT_TRUE(HoldsSectors(got.data(), 1000, 100, 1 + pool));
            // A failing device-manager read is logged and passed up unchanged.
            wait_for_completion(&cxnand_ops_done);
            u8* kbuf = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
            EXPECT_NE(NandReadRaw(UserCapSize, 1, kbuf), 0);
            complete(&cxnand_ops_done);
            EXPECT_TRUE(cx::kernel::log_contains("SDM_READ ERROR ret = "));
            ASSERT_EQ(boot.dev().sync(), 0);
            EXPECT_EQ(boot.dev().reboot(), 1);
        });
        InBoot([&] {
            Boot boot(flash.path(), emmc.path(), s);
            std::vector<uint8_t> got(100 * 512);
            ASSERT_EQ(boot.dev().read(1000, 100, got.data()), 0);
            EXPECT_TRUE(HoldsSectors(got.data(), 1000, 100, 1 + pool));
        });
    }
}

} // namespace
} // namespace fetest
