// Building the ID page and the flash-info record (see loader_id_block.h).
#include "loader_id_block.h"

#include <algorithm>
#include <cstring>

#include "loader_id_tables.h"
#include "loader_rc4.h"
#include "loader_settings.h"

namespace cxloader {

namespace {

// Geometry and chip data become stored bytes here: the ID sectors start zeroed, are filled field
// by field and are copied whole into 512-byte sectors. The record position and the plain
// chip-information and serial sectors must be ready first, because the ID page builder takes them
// as parameters and enciphers its own copies. The flash-info record is built separately and has to
// come from the same geometry. No state is kept between calls.
template <size_t N>
void CopyText(uint8_t (&dst)[N], const std::string& text)
{
    // Shorter text is padded with zeros; text of N bytes or more is cut to N and gets no
    // terminating zero.
    std::memset(dst, 0, N);
    std::memcpy(dst, text.data(), std::min(N, text.size()));
}

template <typename T>
Sector AsSector(const T& record)
{
    // A record that is not exactly one sector stops the build here; the copy below would otherwise
    // read past it or drop its tail.
    static_assert(sizeof(T) == kSectorBytes);
    Sector s;
    std::memcpy(s.data(), &record, kSectorBytes);
    return s;
}

} // namespace

FlashInfoPlace LoaderFlashInfoPlace(const LoaderChipDesc& chip, const LoaderGeometry& g)
{
    FlashInfoPlace place;
    if (!g.largePage) {
        place.stored = kFlashInfoSmallPageSector;
        place.page = kFlashInfoSmallPageSector; // one sector per page
        place.sector = 0;
        return place;
    }
    // The module converts the position with its lower-page table, built from the cell type of the
    // ID bytes and the page size of the clear sector, before it reads the record.
    const uint8_t idCellType = (chip.id[2] >> 2) & 3;
    // The stored value holds the lower-page index, four units per index whatever the page size,
    // while `page` holds the physical page it converts to. For cell type 1 without pairing by two,
    // index 2 becomes page 3.
    place.stored = uint16_t(kFlashInfoLowerPage * 4 + kFlashInfoSector);
    place.page
        = LoaderLowerPage(kFlashInfoLowerPage, true, idCellType, g.manufIndex, g.secPerPhyPage);
    place.sector = kFlashInfoSector;
    return place;
}

Sector LoaderChipInfoSector(const LoaderChipDesc& chip, const LoaderGeometry& g)
{
    ChipInfoSector ci{};
    std::memcpy(ci.magic, "CXCI", 4);
    ci.version.set(1);
    ci.chipSelects = uint8_t(chip.chipSelects);
    ci.manufIndex = g.manufIndex;
    // The description holds one ID, so present chip selects all get the same five bytes and absent
    // ones stay zero.
    for (uint32_t c = 0; c < 4; ++c) {
        if (c < chip.chipSelects)
            std::memcpy(ci.idBytes[c], chip.id, 5);
    }
    ci.totalSectors.set(g.totalSec);
    ci.sectorsPerChip.set(g.chipSec[0]);
    // The sizes and cell type are the chip's own, whereas the sector counts above come from g,
    // which may be derived from the ID bytes alone.
    ci.pageBytes.set(uint16_t(chip.pageBytes));
    ci.pagesPerBlock.set(uint16_t(chip.pagesPerBlock));
    ci.cellType = chip.cellType;
    ci.bchLevel = g.eccBits;
    CopyText(ci.profileName, chip.name);
    return AsSector(ci);
}

bool LoaderSerialSector(const std::string& serial, Sector& out, std::string& error)
{
    // Checked before copying because CopyText would cut a long serial silently while the length
    // field still gave the full size. On failure `out` is left untouched.
    if (serial.empty() || serial.size() > kSerialMaxBytes) {
        error = "serial number must be 1 to " + std::to_string(kSerialMaxBytes) + " characters";
        return false;
    }
    SerialSector sn{};
    std::memcpy(sn.magic, "CXSN", 4);
    sn.length.set(uint16_t(serial.size()));
    CopyText(sn.serial, serial);
    out = AsSector(sn);
    return true;
}

IdPage LoaderBuildIdPage(
    const LoaderChipDesc& chip, const LoaderGeometry& g, const IdPageParams& params)
{
    IdHeaderSector hdr{};
    hdr.headerVersion.set(1);
    hdr.sectorCount.set(kIdPageSectors);
    // These two numbers must match the offsets at which s2 and s3 are copied into the page below.
    hdr.chipInfoSector.set(2);
    hdr.serialSector.set(3);
    hdr.flashInfoPos.set(params.flashInfoPos);
    hdr.reservedBlocks.set(params.storedReserved);
    CopyText(hdr.loaderName, std::string("cx41 loader"));

    IdParamSector par{};
    par.reservedBlocks.set(params.storedReserved);
    par.magic[0] = 'C';
    par.magic[1] = 'X';
    par.flashInfoPos.set(params.flashInfoPos);
    par.accessTimeNs = g.accessTime;
    // Counted from the real page: 64 pages of 2048 bytes give 64 * 4 = 256 sectors.
    par.secPerPhyBlock.set(uint16_t(chip.pagesPerBlock * (chip.pageBytes / kSectorBytes)));
    par.secPerPhyPage = uint8_t(chip.pageBytes / kSectorBytes);
    par.bchLevel = g.eccBits;

    IdPage page;
    Sector s0 = AsSector(hdr);
    Sector s2 = params.chipInfo;
    Sector s3 = params.serial;
    // Each enciphered sector starts from a fresh key schedule, as the module deciphers it.
    LoaderIdBlockCipher(s0.data(), s0.size());
    LoaderIdBlockCipher(s2.data(), s2.size());
    LoaderIdBlockCipher(s3.data(), s3.size());
    // The module compares the first four bytes as stored. RC4 enciphers byte by byte, so putting
    // the tag there after encipherment is the same as choosing the plaintext bytes that encipher
    // to it, and the rest of the sector is unaffected.
    Le32 tag;
    tag.set(kIdBlockTag);
    std::memcpy(s0.data(), tag.b, 4);
    const Sector s1 = AsSector(par);
    std::memcpy(page.data() + 0 * kSectorBytes, s0.data(), kSectorBytes);
    std::memcpy(page.data() + 1 * kSectorBytes, s1.data(), kSectorBytes);
    std::memcpy(page.data() + 2 * kSectorBytes, s2.data(), kSectorBytes);
    std::memcpy(page.data() + 3 * kSectorBytes, s3.data(), kSectorBytes);
    return page;
}

FlashInfoRecord LoaderBuildFlashInfo(const LoaderGeometry& g)
{
    FlashInfoRecord r{};
    r.chip0Sectors.set(g.chipSec[0]);
    // On small-page chips the record takes the logical block length and a fixed page of 4 sectors
    // instead of g's physical sizes.
    r.secPerPhyBlock.set(uint16_t(g.largePage ? g.secPerPhyBlock : g.secPerBlock));
    r.secPerPhyPage = g.largePage ? g.secPerPhyPage : 4;
    r.eccBits = g.eccBits;
    r.accessTime = g.accessTime;
    // An unknown maker (0xFF) becomes 0 in this field; the geometry block below copies the index
    // unchanged.
    r.manufIndex = g.manufIndex == kManufUnknown ? 0 : g.manufIndex;
    for (uint32_t c = 0; c < 4; ++c) {
        // One bit per chip select that has capacity: selects 0 and 1 give 0x03.
        if (g.chipSec[c])
            r.chipMap |= uint8_t(1u << c);
    }
    std::memcpy(r.tag, kFlashInfoTag, 4);
    r.version.set(kFlashInfoVersion);
    r.marker = kFlashInfoMarker;

    FlashGeometryBlock& b = r.geometry;
    b.planeNum = g.planeNum;
    b.pageAddrShift = g.pageAddrShift;
    b.cacheProgEn = g.cacheProgEn;
    b.twoPlaneRead = g.twoPlaneRead;
    b.largePage = g.largePage;
    b.rowCycle3 = g.rowCycle3;
    b.planeFullAddr = g.planeFullAddr;
    b.dieHalfPlane = g.dieHalfPlane;
    b.blkInterleave = g.blkInterleave;
    b.cellType = g.cellType;
    b.eccBits = g.eccBits;
    b.accessTime = g.accessTime;
    b.manufIndex = g.manufIndex;
    b.secPerPage = g.secPerPage;
    b.secPerPhyPage = g.secPerPhyPage;
    b.statusCmd = g.statusCmd;
    b.secPerBlock.set(g.secPerBlock);
    b.secPerPhyBlock.set(g.secPerPhyBlock);
    b.pagePerBlock.set(g.pagePerBlock);
    b.pagePerDie.set(g.pagePerDie);
    b.totalSec.set(g.totalSec);
    for (uint32_t c = 0; c < 4; ++c)
        b.chipSec[c].set(g.chipSec[c]);
    b.readRetry.set(0);
    for (uint32_t i = 0; i < kCmdCount; ++i)
        b.cmd[i].set(g.cmd[i]);
    b.bus16 = g.bus16;
    return r;
}

} // namespace cxloader
