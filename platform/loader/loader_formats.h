// Stored formats the loader leaves on a fresh flash, each as a record of byte-exact fields.
//
// Every multi-byte field is a little-endian byte array (Le16, Le32), so the records have no
// padding and no alignment, and their bytes are the same on any host: a record is written to the
// flash by copying its bytes. The static_asserts pin every offset the module reads; a field that
// moves breaks the build, not a boot.
//
// The formats:
//  - ID block, first physical page, sectors 0..3: the enciphered header (IdHeaderSector), the
//    loader parameters in clear (IdParamSector), the enciphered chip-information sector
//    (ChipInfoSector) and the enciphered serial-number sector (SerialSector).
//  - The flash-info record (FlashInfoRecord), one sector inside the ID block, with the module's
//    geometry block (FlashGeometryBlock) verbatim at offset 24.
//  - The bad-block table page: 2048 little-endian block numbers as data, and the spare words
//    w0..w7 of its first eight sectors (BbtSpareWords).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cxloader {

inline constexpr uint32_t kSectorBytes = 512;

// 16-bit little-endian field.
struct Le16 {
    uint8_t b[2];
    constexpr uint16_t get() const { return uint16_t(b[0] | (b[1] << 8)); }
    constexpr void set(uint16_t v)
    {
        b[0] = uint8_t(v);
        b[1] = uint8_t(v >> 8);
    }
};

// 32-bit little-endian field.
struct Le32 {
    uint8_t b[4];
    constexpr uint32_t get() const
    {
        return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16)
            | (uint32_t(b[3]) << 24);
    }
    constexpr void set(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b[i] = uint8_t(v >> (8 * i));
    }
};
static_assert(sizeof(Le16) == 2 && alignof(Le16) == 1);
static_assert(sizeof(Le32) == 4 && alignof(Le32) == 1);

// ---------------------------------------------------------------------------------------------
// ID block sector 0: the loader's header, stored enciphered. The module only compares the first
// four stored bytes with the tag; the rest is the loader's own description of its block.
struct IdHeaderSector {
    Le32 tagAsStored;       // 0: replaced by the tag after encipherment (see loader_id_block.cpp)
    Le16 headerVersion;     // 4: layout version of this header, 1
    Le16 sectorCount;       // 6: sectors of ID data in the first page, 4
    Le16 chipInfoSector;    // 8: 2
    Le16 serialSector;      // 10: 3
    Le16 flashInfoPos;      // 12: the record position as in IdParamSector
    Le16 reservedBlocks;    // 14: as in IdParamSector
    uint8_t loaderName[16]; // 16: ASCII, zero-filled
    uint8_t zero[480];      // 32
};
static_assert(offsetof(IdHeaderSector, tagAsStored) == 0);
static_assert(offsetof(IdHeaderSector, headerVersion) == 4);
static_assert(offsetof(IdHeaderSector, flashInfoPos) == 12);
static_assert(offsetof(IdHeaderSector, loaderName) == 16);
static_assert(sizeof(IdHeaderSector) == kSectorBytes);

// ID block sector 1: loader parameters, stored in clear.
struct IdParamSector {
    Le16 reservedBlocks;   // 0: reserved block count of the system area (the module halves it
                           //    for two planes on even/odd blocks)
    uint8_t zero0[8];      // 2
    uint8_t magic[2];      // 10: "CX"
    uint8_t zero1[84];     // 12
    Le16 flashInfoPos;     // 96: flash-info record position in the block, 0 = none
    uint8_t zero2[391];    // 98
    uint8_t accessTimeNs;  // 489
    Le16 secPerPhyBlock;   // 490
    uint8_t secPerPhyPage; // 492
    uint8_t bchLevel;      // 493: level the loader wrote with, 0 = not stated
    uint8_t zero3[18];     // 494
};
static_assert(offsetof(IdParamSector, reservedBlocks) == 0);
static_assert(offsetof(IdParamSector, magic) == 10);
static_assert(offsetof(IdParamSector, flashInfoPos) == 96);
static_assert(offsetof(IdParamSector, accessTimeNs) == 489);
static_assert(offsetof(IdParamSector, secPerPhyBlock) == 490);
static_assert(offsetof(IdParamSector, secPerPhyPage) == 492);
static_assert(offsetof(IdParamSector, bchLevel) == 493);
static_assert(sizeof(IdParamSector) == kSectorBytes);

// Offsets of the sector-1 fields inside the 2048 bytes of the ID page, as the module reads them.
inline constexpr uint32_t kIdPageReservedOffset = 512;
inline constexpr uint32_t kIdPageMagicOffset = 522;
inline constexpr uint32_t kIdPageFlashInfoPosOffset = 608;
inline constexpr uint32_t kIdPageAccessTimeOffset = 1001;
inline constexpr uint32_t kIdPageSecPerPhyBlockOffset = 1002;
inline constexpr uint32_t kIdPageSecPerPhyPageOffset = 1004;
inline constexpr uint32_t kIdPageBchLevelOffset = 1005;
static_assert(kIdPageMagicOffset == kSectorBytes + offsetof(IdParamSector, magic));
static_assert(kIdPageFlashInfoPosOffset == kSectorBytes + offsetof(IdParamSector, flashInfoPos));
static_assert(kIdPageAccessTimeOffset == kSectorBytes + offsetof(IdParamSector, accessTimeNs));
static_assert(kIdPageBchLevelOffset == kSectorBytes + offsetof(IdParamSector, bchLevel));

// ID block sector 2: chip information, stored enciphered. The module hands it to the base
// driver without reading it; the layout is the loader's.
struct ChipInfoSector {
    uint8_t magic[4];        // 0: "CXCI"
    Le16 version;            // 4: 1
    uint8_t chipSelects;     // 6: chip selects fitted
    uint8_t manufIndex;      // 7: maker index as in the flash-info record, 0xFF unknown
    uint8_t idBytes[4][8];   // 8: the five ID bytes of each chip select, zero-padded
    Le32 totalSectors;       // 40: sectors of the flash
    Le32 sectorsPerChip;     // 44: sectors behind chip select 0
    Le16 pageBytes;          // 48: data bytes of one physical page
    Le16 pagesPerBlock;      // 50
    uint8_t cellType;        // 52
    uint8_t bchLevel;        // 53
    uint8_t zero0[10];       // 54
    uint8_t profileName[32]; // 64: ASCII, zero-filled
    uint8_t zero1[416];      // 96
};
static_assert(offsetof(ChipInfoSector, idBytes) == 8);
static_assert(offsetof(ChipInfoSector, totalSectors) == 40);
static_assert(offsetof(ChipInfoSector, profileName) == 64);
static_assert(sizeof(ChipInfoSector) == kSectorBytes);

// ID block sector 3: serial-number information, stored enciphered; the loader's layout.
struct SerialSector {
    uint8_t magic[4];   // 0: "CXSN"
    Le16 length;        // 4: bytes of the serial number
    uint8_t zero0[2];   // 6
    uint8_t serial[64]; // 8: ASCII, zero-filled
    uint8_t zero1[440]; // 72
};
static_assert(offsetof(SerialSector, length) == 4);
static_assert(offsetof(SerialSector, serial) == 8);
static_assert(sizeof(SerialSector) == kSectorBytes);

inline constexpr uint32_t kSerialMaxBytes = sizeof(SerialSector::serial);

// ---------------------------------------------------------------------------------------------
// The module's geometry block (from planeNum to bus16), stored verbatim in the flash-info record
// and copied back over the module's geometry record on reload.
struct FlashGeometryBlock {
    uint8_t planeNum;      // 24 (offsets are those inside the flash-info record)
    uint8_t pageAddrShift; // 25
    uint8_t cacheProgEn;   // 26
    uint8_t twoPlaneRead;  // 27
    uint8_t largePage;     // 28
    uint8_t rowCycle3;     // 29
    uint8_t planeFullAddr; // 30
    uint8_t dieHalfPlane;  // 31
    uint8_t blkInterleave; // 32
    uint8_t cellType;      // 33
    uint8_t eccBits;       // 34
    uint8_t accessTime;    // 35
    uint8_t manufIndex;    // 36
    uint8_t secPerPage;    // 37
    uint8_t secPerPhyPage; // 38
    uint8_t statusCmd;     // 39
    Le32 secPerBlock;      // 40
    Le32 secPerPhyBlock;   // 44
    Le32 pagePerBlock;     // 48
    Le32 pagePerDie;       // 52
    Le32 totalSec;         // 56
    Le32 chipSec[4];       // 60
    uint8_t reserved0[16]; // 76
    Le32 readRetry;        // 92: a routine reference in the module; ignored on reload, 0 here
    uint8_t reserved1[8];  // 96
    Le16 cmd[17];          // 104: cmdRead .. cmdCopyRead
    uint8_t reserved2[2];  // 138
    uint8_t bus16;         // 140
};
static_assert(sizeof(FlashGeometryBlock) == 117);

// Command table entries in their stored order.
enum FlashCmdIndex : uint32_t {
    kCmdRead,
    kCmdProg,
    kCmdErase,
    kCmdStatus,
    kCmdReadTwoPlane,
    kCmdProgTwoPlane,
    kCmdEraseTwoPlane,
    kCmdStatusTwoPlane,
    kCmdProgTwoPlaneAlt,
    kCmdStatusPlane0,
    kCmdStatusPlane1,
    kCmdProgCache,
    kCmdDataIn,
    kCmdDataOut,
    kCmdDataOutPlane,
    kCmdCopyProg,
    kCmdCopyRead,
    kCmdCount
};
static_assert(kCmdCount == 17);

// Flash-info record: one 512-byte sector inside the ID block.
struct FlashInfoRecord {
    Le32 chip0Sectors;           // 0
    Le16 secPerPhyBlock;         // 4: secPerBlock on 512-byte-page chips
    uint8_t secPerPhyPage;       // 6: 4 on 512-byte-page chips
    uint8_t eccBits;             // 7
    uint8_t accessTime;          // 8
    uint8_t manufIndex;          // 9: 0 when unknown
    uint8_t chipMap;             // 10: bit c set when chip select c has sectors
    uint8_t zero0[5];            // 11
    uint8_t tag[4];              // 16: "DNAN"
    Le16 version;                // 20: 0x0120
    uint8_t marker;              // 22: 0x1F
    uint8_t zero1;               // 23
    FlashGeometryBlock geometry; // 24..140
    uint8_t zero2[371];          // 141
};
static_assert(offsetof(FlashInfoRecord, secPerPhyBlock) == 4);
static_assert(offsetof(FlashInfoRecord, secPerPhyPage) == 6);
static_assert(offsetof(FlashInfoRecord, eccBits) == 7);
static_assert(offsetof(FlashInfoRecord, accessTime) == 8);
static_assert(offsetof(FlashInfoRecord, manufIndex) == 9);
static_assert(offsetof(FlashInfoRecord, chipMap) == 10);
static_assert(offsetof(FlashInfoRecord, tag) == 16);
static_assert(offsetof(FlashInfoRecord, version) == 20);
static_assert(offsetof(FlashInfoRecord, marker) == 22);
static_assert(offsetof(FlashInfoRecord, geometry) == 24);
static_assert(offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, largePage) == 28);
static_assert(
    offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, dieHalfPlane) == 31);
static_assert(offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, manufIndex) == 36);
static_assert(offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, statusCmd) == 39);
static_assert(
    offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, secPerBlock) == 40);
static_assert(
    offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, secPerPhyBlock) == 44);
static_assert(
    offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, pagePerBlock) == 48);
static_assert(offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, pagePerDie) == 52);
static_assert(offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, totalSec) == 56);
static_assert(offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, chipSec) == 60);
static_assert(offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, readRetry) == 92);
static_assert(offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, cmd) == 104);
static_assert(offsetof(FlashInfoRecord, geometry) + offsetof(FlashGeometryBlock, bus16) == 140);
static_assert(offsetof(FlashInfoRecord, zero2) == 141);
static_assert(sizeof(FlashInfoRecord) == kSectorBytes);

inline constexpr uint8_t kFlashInfoTag[4] = {0x44, 0x4E, 0x41, 0x4E}; // "DNAN"
inline constexpr uint16_t kFlashInfoVersion = 0x0120;
inline constexpr uint8_t kFlashInfoMarker = 0x1F;

// ---------------------------------------------------------------------------------------------
// Bad-block table page: the data is the whole list, the words ride in the spare words of the
// page's first eight sectors.
inline constexpr uint32_t kBbtEntries = 2048;
inline constexpr uint32_t kBbtDataBytes = kBbtEntries * 2;
inline constexpr uint16_t kBbtEmptyEntry = 0xFFFF;
inline constexpr uint16_t kBbtPageKind = 0xF000;
inline constexpr uint32_t kBbtSearchBlocks = 50; // copies lie in firstFtlBlk .. firstFtlBlk + 49

struct BbtSpareWords {
    uint16_t w[8]; // w0 0xF000, w1 format word, w2 totalLogicBlkRaw, w3 0, w4 copy A, w5 copy B,
                   // w6 journal block, w7 info block
};

} // namespace cxloader
