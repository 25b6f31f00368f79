// The storage API (storage_api.h): start-up, backend choice and the sector operations.
//
// Start-up maps the five register windows in the order GRF, NANDC, CRU, GPIO1, GPIO3, routes the
// NAND pins in the general register file and starts the FTL. The read cache is sized for the
// backend that serves: 8-sector lines over the FTL, 16 over the eMMC.
//
// Reads are cut so that every piece given to the cache lies inside one line. Whole lines into
// kernel memory (addresses at or above 0xC0000000, which the backends can fill directly) are read
// from the backend in one call that bypasses the cache; into any other buffer they go line by
// line through the cache, whose DMA-capable memory the backends fill.
#include "frontend/storage_api.h"

#include "common/register_windows.h"
#include "frontend/read_cache.h"
#include "ftl/ftl.h"
#include "ftl/ftl_state.h"

#define KERNEL_SPACE_START 0xC0000000u

// General register file: NAND pin routing.
#define GRF_NAND_PINS_A      0x4C
#define GRF_NAND_PINS_A_MASK 0xFFF00000u
#define GRF_NAND_PINS_A_NAND 0x55500000u
#define GRF_NAND_PINS_B      0x50
#define GRF_NAND_PINS_B_MASK 0x3u
#define GRF_NAND_PINS_B_NAND 0x1u

#define NAND_LINE_SECTORS 8
#define EMMC_LINE_SECTORS 16

u32 gUseEmmc;

static void NandMapWindows(void)
{
    CX41_GRF_REG_BASE = ioremap(CX41_GRF_PHYS, CX41_GRF_SIZE);
    CX41_NANDC_REG_BASE = ioremap(CX41_NANDC_PHYS, CX41_NANDC_SIZE);
    CX41_CRU_REG_BASE = ioremap(CX41_CRU_PHYS, CX41_CRU_SIZE);
    CX41_GPIO1_REG_BASE = ioremap(CX41_GPIO1_PHYS, CX41_GPIO1_SIZE);
    CX41_GPIO3_REG_BASE = ioremap(CX41_GPIO3_PHYS, CX41_GPIO3_SIZE);
}

static void NandRoutePins(void)
{
    u8 __iomem* grf = static_cast<u8 __iomem*>(CX41_GRF_REG_BASE);
    u32 a = readl(grf + GRF_NAND_PINS_A);
    writel((a & ~GRF_NAND_PINS_A_MASK) | GRF_NAND_PINS_A_NAND, grf + GRF_NAND_PINS_A);
    u32 b = readl(grf + GRF_NAND_PINS_B);
    writel((b & ~GRF_NAND_PINS_B_MASK) | GRF_NAND_PINS_B_NAND, grf + GRF_NAND_PINS_B);
}

s32 NandInit(void)
{
    NandMapWindows();
    NandRoutePins();
    gUseEmmc = 0;
    if (FtlInit(CX41_NANDC_REG_BASE, 0) == 0) {
        NandReadCacheInit(NAND_LINE_SECTORS);
        return 0;
    }
    // No usable NAND flash: the eMMC backend takes over once it is part of the module; until then
    // the start-up fails.
    NandReadCacheInit(EMMC_LINE_SECTORS);
    return -1;
}

s32 NandReadRaw(u32 sector, u32 count, void* buf) { return FtlRead(0, sector, count, buf); }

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
    return FtlWrite(0, sector, count, buf);
}

s32 NandWriteImage(u32 sector, u32 count, void* buf)
{
    NandReadBufInvalid(sector, count);
    return FtlWriteImage(sector, count, buf);
}

s32 NandSetSysProtAddr(u32 size) { return FtlSetSysProtAddr(size); }

u32 NandGetCapacity(void) { return u32{gFtlInfo.totalLogicBlk} * gFtlInfo.secPerBlk; }

s32 NandDeInit(void)
{
    FtlClose();
    return 0;
}

s32 NandForceDeInit(void) { return 0; }
