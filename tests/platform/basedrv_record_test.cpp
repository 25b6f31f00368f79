// The base driver stand-in without a module: the record it hands out and its refusals.
#include <gtest/gtest.h>

#include "block_device.h"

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

} // namespace
