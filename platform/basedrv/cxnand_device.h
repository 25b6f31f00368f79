// The block-device base driver's operations record, as the module sees it.
//
// The base driver owns one record and hands it to the module through get_cxnand_device. The
// record is an array of pointer-sized slots indexed by the record's 32-bit byte offset / 4, so
// that slot 0x2C is CXNAND_SLOT(dev, 0x2C) on a 64-bit host as on the board. The module reads the
// base driver's settings from some slots and writes its operations into others; the slots not
// named here belong to the base driver. Slots that two tasks may touch at once (the scheduling
// flag: the reboot hook writes it while busy waits read it) are accessed with atomic loads and
// stores (cxnand_slot_load / cxnand_slot_store).
#pragma once

#include <cstdint>

#include "kapi.h"

#define CXNAND_DEVICE_SLOTS 32 // byte offsets 0x00 .. 0x7C

struct cxnand_device {
    uintptr_t slot[CXNAND_DEVICE_SLOTS];
};

#define CXNAND_SLOT(dev, offset) ((dev)->slot[(offset) / 4])

// Slot byte offsets and who writes them.
#define CXNAND_BOUND          0x00 // base driver 0; the module sets 1 once bound
#define CXNAND_POOL_START     0x04 // base driver: memory lent for buffered writes, 0 for none
#define CXNAND_POOL_SIZE      0x08 // base driver: pool bytes
#define CXNAND_SYS_AREA       0x0C // base driver: write-protected system area in sectors
#define CXNAND_CAPACITY       0x10 // module: storage capacity in sectors
#define CXNAND_SCHED          0x20 // base driver 1 lets busy waits yield; the reboot hook writes 0
#define CXNAND_WRITE_CACHE_EN 0x28 // module: cxnand_write_cache_en_t
#define CXNAND_QUEUE_READ     0x2C // module: cxnand_queue_read_t
#define CXNAND_QUEUE_WRITE    0x30 // module: cxnand_queue_write_t
#define CXNAND_DIRECT_WRITE   0x34 // module: cxnand_direct_write_t (unqueued)
#define CXNAND_SYNC           0x3C // module: cxnand_sync_t
#define CXNAND_BUF_REPORT     0x40 // module: cxnand_report_t, the buffer report
#define CXNAND_FTL_REPORT     0x44 // module: cxnand_report_t, the FTL report
#define CXNAND_BIND_CALLBACK  0x4C // base driver: cxnand_bind_callback_t or 0
#define CXNAND_SHUTDOWN       0x54 // module: cxnand_shutdown_t
#define CXNAND_ID_SYS_DATA    0x58 // module: cxnand_id_sys_data_t
#define CXNAND_SN_SECTOR      0x5C // module: cxnand_sector_info_t (serial-number sector)
#define CXNAND_CHIP_SECTOR    0x60 // module: cxnand_sector_info_t (chip-information sector)
#define CXNAND_POWER_SAVE     0x64 // base driver: 1 lets the eMMC controller stop the card clock

// What the operation slots hold. Sector numbers and counts are 32-bit; buffers hold count * 512
// bytes. The request operations and the direct write return 0 or a negative errno (-EIO the
// storage failed, -EROFS the storage takes no more writes, -ESHUTDOWN after the reboot).
typedef void (*cxnand_write_cache_en_t)(u32 enable);
typedef s32 (*cxnand_queue_read_t)(u32 sector, u32 count, void* buf);
typedef s32 (*cxnand_queue_write_t)(u32 sector, u32 count, void* buf, u32 image);
typedef s32 (*cxnand_direct_write_t)(u32 sector, u32 count, void* buf);
typedef void (*cxnand_sync_t)(void);
// Writes the report into `page` (a kernel page) and returns the characters written.
typedef int (*cxnand_report_t)(char* page);
typedef void (*cxnand_bind_callback_t)(struct cxnand_device* dev);
typedef void (*cxnand_shutdown_t)(void);
typedef s32 (*cxnand_id_sys_data_t)(u8* buf, s32 index);
typedef s32 (*cxnand_sector_info_t)(u8* buf);

inline uintptr_t cxnand_slot_load(const struct cxnand_device* dev, unsigned offset)
{
    return __atomic_load_n(&dev->slot[offset / 4], __ATOMIC_ACQUIRE);
}
inline void cxnand_slot_store(struct cxnand_device* dev, unsigned offset, uintptr_t value)
{
    __atomic_store_n(&dev->slot[offset / 4], value, __ATOMIC_RELEASE);
}

// Hands out the base driver's record in *dev. Returns 0, or -ENODEV (and null) when the base
// driver has no record to offer.
int get_cxnand_device(struct cxnand_device** dev);
