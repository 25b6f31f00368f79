// The eMMC fallback of the storage start-up, through the front end: a flash without the FTL's
// format leaves the storage to the eMMC, whose user area then serves every request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "card_faults.h"
#include "card_registers.h"
#include "emmc/emmc.h"
#include "frontend/cxnand_buffer.h"
#include "frontend/read_cache.h"
#include "frontend/storage_api.h"
#include "frontend_board.h"
#include "kernel_control.h"

namespace fetest {
namespace {

// At 512 bytes a sector, 0x20000 is 131072 sectors, so the valid sectors run from 0 to 0x1ffff.
constexpr uint32_t kEmmcSectors = 0x20000; // 64 MiB user area

cxtest::BoardSpec FlashWithoutFtl()
{
    cxtest::BoardSpec spec("samsung-k9f1g08-f1-small");
    spec.loader.mode = cxloader::LoaderFormatMode::kIdBlockOnly;
    return spec;
}

// Each round writes in one child process and reads back in a second. The second starts with zeroed
// statics, so what it reads can only have come from the card image.
TEST(EmmcFallback, WithoutTheFtlTheEmmcServesAndKeepsItsDataAcrossAReboot)
{
    TestImage flash(FlashWithoutFtl());
    TestEmmcImage emmc(kEmmcSectors);
    // Both rounds share one flash and one card image, so the second, with no pool, starts on the
    // card the first one left.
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
            // The version depends on the pool size because both rounds write the same sectors:
            // 1048577 in the first, 1 in the second. Data left over from the first round therefore
            // cannot pass for the second round's write.
            auto data = Sectors(1000, 100, 1 + pool);
            ASSERT_EQ(boot.dev().write(1000, 100, data.data()), 0);
            std::vector<uint8_t> got(100 * 512);
            ASSERT_EQ(boot.dev().read(1000, 100, got.data(), cx::basedrv::BufferMemory::user), 0);
            EXPECT_TRUE(HoldsSectors(got.data(), 1000, 100, 1 + pool));
            // A failing device-manager read is logged and passed up unchanged.
            wait_for_completion(&cxnand_ops_done);
            // NandReadRaw is called directly here, past the module's own locking, so the access
            // token is held around it.
            u8* kbuf = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
            // Sectors count from 0, so UserCapSize is the first one past the end and the read has
            // to fail.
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

TEST(EmmcFallback, UnbufferedWritesFromUserMemoryReachTheCard)
{
    TestImage flash(FlashWithoutFtl());
    TestEmmcImage emmc(kEmmcSectors);
    cx::basedrv::Settings s = DefaultSettings();
    s.pool_bytes = 0;
    InBoot([&] {
        Boot boot(flash.path(), emmc.path(), s);
        // Longer than one trip through the bounce buffer, and a short one.
        auto data = Sectors(2000, 300, 1);
        ASSERT_EQ(boot.dev().write(2000, 300, data.data(), cx::basedrv::BufferMemory::user), 0);
        auto direct = boot.dev().slot<cxnand_direct_write_t>(CXNAND_DIRECT_WRITE);
        auto more = Sectors(3000, 40, 1);
        ASSERT_EQ(direct(3000, 40, more.data()), 0);
        ASSERT_EQ(boot.dev().sync(), 0);
        EXPECT_EQ(boot.dev().reboot(), 1);
    });
    InBoot([&] {
        Boot boot(flash.path(), emmc.path(), s);
        std::vector<uint8_t> got(300 * 512);
        ASSERT_EQ(boot.dev().read(2000, 300, got.data()), 0);
        EXPECT_TRUE(HoldsSectors(got.data(), 2000, 300, 1));
        ASSERT_EQ(boot.dev().read(3000, 40, got.data()), 0);
        EXPECT_TRUE(HoldsSectors(got.data(), 3000, 40, 1));
    });
}

// Exists only to give the interrupt request below a handler to register.
irqreturn_t NoInterrupt(int, void*) { return IRQ_HANDLED; }

TEST(EmmcFallback, AFailedSwitchBackToTheUserAreaRefusesTheStartUpAndFreesTheInterrupt)
{
    TestImage flash(FlashWithoutFtl());
    TestEmmcImage emmc(kEmmcSectors);
    // The switch back is the start-up's last CMD6: count them in a clean start-up.
    int counted[2];
    // The child has its own copy of memory, so a count kept in a variable would be lost when it
    // ends. The pipe is opened before the child starts, so both processes hold it.
    ASSERT_EQ(pipe(counted), 0);
    InBoot([&] {
        // The module is left unbound so that the fault rule is in place before the start-up sends
        // its first command.
        Boot boot(flash.path(), emmc.path(), DefaultSettings(), false);
        cx::hw::CardFaultRule count;
        count.kind = cx::hw::CardFaultKind::busy;
        count.command = 6;
        // With no limit on its firings, the rule matches every CMD6, and its hit count is the
        // number of switches.
        count.times = cx::hw::kFaultAlways;
        boot.emmc()->faults().add(count);
        ASSERT_EQ(boot.dev().bind(), 0);
        uint64_t switches = boot.emmc()->faults().hits();
        ASSERT_EQ(write(counted[1], &switches, sizeof switches), ssize_t(sizeof switches));
    });
    uint64_t switches = 0;
    ASSERT_EQ(read(counted[0], &switches, sizeof switches), ssize_t(sizeof switches));
    close(counted[0]);
    close(counted[1]);
    // This also keeps the skip count below from wrapping: switches - 1 needs at least one switch.
    ASSERT_GE(switches, 2u) << "the start-up selects boot partition 1 and the user area again";
    InBoot([&] {
        Boot boot(flash.path(), emmc.path(), DefaultSettings(), false);
        cx::hw::CardFaultRule back;
        back.kind = cx::hw::CardFaultKind::switch_error;
        back.command = 6;
        // Lets all switches but the last succeed: with 2 counted, 1 is skipped and the second
        // fails. This relies on both start-ups sending the same number of CMD6.
        back.skip = unsigned(switches - 1);
        boot.emmc()->faults().add(back);
        EXPECT_EQ(boot.dev().bind(), -ENXIO);
        EXPECT_TRUE(cx::kernel::log_contains("the user area cannot be selected again"));
        // The flags are 0, so the line is not shared, and the request succeeds only if no handler
        // is still registered on interrupt 57.
        EXPECT_EQ(request_threaded_irq(57, NoInterrupt, nullptr, 0, "test", nullptr), 0)
            << "the failed load left the eMMC interrupt handler registered";
        EXPECT_EQ(cx::kernel::kernel_restart(SYS_RESTART), 0);
    });
}

} // namespace
} // namespace fetest
