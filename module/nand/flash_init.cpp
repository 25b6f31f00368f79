// Start-up of the NAND physical layer: from an unknown controller to a described flash.
//
// FlashInit runs once, alone, with the NANDC window mapped. It works in three stages, each
// trusting the next source more than the previous one:
//
//  1. The controller. Generation 2 has a four-bit chip-select field and no version register;
//     generation 3 keeps all eight select bits; later generations also let bit 13 of NANDC_CTRL
//     be set, and then report their number in NANDC_VERSION. Probing those bits is all it takes.
//  2. The chips. Each chip select is reset and asked for its five ID bytes. The device code gives
//     the capacity and bus width (DeviceCode), the maker gives manufIndex, and the third and
//     fourth bytes give page, block, plane, cell and die sizes for chip 0. From them follow the
//     logical page (at least 8 sectors: two planes, or several short physical pages) and the
//     read-retry routine. ID bytes under-describe some chips, so this is only a first guess.
//  3. The boot loader's word. The ID block (idblock_search.cpp) states the page sizes, access
//     time, BCH level and system-area size the loader formatted with, and may point at a
//     flash-info record that carries the loader's complete geometry block. That wins.
//
// After the search the ECC level and the bus timing are programmed for good, the system area is
// converted to logical blocks and protected, and the chip capacities are cut to whole FTL blocks.
// The read-retry routine is chosen from the ID bytes and installed only at the very end, so that
// no probe read of the search retries, and so that a stored record can never choose it.
//
// The two DMA buffers are taken once for the module's life. Without the ID page buffer no ID
// block can be read: the search is skipped and FlashInit returns -1, as for a flash without an
// ID block (the ID-sector operations then return -1 instead of reading through a null buffer).
// Without the copy buffers only the block replacement has to allocate per call.
#include "nand/flash_init.h"
#include "nand/dma_mem.h"
#include "nand/flash_info_record.h"

#include <cstring>

#include "nand/flash_addr.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_ident.h"
#include "nand/flash_info.h"
#include "nand/flash_vendor.h"
#include "nand/idblock_search.h"
#include "nand/nandc.h"
#include "nand/page_ops_internal.h"
#include "nand/pending_op.h"
#include "nand/read_retry.h"

u8* gIdDataBuf;
u8* FlashCopyProgBuf;
u32 FlashCopyProgBufIndex;

// Bus clock assumed for the start-up timing, in kHz.
#define FLASH_BOOT_KHZ_V2 150000u
#define FLASH_BOOT_KHZ_V3 210000u

// Finds the controller generation and leaves NANDC_CTRL with its initialisation bit set.
// Caller: FlashInit, with gFlashInfo.nandcReg set.
static void flash_detect_generation(void)
{
    u32 ver = 2;
    if ((NandcRead(NANDC_CTRL) & 0xFFu) == 0) {
        NandcWrite(NANDC_CTRL, 0xFFu);
        if ((NandcRead(NANDC_CTRL) & 0xFFu) == 0xFFu) {
            ver = 3;
            NandcWrite(NANDC_CTRL, NANDC_CTRL_VERSION_PROBE);
            if (NandcRead(NANDC_CTRL) & NANDC_CTRL_VERSION_PROBE)
                ver = (NandcRead(NANDC_VERSION) >> 16) & 0xFu;
        }
    }
    gFlashInfo.nandcVer = ver;
    NandcWrite(NANDC_CTRL, ver == 2 ? NANDC_CTRL_INIT_V2 : NANDC_CTRL_INIT_V3);
}

s32 ReadFlashID(u32 chip, u8* id)
{
    FlashCs(chip);
    FlashSendCmd(chip, NAND_CMD_RESET);
    gFlashInfo.statusCmd = (u8)(gFlashInfo.cmdStatus & 0xFFu);
    s32 ret = FlashWaitBusy(0, nullptr);
    FlashSendCmd(chip, NAND_CMD_READ_ID);
    FlashSendAddr(chip, 0x00);
    FlashSpin(80);
    for (u32 i = 0; i < 5; i++)
        id[i] = FlashReadData(chip);
    FlashDeCs(chip);
    return ret;
}

u32 FlashPagePerDie(u32 dieShift)
{
    return (gFlashInfo.chipSec[0] / gFlashInfo.secPerPhyPage) >> dieShift;
}

void FlashApplyPageGeometry(const FlashIdent* ident)
{
    gFlashInfo.secPerPage = (u8)(gFlashInfo.secPerPhyPage * ident->logicalPages);
    gFlashInfo.secPerBlock = gFlashInfo.secPerPhyBlock * ident->logicalPages;
    gFlashInfo.pagePerBlock = gFlashInfo.secPerPhyBlock / gFlashInfo.secPerPhyPage;
    gFlashInfo.pagePerDie = FlashPagePerDie(ident->dieShift);
}

// Reads the ID bytes of chip selects 0..3, prints them, and sets capacity and bus width from the
// device codes. Returns the DeviceCode row of the last chip that matched, or the last row when
// none did. chip0Id receives chip 0's bytes.
static u32 flash_identify_chips(u8* chip0Id)
{
    u32 lastRow = FLASH_DEVICE_CODE_ROWS - 1;
    gFlashInfo.totalSec = 0;
    for (u32 c = 0; c < 4; c++) {
        u8 id[5] = {0, 0, 0, 0, 0};
        ReadFlashID(c, id);
        if (c == 0)
            memcpy(chip0Id, id, 5);
        if (id[0] != 0)
            printk("Flash %d ID: %x %x %x %x %x \n", (int)c, id[0], id[1], id[2], id[3], id[4]);
        u8 bus16 = 0;
        s32 row = FlashFindDeviceRow(id[1], &bus16);
        if (row >= 0) {
            gFlashInfo.bus16 = bus16;
            gFlashInfo.chipSec[c] = DeviceCode[row].sectors;
            if (id[0] == 0x98 && id[1] == 0xDE) // Toshiba's 0xDE parts hold half the table's size
                gFlashInfo.chipSec[c] = 0x800000;
            gFlashInfo.blkInterleave = 1;
            lastRow = (u32)row;
        }
        gFlashInfo.totalSec += gFlashInfo.chipSec[c];
    }
    return lastRow;
}

// Decodes chip 0's third and fourth ID bytes into page, block, plane and cell sizes.
// row: the DeviceCode row remembered by flash_identify_chips. Returns the die shift.
static u32 flash_decode_id_bytes(const u8* id, u32 row)
{
    u8 id2 = id[2];
    u8 id3 = id[3];
    gFlashInfo.planeNum = 1;
    gFlashInfo.rowCycle3 = 1;
    switch (id3 & 0x88u) {
    case 0x00:
        gFlashInfo.accessTime = 50;
        break;
    case 0x80:
        gFlashInfo.accessTime = 25;
        break;
    case 0x08:
        gFlashInfo.accessTime = 20;
        break;
    default:
        gFlashInfo.accessTime = 60;
        break;
    }
    if (row > FLASH_LAST_SMALL_PAGE_ROW) {
        gFlashInfo.largePage = 1;
        if (row == FLASH_TWO_ROW_CYCLE_ROW)
            gFlashInfo.rowCycle3 = 0;
    }
    if (!gFlashInfo.largePage) {
        gFlashInfo.secPerPhyPage = 1;
        gFlashInfo.secPerPhyBlock = 32;
        return 0;
    }
    gFlashInfo.cellType = (u8)((id2 >> 2) & 3u);
    gFlashInfo.secPerPhyPage = (u8)(2u << (id3 & 3u));
    // Up to 2 KiB the fourth byte's bit 2 gives the spare bytes per 512 (16 or 8); beyond, the
    // spare size is the vendor's own and stays unknown.
    if (gFlashInfo.secPerPhyPage <= 4)
        gFlashInfo.idPageSpareBytes
            = (u16)(gFlashInfo.secPerPhyPage * (512u + ((id3 & 4u) ? 16u : 8u)));
    u32 blockBits = (id3 >> 4) & 3u;
    if (blockBits != 0)
        gFlashInfo.secPerPhyBlock = 128u << blockBits;
    else
        gFlashInfo.secPerPhyBlock = (gFlashInfo.cellType + 1u) * gFlashInfo.secPerPhyPage * 64u;
    if (gFlashInfo.manufIndex == FLASH_MANUF_TOSHIBA) {
        gFlashInfo.planeNum = 2;
    } else {
        u32 planes = 1u << ((id2 >> 4) & 3u);
        gFlashInfo.planeNum = (u8)(planes > 2 ? 2 : planes);
    }
    return id2 & 3u;
}

// The read-retry routine the ID bytes call for; reads the Hynix default registers when it is the
// Hynix routine. Returns its handle.
static u32 flash_choose_read_retry(const u8* id)
{
    FlashReadRetryInstall(FLASH_READ_RETRY_HYNIX, HynixReadRetrial);
    FlashReadRetryInstall(FLASH_READ_RETRY_SAMSUNG, SamsungReadRetrial);
    const u32 family = FlashVendorRetryFamily(id);
    if (family == FLASH_READ_RETRY_HYNIX)
        HynixGetReadRetryDefault();
    return family;
}

// Clears the geometry block, the pending-operation record, the system-area record and the refresh
// list, as a fresh load of the module finds them.
static void flash_clear_record(void)
{
    memset(gFlashInfo.storedInfo, 0, sizeof(gFlashInfo.storedInfo));
    FlashPendClear();
    memset(&gFlashInfo.sysInfo, 0, sizeof(gFlashInfo.sysInfo));
    gFlashInfo.idPageSpareBytes = 0;
    for (u32 i = 0; i < FLASH_REFRESH_ENTRIES; i++)
        gFlashInfo.refreshBlk[i] = FLASH_REFRESH_FREE;
}

s32 FlashInit(void __iomem* nandcReg)
{
    FlashWaitBusyScheduleEn = 1;
    FlashCopyProgBufIndex = 0;
    // The buffers are taken once for the life of the module; a second start-up in the same
    // process (the tests) reuses them rather than leaking half a megabyte each time.
    if (FlashCopyProgBuf == nullptr)
        FlashCopyProgBuf = (u8*)cx_dma_mem_alloc(FLASH_COPY_PROG_BUF_BYTES);

    flash_clear_record();
    if (gIdDataBuf == nullptr)
        gIdDataBuf = (u8*)cx_dma_mem_alloc(FLASH_ID_DATA_BUF_BYTES);
    memset(gFlashIDInfo, 0, sizeof(gFlashIDInfo));

    gFlashInfo.nandcReg = nandcReg;
    gFlashInfo.sysInfo.sysProtOff = 0;
    NandcWrite(NANDC_CTRL, 0);
    flash_detect_generation();

    gFlashInfo.accessTime = 50;
    FlashTimingCfg(gFlashInfo.nandcVer == 2 ? FLASH_BOOT_KHZ_V2 : FLASH_BOOT_KHZ_V3);

    FlashIdent ident;
    memset(&ident, 0, sizeof(ident));
    u32 row = flash_identify_chips(ident.chip0Id);
    if (gFlashInfo.bus16)
        NandcWrite(NANDC_CTRL, NandcRead(NANDC_CTRL) | NANDC_CTRL_BUS16);
    else
        NandcWrite(NANDC_CTRL, NandcRead(NANDC_CTRL) & ~NANDC_CTRL_BUS16);
    gFlashInfo.manufIndex = FlashManufIndex(ident.chip0Id[0]);
    ident.dieShift = flash_decode_id_bytes(ident.chip0Id, row);
    ident.retryHandle = flash_choose_read_retry(ident.chip0Id);

    ident.logicalPages = gFlashInfo.planeNum;
    if ((u32)gFlashInfo.planeNum * gFlashInfo.secPerPhyPage <= 7)
        ident.logicalPages = 8u / gFlashInfo.secPerPhyPage;
    FlashApplyPageGeometry(&ident);
    gFlashInfo.sysInfo.rsvdBlkNum = 0xFFFF; // no PSN is beyond the system area during the search

    FlashCmdInit();
    if (gFlashInfo.manufIndex == FLASH_MANUF_UNKNOWN)
        return -1;

    if (gFlashInfo.totalSec == 0) {
        // A known maker with an unknown device: assume a large chip and let the ID block tell.
        gFlashInfo.chipSec[0] = 0x40000000;
        gFlashInfo.blkInterleave = 1;
        gFlashInfo.pagePerDie = FlashPagePerDie(ident.dieShift);
    }

    u32 rsvd = ident.logicalPages;
    s32 result = FlashIdBlockSearch(&ident, &rsvd);

    FlashTimingCfg(gFlashInfo.nandcVer == 2 ? FLASH_BOOT_KHZ_V2 : GetAHBCLK() * 1000u);

    if (gFlashInfo.planeNum > 1 && gFlashInfo.dieHalfPlane == 0)
        rsvd = (rsvd + 1) / 2; // a logical block then spans two physical blocks
    gFlashInfo.sysInfo.rsvdBlkNum = (u16)rsvd;
    gFlashInfo.readRetry = ident.retryHandle;
    gFlashInfo.sysInfo.sysProtAddr = gFlashInfo.secPerBlock * rsvd - 1;

    BchSel(gFlashInfo.eccBits);

    u32 ftlBlock = FlashFtlBlockSec();
    gFlashInfo.totalSec = 0;
    for (u32 c = 0; c < 4; c++) {
        if (gFlashInfo.chipSec[c] != 0 && ftlBlock != 0)
            gFlashInfo.chipSec[c] -= gFlashInfo.chipSec[c] % ftlBlock;
        gFlashInfo.totalSec += gFlashInfo.chipSec[c];
    }
    return result;
}
