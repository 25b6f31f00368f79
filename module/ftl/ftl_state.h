// The FTL state record gFtlInfo and the large tables beside it.
//
// All FTL state lives in one static record plus four globals (the write cache buffers gCacheBuf,
// the erase-count table EcTbl, the exchange page maps gExchPageRemapBuf, and the two cache
// statistics). The first 3436 bytes of gFtlInfo are the persistent header: an info page carries
// them raw and a clean start-up copies them back, so their layout is a stored format. The header
// is a packed sub-record overlaid by a byte array (header) and every offset is pinned below, so a
// 64-bit host writes exactly the bytes of the 32-bit board. Memory references inside the header
// (the erase-count table reference and each exchange record's page map) are 32-bit handles that
// carry no meaning on the flash; the runtime pointers are derived from the record index after
// every load (ExchPageMap, below). Everything after the header is memory-only and may hold host
// pointers.
//
// Block numbers are 16-bit everywhere; block 0 means "none" in lists and map entries.
#pragma once

#include <cstddef>

#include "kapi.h"

// ---- sizes and fixed values of the FTL format ----
#define FTL_VERSION        0x428u
#define FTL_VERSION_DATE   "20110801"
#define FTL_HEADER_SIZE    3436u
#define FTL_EXCH_RECORDS   32u // open exchanges at most
#define FTL_CACHE_SLOTS    32u // write cache slots
#define FTL_CACHE_BLOCKS   16u // cache block ring
#define FTL_FREE_QUEUE     1024u
#define FTL_MAP_SLOTS      32u  // map pages cached in memory
#define FTL_MAP_PAGES      64u  // map pages on the flash at most (32768 logical blocks)
#define FTL_MAP_ENTRIES    512u // entries per map page
#define FTL_BBT_MAX        2048u
#define FTL_READ_COUNTERS  16384u // physical blocks under read counting at most
#define FTL_EXCH_MAP_PAGES 256u   // entries of one exchange page map
#define FTL_PAGE_BYTES     16384u // one FTL page of at most 32 sectors
#define FTL_SPARE_BYTES    512u   // 32 spare slots of 16 bytes
#define FTL_PAGE_BUF_BYTES (FTL_PAGE_BYTES + FTL_SPARE_BYTES) // 0x4200
#define FTL_EC_ENTRIES     32768u                             // room of the erase-count table
#define FTL_BLOCK_NONE16   0xFFFFu
#define FTL_NONE32         0xFFFFFFFFu

// Mode words of the multi-purpose routines (LostPwrHandle, ExchLostPwrHandle, PwrOffSaveRemapTbl).
#define FTL_MODE_CLEAR   0x55530000u // mark dirty / nothing pending / end record
#define FTL_MODE_SET     0x55531111u // save everything / pending copy / begin record
#define FTL_MODE_STARTUP 0x55532222u // redo a pending copy at start-up

// Allocation modes of the free queue.
#define FTL_ALLOC_HOT    0u
#define FTL_ALLOC_NORMAL 1u
#define FTL_ALLOC_COLD   2u

// One open exchange: a fresh block receiving the new pages of one logical block while the older
// copy (the source block) still holds the rest. Part of the persistent header (28 bytes each).
struct __attribute__((packed)) ExchBlkInfo {
    u32 writePos; // PSN of the next page to program in the exchange block
    u32 endPos;   // first PSN after the exchange block
    u32 srcStart; // first PSN of the source block
    u32 age;      // age of the exchange block's pages (24 bits used)
    u8 lruRank;   // 31 most recently used
    u8 inUse;     // 1: an open exchange
    u16 logicBlk; // the logical block
    u8 pageRemap; // 1: pages were written out of order
    u8 reserved[3];
    u32 pageMapRef; // handle of the page map (byte offset in gExchPageRemapBuf); see ExchPageMap
};
static_assert(sizeof(ExchBlkInfo) == 28);
static_assert(offsetof(ExchBlkInfo, writePos) == 0);
static_assert(offsetof(ExchBlkInfo, endPos) == 4);
static_assert(offsetof(ExchBlkInfo, srcStart) == 8);
static_assert(offsetof(ExchBlkInfo, age) == 12);
static_assert(offsetof(ExchBlkInfo, lruRank) == 16);
static_assert(offsetof(ExchBlkInfo, inUse) == 17);
static_assert(offsetof(ExchBlkInfo, logicBlk) == 18);
static_assert(offsetof(ExchBlkInfo, pageRemap) == 20);
static_assert(offsetof(ExchBlkInfo, reserved) == 21);
static_assert(offsetof(ExchBlkInfo, pageMapRef) == 24);

// One write cache slot: one FTL page of data in RAM (memory only).
struct CacheSlot {
    u32 pageLba;     // first LBA of the page
    u32 secMask;     // bit i: sector i of the buffer holds data newer than the flash
    u8 lruRank;      // 31 newest; the ranks form a permutation of 0..31
    u8 valid;        // 1: the slot holds a page
    u16 cacheBlkNo;  // cache block holding the slot's newest logged copy
    u16 cacheOffset; // sector offset of that copy
    u8* buffer;      // its part of gCacheBuf: 16 KiB of data, then 32 spare slots of 16 bytes
};

struct FtlInfo {
    // ---- persistent header: bytes 0 .. 3435, written raw into info pages ----
    union {
        struct __attribute__((packed)) {
            u8 ftlReady;     // 1 once FtlInit succeeded
            u8 delayWriteEn; // 1: a partial page may stay in RAM
            u8 reserved0[2];
            u16 bbtVersion;       // format word of the bad-block table (high byte 4)
            u16 ftlVersion;       // FTL_VERSION
            u16 secPerPage;       // sectors per FTL page
            u16 secPerBlk;        // sectors per FTL block
            u16 firstFtlBlk;      // first block after the loader's area
            u16 totalPhyBlk;      // physical FTL blocks
            u16 totalLogicBlk;    // logical blocks presented
            u16 totalLogicBlkRaw; // logical block count as stored by the loader
            u16 wlEnable;         // 1 normally; 0 while a wear-levelling move runs
            u16 wlRequest;        // 1: a wear-levelling check is due
            u16 minEc;
            u16 maxEc;
            u16 minLevelEc;
            u16 maxLevelEc;
            u32 totalEraseCount;
            u32 allocMode; // FTL_ALLOC_*
            u16 lastWriteLogicBlk;
            u8 reserved1[2];
            u32 totalOverhead; // wear-levelling moves performed
            u16 wlFirstBlk;
            u16 ecTblEntries;
            u16 wlBlkCount;
            u16 firstUserLogicBlk;
            u32 LbaTotleCount;
            u32 LbaAvgCount;
            u16 ecTblBlk; // 0xFFFF none
            u16 ecTblOffset;
            u16 ecTblPages;
            u8 reserved2[2];
            u32 ecTblRef;       // handle of the erase-count table; no meaning on the flash
            u16 exchJournalBlk; // 0xFFFF none
            u16 exchJournalOffset;
            u32 exchJournalAge;
            u16 pageRemapBlk; // 0xFFFF none
            u16 pageRemapOffset;
            u32 pageRemapSize; // 0x8000
            u32 pageRemapStamp;
            u32 curPageOffset; // next free sector offset in the current cache block, FTL_NONE32 none
            u32 curBlkAddr;    // index of the current cache block in cacheBlk, FTL_NONE32 none
            u32 cacheVer;
            u16 cacheBlk[FTL_CACHE_BLOCKS];      // in order of use, 0 = empty
            u16 cacheLocBlk[FTL_CACHE_SLOTS];    // per slot at the last save: its cache block
            u16 cacheLocOffset[FTL_CACHE_SLOTS]; // ... and the sector offset there
            ExchBlkInfo exchBlk[FTL_EXCH_RECORDS];
            u8 reserved3[2];
            u16 freeHead;
            u16 freeTail;
            u16 freeCount;
            u16 restCount;
            u16 freeQueue[FTL_FREE_QUEUE];
            u8 reserved4[2];
            u16 mapPageOffset[FTL_MAP_PAGES]; // sector offset of each map page's newest copy
            u8 slotPage[64];                  // per map slot: the map page it holds
            u32 slotDirty[2];                 // dirty bit per map slot (first word used)
            u16 slotCount;                    // 32
            u16 remapBlk;
            u16 remapOffset;
            u16 infoOffset;
            u16 tablesClean; // 1: the flash matches memory, last info page a snapshot
            u8 reserved5[2];
        };
        u8 header[FTL_HEADER_SIZE];
    };

    // ---- memory only ----
    u16 mapSlot[FTL_MAP_SLOTS][FTL_MAP_ENTRIES];

    // Size of the system area in sectors, as given to FtlSetSysProtAddr (0 until then). Ordinary
    // writes below it are refused.
    u32 sysAreaSec;

    // bad-block table
    u16 bbtMax;
    u16 bbtCount;
    u16 bbtOffset; // sector offset of the newest table page in both blocks
    u16 bbtBlkA;   // the lower block number
    u16 bbtBlkB;
    u16 journalBlk;
    u16 infoBlk;
    u16 bbtList[FTL_BBT_MAX]; // bad blocks first, then 0xFFFF

    u8 cacheOrder[FTL_CACHE_SLOTS + 1]; // valid slots in ascending pageLba, 0xFF after the last
    CacheSlot* delayedCache;            // the slot held back by a delayed write, or null
    CacheSlot cacheSlot[FTL_CACHE_SLOTS];

    // read disturb
    u32 scrubStart; // first PSN of the block being re-read, FTL_NONE32 idle
    u32 scrubOffset;
    u32 scrubCallCount;
    u16 readCount[FTL_READ_COUNTERS];
};

#define FTL_HDR_OFFSET(field) offsetof(FtlInfo, field)
static_assert(offsetof(FtlInfo, header) == 0);
static_assert(sizeof(((FtlInfo*)nullptr)->header) == FTL_HEADER_SIZE);
static_assert(FTL_HDR_OFFSET(ftlReady) == 0x000);
static_assert(FTL_HDR_OFFSET(delayWriteEn) == 0x001);
static_assert(FTL_HDR_OFFSET(reserved0) == 0x002);
static_assert(FTL_HDR_OFFSET(bbtVersion) == 0x004);
static_assert(FTL_HDR_OFFSET(ftlVersion) == 0x006);
static_assert(FTL_HDR_OFFSET(secPerPage) == 0x008);
static_assert(FTL_HDR_OFFSET(secPerBlk) == 0x00A);
static_assert(FTL_HDR_OFFSET(firstFtlBlk) == 0x00C);
static_assert(FTL_HDR_OFFSET(totalPhyBlk) == 0x00E);
static_assert(FTL_HDR_OFFSET(totalLogicBlk) == 0x010);
static_assert(FTL_HDR_OFFSET(totalLogicBlkRaw) == 0x012);
static_assert(FTL_HDR_OFFSET(wlEnable) == 0x014);
static_assert(FTL_HDR_OFFSET(wlRequest) == 0x016);
static_assert(FTL_HDR_OFFSET(minEc) == 0x018);
static_assert(FTL_HDR_OFFSET(maxEc) == 0x01A);
static_assert(FTL_HDR_OFFSET(minLevelEc) == 0x01C);
static_assert(FTL_HDR_OFFSET(maxLevelEc) == 0x01E);
static_assert(FTL_HDR_OFFSET(totalEraseCount) == 0x020);
static_assert(FTL_HDR_OFFSET(allocMode) == 0x024);
static_assert(FTL_HDR_OFFSET(lastWriteLogicBlk) == 0x028);
static_assert(FTL_HDR_OFFSET(reserved1) == 0x02A);
static_assert(FTL_HDR_OFFSET(totalOverhead) == 0x02C);
static_assert(FTL_HDR_OFFSET(wlFirstBlk) == 0x030);
static_assert(FTL_HDR_OFFSET(ecTblEntries) == 0x032);
static_assert(FTL_HDR_OFFSET(wlBlkCount) == 0x034);
static_assert(FTL_HDR_OFFSET(firstUserLogicBlk) == 0x036);
static_assert(FTL_HDR_OFFSET(LbaTotleCount) == 0x038);
static_assert(FTL_HDR_OFFSET(LbaAvgCount) == 0x03C);
static_assert(FTL_HDR_OFFSET(ecTblBlk) == 0x040);
static_assert(FTL_HDR_OFFSET(ecTblOffset) == 0x042);
static_assert(FTL_HDR_OFFSET(ecTblPages) == 0x044);
static_assert(FTL_HDR_OFFSET(reserved2) == 0x046);
static_assert(FTL_HDR_OFFSET(ecTblRef) == 0x048);
static_assert(FTL_HDR_OFFSET(exchJournalBlk) == 0x04C);
static_assert(FTL_HDR_OFFSET(exchJournalOffset) == 0x04E);
static_assert(FTL_HDR_OFFSET(exchJournalAge) == 0x050);
static_assert(FTL_HDR_OFFSET(pageRemapBlk) == 0x054);
static_assert(FTL_HDR_OFFSET(pageRemapOffset) == 0x056);
static_assert(FTL_HDR_OFFSET(pageRemapSize) == 0x058);
static_assert(FTL_HDR_OFFSET(pageRemapStamp) == 0x05C);
static_assert(FTL_HDR_OFFSET(curPageOffset) == 0x060);
static_assert(FTL_HDR_OFFSET(curBlkAddr) == 0x064);
static_assert(FTL_HDR_OFFSET(cacheVer) == 0x068);
static_assert(FTL_HDR_OFFSET(cacheBlk) == 0x06C);
static_assert(FTL_HDR_OFFSET(cacheLocBlk) == 0x08C);
static_assert(FTL_HDR_OFFSET(cacheLocOffset) == 0x0CC);
static_assert(FTL_HDR_OFFSET(exchBlk) == 0x10C);
static_assert(FTL_HDR_OFFSET(reserved3) == 0x48C);
static_assert(FTL_HDR_OFFSET(freeHead) == 0x48E);
static_assert(FTL_HDR_OFFSET(freeTail) == 0x490);
static_assert(FTL_HDR_OFFSET(freeCount) == 0x492);
static_assert(FTL_HDR_OFFSET(restCount) == 0x494);
static_assert(FTL_HDR_OFFSET(freeQueue) == 0x496);
static_assert(FTL_HDR_OFFSET(reserved4) == 0xC96);
static_assert(FTL_HDR_OFFSET(mapPageOffset) == 0xC98);
static_assert(FTL_HDR_OFFSET(slotPage) == 0xD18);
static_assert(FTL_HDR_OFFSET(slotDirty) == 0xD58);
static_assert(FTL_HDR_OFFSET(slotCount) == 0xD60);
static_assert(FTL_HDR_OFFSET(remapBlk) == 0xD62);
static_assert(FTL_HDR_OFFSET(remapOffset) == 0xD64);
static_assert(FTL_HDR_OFFSET(infoOffset) == 0xD66);
static_assert(FTL_HDR_OFFSET(tablesClean) == 0xD68);
static_assert(FTL_HDR_OFFSET(reserved5) == 0xD6A);
static_assert(FTL_HDR_OFFSET(mapSlot) >= FTL_HEADER_SIZE);

// The state record.
extern FtlInfo gFtlInfo;

// Write cache buffers: slot i owns bytes i x FTL_PAGE_BUF_BYTES onward (0x84000 bytes in all).
// During start-up they serve as work memory (bad-block and info page reads, the scan's bitmap,
// pair list and temporary map).
extern u8 gCacheBuf[FTL_CACHE_SLOTS * FTL_PAGE_BUF_BYTES];
// Erase count per physical block.
extern u16 EcTbl[FTL_EC_ENTRIES];
// The 32 exchange page maps (256 entries, 512 bytes each) in the first half; the second half
// stays 0xFF.
extern u16 gExchPageRemapBuf[FTL_EXCH_RECORDS * FTL_EXCH_MAP_PAGES * 2];
// Statistics of the write cache for the status report; reset by FtlInit.
extern u32 CacheDelayCount;
extern u32 CacheWriteCount;

// Index of an exchange record in gFtlInfo.exchBlk.
static inline u32 ExchIndex(const ExchBlkInfo* e) { return (u32)(e - gFtlInfo.exchBlk); }
// The page map of an exchange record, derived from its index (the stored handle is not trusted).
static inline u16* ExchPageMap(const ExchBlkInfo* e)
{
    return gExchPageRemapBuf + ExchIndex(e) * FTL_EXCH_MAP_PAGES;
}
// Binds an exchange record's stored page-map handle to its part of gExchPageRemapBuf.
static inline void ExchPageMapBind(ExchBlkInfo* e)
{
    e->pageMapRef = ExchIndex(e) * FTL_EXCH_MAP_PAGES * 2u;
}
// The buffer of cache slot i (also the start-up work memory).
static inline u8* FtlSlotBuffer(u32 i) { return gCacheBuf + i * FTL_PAGE_BUF_BYTES; }
// Erase count of block b; 0 for blocks outside the table.
static inline u16 FtlEcOf(u32 b) { return b < gFtlInfo.ecTblEntries ? EcTbl[b] : 0; }

// Page buffers (FTL_PAGE_BUF_BYTES each, data then spare) for metadata pages that the FTL builds
// before programming them. A program's data must stay valid until the next flash operation, which
// may replay it after a failure, so consecutive calls hand out different buffers in turn.
u8* FtlScratchPage(void);
