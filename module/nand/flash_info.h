// The flash geometry record and the page operations inside the NAND physical layer.
//
// One global record, gFlashInfo, describes the fitted flash (geometry, chip selects, ECC level,
// command codes, system-protection state) and the state of the last flash operation. It is
// filled by FlashInit and read everywhere below the FTL. The page operations the FTL calls on top
// of it are in nand_api.h; the ones declared here serve the layer itself (physical-page reads,
// small-page programs and erases, the read-retry handles).
//
// Stored block. The fields from planeNum to bus16 are copied verbatim into the boot loader's
// flash-info record (bytes 24 to 140) and reloaded from it, so their order, widths and reserved
// gaps are an on-flash format. They live in a packed sub-record overlaid by a 117-byte array
// (storedInfo), which is what record readers and writers copy. The static_asserts below pin every
// offset, so a 64-bit host lays out exactly the bytes the 32-bit board does. For the same reason
// readRetry inside that block is a 32-bit routine handle (FLASH_READ_RETRY_*), not a host function
// pointer; FlashReadRetryRoutine turns it into the routine. The fields outside the stored block
// (nandcReg, pendData) are host pointers.
//
// Addresses at this surface are physical sector numbers (PSN): a 32-bit index of a 512-byte sector
// over all chip selects in order. Spare arrays carry a 16-byte slot per sector whose first 16-bit
// little-endian word travels with the sector on the flash (0xFFFF = erased).
//
// Nothing here is reentrant: callers serialise every call (the front end's access token).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kapi.h"

// Size of the stored block from planeNum to bus16, and its place in the flash-info record.
#define FLASH_STORED_INFO_SIZE          117u
#define FLASH_STORED_INFO_RECORD_OFFSET 24u

// Handles of the read-retry routines kept in gFlashInfo.readRetry (0 = none).
#define FLASH_READ_RETRY_NONE    0u
#define FLASH_READ_RETRY_HYNIX   1u
#define FLASH_READ_RETRY_SAMSUNG 2u
#define FLASH_READ_RETRY_HANDLES 3u

// Number of blocks remembered for refresh, and the mark of a free entry.
#define FLASH_REFRESH_ENTRIES 10u
#define FLASH_REFRESH_FREE    0xFFFFFFFFu

// Read-ahead hint meaning "none" (any value not below totalSec means none).
#define FLASH_NO_READ_AHEAD 0xFFFFFFFFu

// pendCmd values: what the chip was last asked to do.
#define FLASH_PEND_READ  0x0030u
#define FLASH_PEND_PROG  0x8010u
#define FLASH_PEND_ERASE 0x60D0u

// A read-retry routine: (PSN, data or null, spare or null, sector count) -> largest corrected-bit
// count, or -1 when every level failed.
typedef s32 (*FlashReadRetryFn)(u32 psn, void* data, void* spare, u32 n);

// System-area bookkeeping (see nand_api.h for the switch-off value of sysProtOff).
struct FlashSysInfo {
    u32 zoneSec[2];  // sizes of the two leading logical zones the FTL reports; FlashInit sets 0
    u16 rsvdBlkNum;  // logical blocks of the loader's system area
    u32 sysProtOff;  // FLASH_SYS_PROT_OFF: protection off; anything else: on (FlashInit sets 0)
    u32 sysProtAddr; // last protected PSN
};

struct FlashInfo {
    u32 nandcVer;           // controller generation: 2, 3, or 4 and up
    void __iomem* nandcReg; // mapped NANDC register window

    // ---- stored block: bytes 24..140 of the flash-info record ----
    union {
        struct __attribute__((packed)) {
            u8 planeNum;        // physical pages programmed/erased together beyond the system area
            u8 pageAddrShift;   // right shift of the two-plane transform
            u8 cacheProgEn;     // 1: the cache-program confirm may be used
            u8 twoPlaneRead;    // 1: reads use the two-plane read command and span both planes
            u8 largePage;       // 1: pages of 2 KiB or more; 0: 512-byte pages
            u8 rowCycle3;       // 1: a third row-address cycle is sent
            u8 planeFullAddr;   // 1: first address of a two-plane program/erase is the full row
            u8 dieHalfPlane;    // 1: the planes are the lower and upper half of a die
            u8 blkInterleave;   // logical blocks per FTL block
            u8 cellType;        // 0 SLC, 1 four-level MLC, 2 and up more levels
            u8 eccBits;         // BCH level in force; 0 = no ECC
            u8 accessTime;      // read access time in ns, for the timing register
            u8 manufIndex;      // index in ManufactureIDTbl, 0xFF unknown
            u8 secPerPage;      // sectors per logical page
            u8 secPerPhyPage;   // sectors per physical page
            u8 statusCmd;       // status command byte sent by the status read
            u32 secPerBlock;    // sectors per logical block
            u32 secPerPhyBlock; // sectors per physical block
            u32 pagePerBlock;   // physical pages per physical block (may be 192)
            u32 pagePerDie;     // physical pages per die
            u32 totalSec;       // sum of chipSec
            u32 chipSec[4];     // sectors behind chip selects 0..3; 0 = no chip
            u8 reserved0[16];
            u32 readRetry; // FLASH_READ_RETRY_* handle
            u8 reserved1[8];
            u16 cmdRead;
            u16 cmdProg;
            u16 cmdErase;
            u16 cmdStatus;
            u16 cmdReadTwoPlane;
            u16 cmdProgTwoPlane;
            u16 cmdEraseTwoPlane;
            u16 cmdStatusTwoPlane;
            u16 cmdProgTwoPlaneAlt;
            u16 cmdStatusPlane0;
            u16 cmdStatusPlane1;
            u16 cmdProgCache;
            u16 cmdDataIn;
            u16 cmdDataOut;
            u16 cmdDataOutPlane;
            u16 cmdCopyProg;
            u16 cmdCopyRead;
            u8 reserved2[2];
            u8 bus16; // 1: 16-bit data bus
        };
        u8 storedInfo[FLASH_STORED_INFO_SIZE]; // the same bytes, for record copies
    };

    // ---- pending-operation record (all zero after FlashInit) ----
    u8 pendValid;         // a program or erase was issued and its status not yet checked
    u16 cacheProgCnt;     // cache-program confirms since the last large-page read or erase
    u16 pendCmd;          // FLASH_PEND_READ / _PROG / _ERASE
    u32 readAheadSec;     // PSN whose page read command was issued ahead of time
    u32 pendSec;          // first PSN of the pending program or erase
    const void* pendData; // caller's data of the pending program; null for an erase
    u16 pendSecNum;       // sectors of the pending program; 0 for an erase

    FlashSysInfo sysInfo;
    u32 refreshBlk[FLASH_REFRESH_ENTRIES]; // first PSNs of blocks to refresh; FLASH_REFRESH_FREE

    // 1 when a program of several physical pages saw an earlier page of it fail: the chip's
    // status reports only the last page, so the pending check must not trust it alone.
    u8 pendFailed;
    // 1 when the pending program ended with the cache-program confirm (0x15): the chip reports
    // that page's status only with the next page. Written by every program and erase record.
    u8 pendCacheConfirm;
    // Spare words w0..w7 of the pending program (0xFFFF without a spare array), kept by value:
    // the block replacement programs the failed page again with its own words, and the caller's
    // spare array may be gone by the time the failure is found.
    u16 pendSpareWords[8];
    // The ECC level (eccBits) the pending program was stored with: 0 for a copy of a page that
    // could not be read, stored without parity so that it stays unreadable. A replacement
    // programs the page again at the same level, or the copy would read back clean and wrong.
    u8 pendEccBits;
    // The program just before the pending one when the pending one continued its cache-program
    // sequence (the earlier one ended with the cache confirm, on the same chip, and the pending
    // page follows it): the chip reports the earlier page's status in bit 1 only once the pending
    // page is confirmed, so both stay to be checked. Data and words are kept for the block
    // replacement, which must program both pages again.
    u8 prevValid;
    u32 prevSec;
    const void* prevData;
    u16 prevSecNum;
    u16 prevSpareWords[8];
    u8 prevEccBits;

    // Bytes of one physical page with its spare area as the ID bytes state them (set by
    // FlashInit); 0 when the ID does not state the spare size (pages above 2 KiB, whose spare
    // sizes are vendor-specific). The two-plane read needs it: see FlashTwoPlaneReadAt.
    u16 idPageSpareBytes;
};

// The stored block: offsets relative to planeNum equal record offset - 24.
#define FLASH_STORED_OFFSET(field) (offsetof(FlashInfo, field) - offsetof(FlashInfo, storedInfo))
static_assert(sizeof(((FlashInfo*)nullptr)->storedInfo) == 117, "stored block is 117 bytes");
static_assert(offsetof(FlashInfo, planeNum) == offsetof(FlashInfo, storedInfo));
static_assert(FLASH_STORED_OFFSET(planeNum) == 24 - 24);
static_assert(FLASH_STORED_OFFSET(pageAddrShift) == 25 - 24);
static_assert(FLASH_STORED_OFFSET(cacheProgEn) == 26 - 24);
static_assert(FLASH_STORED_OFFSET(twoPlaneRead) == 27 - 24);
static_assert(FLASH_STORED_OFFSET(largePage) == 28 - 24);
static_assert(FLASH_STORED_OFFSET(rowCycle3) == 29 - 24);
static_assert(FLASH_STORED_OFFSET(planeFullAddr) == 30 - 24);
static_assert(FLASH_STORED_OFFSET(dieHalfPlane) == 31 - 24);
static_assert(FLASH_STORED_OFFSET(blkInterleave) == 32 - 24);
static_assert(FLASH_STORED_OFFSET(cellType) == 33 - 24);
static_assert(FLASH_STORED_OFFSET(eccBits) == 34 - 24);
static_assert(FLASH_STORED_OFFSET(accessTime) == 35 - 24);
static_assert(FLASH_STORED_OFFSET(manufIndex) == 36 - 24);
static_assert(FLASH_STORED_OFFSET(secPerPage) == 37 - 24);
static_assert(FLASH_STORED_OFFSET(secPerPhyPage) == 38 - 24);
static_assert(FLASH_STORED_OFFSET(statusCmd) == 39 - 24);
static_assert(FLASH_STORED_OFFSET(secPerBlock) == 40 - 24);
static_assert(FLASH_STORED_OFFSET(secPerPhyBlock) == 44 - 24);
static_assert(FLASH_STORED_OFFSET(pagePerBlock) == 48 - 24);
static_assert(FLASH_STORED_OFFSET(pagePerDie) == 52 - 24);
static_assert(FLASH_STORED_OFFSET(totalSec) == 56 - 24);
static_assert(FLASH_STORED_OFFSET(chipSec) == 60 - 24);
static_assert(FLASH_STORED_OFFSET(reserved0) == 76 - 24);
static_assert(FLASH_STORED_OFFSET(readRetry) == 92 - 24);
static_assert(FLASH_STORED_OFFSET(reserved1) == 96 - 24);
static_assert(FLASH_STORED_OFFSET(cmdRead) == 104 - 24);
static_assert(FLASH_STORED_OFFSET(cmdProg) == 106 - 24);
static_assert(FLASH_STORED_OFFSET(cmdErase) == 108 - 24);
static_assert(FLASH_STORED_OFFSET(cmdStatus) == 110 - 24);
static_assert(FLASH_STORED_OFFSET(cmdReadTwoPlane) == 112 - 24);
static_assert(FLASH_STORED_OFFSET(cmdProgTwoPlane) == 114 - 24);
static_assert(FLASH_STORED_OFFSET(cmdEraseTwoPlane) == 116 - 24);
static_assert(FLASH_STORED_OFFSET(cmdStatusTwoPlane) == 118 - 24);
static_assert(FLASH_STORED_OFFSET(cmdProgTwoPlaneAlt) == 120 - 24);
static_assert(FLASH_STORED_OFFSET(cmdStatusPlane0) == 122 - 24);
static_assert(FLASH_STORED_OFFSET(cmdStatusPlane1) == 124 - 24);
static_assert(FLASH_STORED_OFFSET(cmdProgCache) == 126 - 24);
static_assert(FLASH_STORED_OFFSET(cmdDataIn) == 128 - 24);
static_assert(FLASH_STORED_OFFSET(cmdDataOut) == 130 - 24);
static_assert(FLASH_STORED_OFFSET(cmdDataOutPlane) == 132 - 24);
static_assert(FLASH_STORED_OFFSET(cmdCopyProg) == 134 - 24);
static_assert(FLASH_STORED_OFFSET(cmdCopyRead) == 136 - 24);
static_assert(FLASH_STORED_OFFSET(reserved2) == 138 - 24);
static_assert(FLASH_STORED_OFFSET(bus16) == 140 - 24);

// The flash geometry and controller state; zero-filled at load, filled by FlashInit.
extern FlashInfo gFlashInfo;

// Sectors of one FTL block: blkInterleave logical blocks of secPerBlock sectors.
static inline u32 FlashFtlBlockSec(void)
{
    return (u32)gFlashInfo.secPerBlock * gFlashInfo.blkInterleave;
}

// ---- read-retry routine handles ----

// Installs `fn` as the routine behind `handle` (1 .. FLASH_READ_RETRY_HANDLES - 1). Called by the
// identification layer before it stores the handle in gFlashInfo.readRetry. Other handles are
// ignored.
void FlashReadRetryInstall(u32 handle, FlashReadRetryFn fn);
// The routine behind `handle`, or null for FLASH_READ_RETRY_NONE, an unknown handle or a handle
// whose routine was never installed.
FlashReadRetryFn FlashReadRetryRoutine(u32 handle);

// ---- page operations (page_read.cpp, page_prog.cpp, block_erase.cpp, wait_busy.cpp, ...) ----
