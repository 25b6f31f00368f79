// End to end on a board whose NAND flash is of no use: the whole module binds to the base driver,
// falls back to the eMMC, serves reads and writes from its user area through the front end, hands
// out the ID sectors the boot loader left in boot partition 1, and finds its data again after a
// reboot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emmc/emmc.h"
#include "frontend/storage_api.h"
#include "frontend_board.h"
#include "kernel_control.h"
#include "loader_emmc.h"
#include "nand/flash_init.h"
#include "nand/idblock_sysdata.h"

namespace emmctest {
namespace {

constexpr uint32_t kEmmcMiB = 64;
// A MiB holds 2048 sectors of 512 bytes, so the image has 64 * 2048 = 131072 sectors and the last
// valid one is 131071.
constexpr uint32_t kEmmcSectors = kEmmcMiB * 2048;
const char* const kSerial = "CX41-SN-EMMC-00042";

// The eMMC image the boot loader prepares for an eMMC board; removed when dropped.
class LoaderEmmcImage {
public:
    // The process id in the name keeps test processes that run side by side from sharing an image.
    LoaderEmmcImage()
        : path_(std::filesystem::temp_directory_path()
            / ("cx-e2e-" + std::to_string(getpid()) + ".emmc"))
    {
        cxloader::LoaderEmmcOptions options;
        options.serialNumber = kSerial;
        std::string error = cxloader::LoaderMakeEmmcImage(path_.string(), kEmmcMiB, options);
        // A fatal gtest assertion returns from its function and cannot be used in a constructor,
        // so a failed build of the image is only recorded here and the test body still runs on.
        EXPECT_EQ(error, "");
    }
    ~LoaderEmmcImage()
    {
        // The overload with an error code does not throw when the file cannot be removed, which
        // matters in a destructor.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

struct FlashCase {
    const char* name;
    cxloader::LoaderFormatMode mode;
};

class EmmcBoardTest : public ::testing::TestWithParam<FlashCase> { };

TEST_P(EmmcBoardTest, BootsOnTheEmmcServesTheFrontEndAndSurvivesAReboot)
{
    cxtest::BoardSpec spec("samsung-k9f1g08-f1-small");
    spec.loader.mode = GetParam().mode;
    fetest::TestImage flash(spec);
    // The image is declared outside both boots, so it outlives the first one and carries the
    // written sectors over to the second.
    LoaderEmmcImage emmc;
    cxloader::IdPage stored{};
    std::string error;
    cxloader::LoaderEmmcOptions options;
    options.serialNumber = kSerial;
    // The expected ID data is built from the same sector count and serial number as the image,
    // which is what allows the byte for byte comparison below.
    ASSERT_TRUE(cxloader::LoaderBuildEmmcIdData(kEmmcSectors, options, stored, error)) << error;

    // A failed ASSERT inside the lambda returns from the lambda alone; it does not leave the test
    // body.
    fetest::InBoot([&] {
        fetest::Boot boot(flash.path(), emmc.path(), fetest::DefaultSettings());
        ASSERT_TRUE(boot.dev().bound());
        EXPECT_EQ(gUseEmmc, 1u);
        EXPECT_EQ(boot.dev().capacity(), kEmmcSectors);
        ASSERT_NE(gIdDataBuf, nullptr);
        EXPECT_EQ(0, memcmp(gIdDataBuf, stored.data(), stored.size()));
        std::vector<uint8_t> sn(512);
        ASSERT_EQ(FtlGetSNSectorInfo(sn.data()), 0);
        // The string is built from all 512 bytes, embedded zeros included, so the serial number is
        // found wherever it stands in the sector.
        EXPECT_NE(std::string(sn.begin(), sn.end()).find(kSerial), std::string::npos);

        auto first = fetest::Sectors(0, 64, 1);
        // The 40 sectors end exactly at the capacity: 131032 to 131071.
        auto last = fetest::Sectors(kEmmcSectors - 40, 40, 1);
        ASSERT_EQ(boot.dev().write(0, 64, first.data()), 0);
        ASSERT_EQ(boot.dev().write(kEmmcSectors - 40, 40, last.data()), 0);
        // Sectors 10 to 14 are written again as generation 2. A read of 64 sectors must then give
        // 10 of generation 1, 5 of generation 2 and 49 of generation 1, which also shows that the
        // rewrite did not spill over its borders.
        auto rewrite = fetest::Sectors(10, 5, 2);
        ASSERT_EQ(boot.dev().write(10, 5, rewrite.data()), 0);
        std::vector<uint8_t> got(64 * 512);
        ASSERT_EQ(boot.dev().read(0, 64, got.data()), 0);
        EXPECT_TRUE(fetest::HoldsSectors(got.data(), 0, 10, 1));
        EXPECT_TRUE(fetest::HoldsSectors(got.data() + 10 * 512, 10, 5, 2));
        EXPECT_TRUE(fetest::HoldsSectors(got.data() + 15 * 512, 15, 49, 1));
        ASSERT_EQ(boot.dev().sync(), 0);
        EXPECT_EQ(boot.dev().reboot(), 1);
        EXPECT_TRUE(cx::kernel::log_contains("Emmc_Deinit"));
    });
    // Nothing is written in this boot, so the sectors it finds can only come from the eMMC image
    // left by the first one.
    fetest::InBoot([&] {
        fetest::Boot boot(flash.path(), emmc.path(), fetest::DefaultSettings());
        ASSERT_TRUE(boot.dev().bound());
        std::vector<uint8_t> got(64 * 512);
        ASSERT_EQ(boot.dev().read(0, 64, got.data(), cx::basedrv::BufferMemory::user), 0);
        EXPECT_TRUE(fetest::HoldsSectors(got.data(), 0, 10, 1));
        EXPECT_TRUE(fetest::HoldsSectors(got.data() + 10 * 512, 10, 5, 2));
        EXPECT_TRUE(fetest::HoldsSectors(got.data() + 15 * 512, 15, 49, 1));
        ASSERT_EQ(boot.dev().read(kEmmcSectors - 40, 40, got.data()), 0);
        EXPECT_TRUE(fetest::HoldsSectors(got.data(), kEmmcSectors - 40, 40, 1));
        std::vector<uint8_t> beyond(512);
        // Sector 131072 is the first one past the end, just after the last sector read above.
        EXPECT_NE(boot.dev().read(kEmmcSectors, 1, beyond.data()), 0);
    });
}

// Each name becomes the suffix of a test name, so it may hold only letters, digits and
// underscores.
const FlashCase kFlashes[] = {
    {"blank_flash", cxloader::LoaderFormatMode::kBlank},
    {"flash_without_bad_block_table", cxloader::LoaderFormatMode::kIdBlockOnly},
};

INSTANTIATE_TEST_SUITE_P(NoUsableNand, EmmcBoardTest, ::testing::ValuesIn(kFlashes),
    [](const ::testing::TestParamInfo<FlashCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace emmctest
