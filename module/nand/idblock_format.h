// Stored formats of the boot loader's ID block, as far as the module reads them.
//
// The loader writes the ID block into one of the first 200 physical blocks of chip select 0. Its
// first physical page starts with four sectors (2048 bytes) that the module keeps in gIdDataBuf:
//
//   sector 0  loader header, RC4-enciphered; its first four bytes as stored are the tag
//   sector 1  loader parameters, in clear (IdParamSector below)
//   sector 2  chip information, enciphered; handed to the base driver, never read here
//   sector 3  serial-number information, enciphered; likewise
//
// Somewhere else in the same block the loader may store the flash-info record
// (FlashInfoRecord): one sector that describes the flash exactly as the module's geometry record
// gFlashInfo does, including a verbatim copy of its stored block (planeNum to bus16, flash_info.h). When
// the record is present and valid the module takes that geometry over instead of deriving it.
//
// All multi-byte fields are little-endian, as both the board and the host are; the records are
// packed so that their bytes are exactly the stored ones, and every offset the module uses is
// pinned by a static_assert.
#pragma once

#include <cstddef>

#include "kapi.h"
#include "nand/flash_info.h"

#define NAND_SECTOR_BYTES 512u
#define ID_PAGE_SECTORS   4u
#define ID_PAGE_BYTES     (ID_PAGE_SECTORS * NAND_SECTOR_BYTES)

// ID-block sector 1: the loader parameters, stored in clear.
struct __attribute__((packed)) IdParamSector {
    u16 rsvdBlkCount;   // 0: blocks of the loader's system area (physical-block view)
    u8 rsvd0[8];        // 2
    u8 magic[2];        // 10: "CX"; a block without it is no ID block
    u8 rsvd1[84];       // 12
    u16 flashInfoPos;   // 96: where the flash-info record lies in the block, 0 = none
    u8 rsvd2[391];      // 98
    u8 accessTime;      // 489: read access time in ns
    u16 secPerPhyBlock; // 490: used on large-page chips
    u8 secPerPhyPage;   // 492: used on large-page chips
    u8 bchLevel;        // 493: BCH level the loader wrote with, 0 = not stated
    u8 rsvd3[18];       // 494
};
static_assert(offsetof(IdParamSector, rsvdBlkCount) == 0);
static_assert(offsetof(IdParamSector, magic) == 10);
static_assert(offsetof(IdParamSector, flashInfoPos) == 96);
static_assert(offsetof(IdParamSector, accessTime) == 489);
static_assert(offsetof(IdParamSector, secPerPhyBlock) == 490);
static_assert(offsetof(IdParamSector, secPerPhyPage) == 492);
static_assert(offsetof(IdParamSector, bchLevel) == 493);
static_assert(sizeof(IdParamSector) == NAND_SECTOR_BYTES);

// The first four sectors of the ID block's first page, as read into gIdDataBuf.
struct __attribute__((packed)) IdPage {
    u8 header[NAND_SECTOR_BYTES];   // sector 0, enciphered; bytes 0..3 hold the tag as stored
    IdParamSector param;            // sector 1, in clear
    u8 chipInfo[NAND_SECTOR_BYTES]; // sector 2, enciphered
    u8 snInfo[NAND_SECTOR_BYTES];   // sector 3, enciphered
};
// Offsets into the 2048 bytes read, as the identification names them.
static_assert(offsetof(IdPage, param) == 512);
static_assert(offsetof(IdPage, param) + offsetof(IdParamSector, magic) == 522);
static_assert(offsetof(IdPage, param) + offsetof(IdParamSector, flashInfoPos) == 608);
static_assert(offsetof(IdPage, param) + offsetof(IdParamSector, accessTime) == 1001);
static_assert(offsetof(IdPage, param) + offsetof(IdParamSector, secPerPhyBlock) == 1002);
static_assert(offsetof(IdPage, param) + offsetof(IdParamSector, secPerPhyPage) == 1004);
static_assert(offsetof(IdPage, param) + offsetof(IdParamSector, bchLevel) == 1005);
static_assert(offsetof(IdPage, chipInfo) == 1024);
static_assert(offsetof(IdPage, snInfo) == 1536);
static_assert(sizeof(IdPage) == ID_PAGE_BYTES);

// Bytes of a loaded record kept in gFlashIDInfo.
#define FLASH_ID_INFO_BYTES 405u

// The flash-info record: one sector inside the ID block.
struct __attribute__((packed)) FlashInfoRecord {
    u32 chip0Sec;                          // 0: sectors of chip select 0
    u16 secPerPhyBlock;                    // 4: secPerBlock on 512-byte-page chips
    u8 secPerPhyPage;                      // 6: 4 on 512-byte-page chips
    u8 eccBits;                            // 7
    u8 accessTime;                         // 8
    u8 manufIndex;                         // 9: 0 when unknown
    u8 chipMap;                            // 10: bit c set when chip select c has sectors
    u8 rsvd0[5];                           // 11
    u8 tag[4];                             // 16: "DNAN"
    u16 version;                           // 20: 0x0120
    u8 marker;                             // 22: 0x1F
    u8 rsvd1;                              // 23
    u8 storedInfo[FLASH_STORED_INFO_SIZE]; // 24: gFlashInfo's stored block, verbatim
    u8 rsvd2[371];                         // 141
};
static_assert(offsetof(FlashInfoRecord, chip0Sec) == 0);
static_assert(offsetof(FlashInfoRecord, secPerPhyBlock) == 4);
static_assert(offsetof(FlashInfoRecord, secPerPhyPage) == 6);
static_assert(offsetof(FlashInfoRecord, eccBits) == 7);
static_assert(offsetof(FlashInfoRecord, accessTime) == 8);
static_assert(offsetof(FlashInfoRecord, manufIndex) == 9);
static_assert(offsetof(FlashInfoRecord, chipMap) == 10);
static_assert(offsetof(FlashInfoRecord, tag) == 16);
static_assert(offsetof(FlashInfoRecord, version) == 20);
static_assert(offsetof(FlashInfoRecord, marker) == 22);
static_assert(offsetof(FlashInfoRecord, storedInfo) == FLASH_STORED_INFO_RECORD_OFFSET);
static_assert(offsetof(FlashInfoRecord, rsvd2) == 141);
static_assert(sizeof(FlashInfoRecord) == NAND_SECTOR_BYTES);

// Offset inside the record of a field of gFlashInfo's stored block, e.g.
// FLASH_RECORD_OFFSET(manufIndex) = 36. The offsets are those of FlashInfo (flash_info.h), pinned
// there field by field.
#define FLASH_RECORD_OFFSET(field) (FLASH_STORED_INFO_RECORD_OFFSET + FLASH_STORED_OFFSET(field))

#define FLASH_INFO_TAG0    0x44u // 'D'
#define FLASH_INFO_TAG1    0x4Eu // 'N'
#define FLASH_INFO_TAG2    0x41u // 'A'
#define FLASH_INFO_TAG3    0x4Eu // 'N'
#define FLASH_INFO_VERSION 0x0120u
#define FLASH_INFO_MARKER  0x1Fu
