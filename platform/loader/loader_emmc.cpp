// Writing the loader's ID data into an eMMC's boot partition 1 (see loader_emmc.h).
#include "loader_emmc.h"

#include <span>

#include "card_image.h"
#include "card_registers.h"
#include "loader_id_tables.h"

namespace cxloader {

// Describes the eMMC as a chip whose page, block and logical page are all one 512-byte sector, so
// that the sector builders used for NAND can serve it. The result reaches `out` only after the
// serial number has been accepted.
bool LoaderBuildEmmcIdData(
    uint32_t userSectors, const LoaderEmmcOptions& options, IdPage& out, std::string& error)
{
    LoaderChipDesc chip;
    chip.name = "emmc";
    chip.chipSelects = 1;
    chip.pageBytes = kSectorBytes;
    chip.pagesPerBlock = 1;
    LoaderGeometry g;
    g.largePage = 0;
    g.secPerPage = 1;
    g.secPerPhyPage = 1;
    g.secPerBlock = 1;
    g.secPerPhyBlock = 1;
    g.pagePerBlock = 1;
    g.totalSec = userSectors;
    // With one chip select, its share equals the total; the other entries of chipSec are not set
    // here.
    g.chipSec[0] = userSectors;
    g.manufIndex = kManufUnknown; // no NAND maker behind an eMMC
    IdPageParams params;
    params.chipInfo = LoaderChipInfoSector(chip, g);
    if (!LoaderSerialSector(options.serialNumber, params.serial, error))
        return false;
    out = LoaderBuildIdPage(chip, g, params);
    return true;
}

std::string LoaderFormatEmmc(cx::hw::CardImage& image, const LoaderEmmcOptions& options)
{
    // Checked before anything is built, so a card whose boot area is too small is refused without
    // a write.
    if (image.sectors(cx::hw::CardArea::boot1) < kIdPageSectors)
        return "loader: the card has no boot partition for the ID data";
    const uint64_t userSectors = image.sectors(cx::hw::CardArea::user);
    IdPage page;
    std::string error;
    if (!LoaderBuildEmmcIdData(uint32_t(userSectors), options, page, error))
        return "loader: " + error;
    if (!image.write(cx::hw::CardArea::boot1, 0, std::span<const uint8_t>(page)))
        return "loader: cannot write the ID data";
    return {};
}

std::string LoaderMakeEmmcImage(
    const std::string& path, uint32_t mebibytes, const LoaderEmmcOptions& options)
{
    // The upper bound keeps the sector count within 32 bits: 2097151 MiB times 2048 is 4294965248,
    // while one MiB more would wrap to 0.
    if (mebibytes == 0 || mebibytes > (1u << 21) - 1)
        return "loader: an eMMC of " + std::to_string(mebibytes)
            + " MiB is out of range (1 to 2097151)";
    std::string error;
    auto image = cx::hw::CardImage::create(path, cx::hw::emmc_identity(mebibytes * 2048u), &error);
    if (!image)
        return error;
    return LoaderFormatEmmc(*image, options);
}

} // namespace cxloader
