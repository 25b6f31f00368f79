// The storage API (storage_api.h): start-up, backend choice and the sector operations.
//
// Start-up maps the five register windows in the order GRF, NANDC, CRU, GPIO1, GPIO3, routes the
// NAND pins in the general register file and starts the FTL; when the FTL finds no usable NAND
// flash (or no FTL format on it), the eMMC backend serves instead, for the module's lifetime. The
// read cache is sized for the backend that serves: 8-sector lines over the FTL, 16 over the eMMC.
// The eMMC path logs the device manager's errors; the FTL logs its own.
//
// The eMMC moves long transfers by DMA, which reaches kernel memory only: a write from any other
// buffer (a user-space buffer of an unbuffered writer) is copied piece by piece through a bounce
// buffer taken at start-up. Reads need none, since they reach such buffers through the read
// cache's lines. A start-up that cannot have the cache's (or the bounce buffer's) memory is
// refused: the storage cannot be served without them.
//
// Reads are cut so that every piece given to the cache lies inside one line. Whole lines into
// kernel memory (addresses at or above 0xC0000000, which the backends can fill directly) are read
// from the backend in one call that bypasses the cache; into any other buffer they go line by
// line through the cache, whose DMA-capable memory the backends fill.
#include "frontend/storage_api.h"

#include <cstring>

#include "common/register_windows.h"
#include "emmc/emmc.h"
#include "frontend/read_cache.h"
#include "ftl/ftl.h"
#include "ftl/ftl_state.h"
#include "nand/dma_mem.h"
#include "nand/flash_init.h"

#define NAND_LINE_SECTORS   8
#define EMMC_LINE_SECTORS   16
#define EMMC_BOUNCE_SECTORS 128u // 64 KiB

u32 gUseEmmc;
static u8* gEmmcBounceBuf; // DMA-capable; eMMC writes from memory the DMA cannot reach

s32 NandInit(void)
{
    Cx41MapRegWindows();
    Cx41RouteNandPins();
    gUseEmmc = 0;
    if (FtlInit(CX41_NANDC_REG_BASE, 0) == 0) {
        if (NandReadCacheInit(NAND_LINE_SECTORS) != 0) {
            printk("NandInit: no memory for the read cache\n");
            return -1;
        }
        return 0;
    }
    // No usable NAND flash (or no FTL on it): the eMMC serves for the module's lifetime, whatever
    // its start-up returned.
    gUseEmmc = 1;
    if (gEmmcBounceBuf == nullptr)
        gEmmcBounceBuf = static_cast<u8*>(cx_dma_mem_alloc(EMMC_BOUNCE_SECTORS * 512));
    if (NandReadCacheInit(EMMC_LINE_SECTORS) != 0 || gEmmcBounceBuf == nullptr) {
        printk("NandInit: no memory for the read cache\n");
        return -1;
    }
    s32 result = EMMC_Init();
    printk("EMMC_Init ret = %lx 20110706!\n", static_cast<unsigned long>(result));
    gUseEmmc = 1;
    return result;
}

// The device manager's result, logged with `message` when it is an error.
static s32 emmc_result(u32 result, const char* message)
{
    if (result != 0)
        printk(message, result);
    return static_cast<s32>(result);
}

// SDM_Write of card 2; a buffer below kernel memory goes through the bounce buffer.
static u32 emmc_write(u32 sector, u32 count, void* buf)
{
    if (virt_addr32(buf) >= KERNEL_SPACE_START)
        return SDM_Write(EMMC_CARD_ID, sector, count, buf);
    const u8* p = static_cast<const u8*>(buf);
    while (count > 0) {
        u32 n = count < EMMC_BOUNCE_SECTORS ? count : EMMC_BOUNCE_SECTORS;
        memcpy(gEmmcBounceBuf, p, n * 512);
        u32 result = SDM_Write(EMMC_CARD_ID, sector, n, gEmmcBounceBuf);
        if (result != 0)
            return result;
        sector += n;
        p += n * 512;
        count -= n;
    }
    return 0;
}

s32 NandReadRaw(u32 sector, u32 count, void* buf)
{
    if (!gUseEmmc)
        return FtlRead(0, sector, count, buf);
    return emmc_result(SDM_Read(EMMC_CARD_ID, sector, count, buf), "SDM_READ ERROR ret = %x\n");
}

s32 NandRead(u32 sector, u32 count, void* buf)
{
    u32 lineSec = gReadCacheSize & 0xFF;
    bool kernelBuf = virt_addr32(buf) >= KERNEL_SPACE_START;
    u8* p = static_cast<u8*>(buf);
    s32 failed = 0;
    if (count == 0)
        return 0;
    if (sector % lineSec != 0) {
        u32 head = lineSec - sector % lineSec;
        if (head > count)
            head = count;
        failed |= NandReadBuf(sector, head, p);
        sector += head;
        p += head * 512;
        count -= head;
    }
    u32 wholeLines = 0;
    while (count >= lineSec) {
        if (kernelBuf) {
            wholeLines++;
        } else {
            failed |= NandReadBuf(sector, lineSec, p);
            p += lineSec * 512;
            sector += lineSec;
        }
        count -= lineSec;
    }
    if (wholeLines != 0) {
        failed |= NandReadRaw(sector, wholeLines * lineSec, p);
        p += wholeLines * lineSec * 512;
        sector += wholeLines * lineSec;
    }
    if (count != 0)
        failed |= NandReadBuf(sector, count, p);
    return failed != 0 ? -1 : 0;
}

s32 NandWrite(u32 sector, u32 count, void* buf)
{
    NandReadBufInvalid(sector, count);
    if (!gUseEmmc)
        return FtlWrite(0, sector, count, buf);
    return emmc_result(emmc_write(sector, count, buf), "SDM_Write ERROR ret = %x\n");
}

s32 NandWriteImage(u32 sector, u32 count, void* buf)
{
    NandReadBufInvalid(sector, count);
    if (!gUseEmmc)
        return FtlWriteImage(sector, count, buf);
    return static_cast<s32>(emmc_write(sector, count, buf));
}

s32 NandSetSysProtAddr(u32 size)
{
    if (gUseEmmc)
        return static_cast<s32>(size);
    return FtlSetSysProtAddr(size);
}

u32 NandGetCapacity(void)
{
    if (gUseEmmc)
        return UserCapSize;
    return u32{gFtlInfo.totalLogicBlk} * gFtlInfo.secPerBlk;
}

s32 NandDeInit(void)
{
    if (gUseEmmc)
        Emmc_Deinit();
    else
        FtlClose();
    return 0;
}

s32 NandForceDeInit(void)
{
    if (gUseEmmc)
        Emmc_Deinit();
    return 0;
}
