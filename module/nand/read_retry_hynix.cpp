// Hynix read retry and the Hynix default register values.
//
// The Hynix part (ID 0xAD 0xDE 0x94 0xD2) has four retry registers, 0xAC..0xAF, read with command
// 0x37 and written as one set between 0x36 and 0x16. Their factory contents differ from chip to
// chip, so FlashInit reads them once into defaultValue; each retry level adds a fixed set of
// offsets to those defaults (refValue1). A page that does not read at any of the ten levels is
// tried once more over all ten (twenty reads at most), since a marginal page may read on the
// second sweep. Whatever the outcome, the defaults are written back before returning.
//
// A page that only read at the stronger shifts (levels 6 to 9), or not at all, is about to be
// lost: when its corrections are near the BCH limit its block is recorded for refresh, so that
// the FTL rewrites it while it can still be read.
#include "nand/read_retry.h"

#include "nand/flash_addr.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/nandc.h"
#include "nand/page_read.h"

s8 defaultValue[16];

#define HYNIX_RETRY_LEVELS  10u
#define HYNIX_RETRY_PASSES  2u
#define HYNIX_RETRY_REGS    4u
#define HYNIX_RETRY_REG0    0xACu
#define HYNIX_CMD_GET_PARAM 0x37u
#define HYNIX_CMD_SET_PARAM 0x36u
#define HYNIX_CMD_SET_DONE  0x16u
#define HYNIX_REG_SPIN      10u
// Levels up to this one are the gentle shifts; a page needing more is refreshed.
#define HYNIX_GENTLE_LEVELS 5

// Offsets added to the defaults of registers 0xAC..0xAF, per level.
static const s8 refValue1[HYNIX_RETRY_LEVELS][HYNIX_RETRY_REGS] = {
    {0, 0, 2, 0},
    {0, 3, 5, 4},
    {0, 6, 8, 6},
    {0, 8, 11, 8},
    {0, 10, 14, 10},
    {0, -2, -5, -6},
    {0, -4, -10, -11},
    {0, -7, -14, -17},
    {0, -10, -18, -22},
    {0, 0, -23, -28},
};

// Writes four values into registers 0xAC..0xAF of the selected chip `cs`.
static void hynix_set_retry_regs(u32 cs, const u8* values)
{
    FlashSendCmd(cs, HYNIX_CMD_SET_PARAM);
    for (u32 j = 0; j < HYNIX_RETRY_REGS; j++) {
        FlashSendAddr(cs, (u8)(HYNIX_RETRY_REG0 + j));
        FlashWriteData(cs, values[j]);
        FlashSpin(HYNIX_REG_SPIN);
    }
    FlashSendCmd(cs, HYNIX_CMD_SET_DONE);
}

// Writes the saved defaults of chip select `cs` (selecting and deselecting it).
static void hynix_restore_defaults(u32 cs)
{
    u8 values[HYNIX_RETRY_REGS];
    for (u32 j = 0; j < HYNIX_RETRY_REGS; j++)
        values[j] = (u8)defaultValue[4 * cs + j];
    FlashCs(cs);
    hynix_set_retry_regs(cs, values);
    FlashDeCs(cs);
}

void HynixGetReadRetryDefault(void)
{
    for (u32 c = 0; c < 4; c++) {
        FlashCs(c);
        for (u32 j = 0; j < HYNIX_RETRY_REGS; j++) {
            FlashSendCmd(c, HYNIX_CMD_GET_PARAM);
            FlashSendAddr(c, (u8)(HYNIX_RETRY_REG0 + j));
            FlashSpin(HYNIX_REG_SPIN);
            defaultValue[4 * c + j] = (s8)FlashReadData(c);
        }
        FlashDeCs(c);
    }
}

void FlashSetReadRetryDefault(void)
{
    if (gFlashInfo.manufIndex != FLASH_MANUF_HYNIX || gFlashInfo.readRetry == FLASH_READ_RETRY_NONE)
        return;
    // The register commands need a ready chip: a program or erase still pending is completed
    // (and its status checked, a failure handed to the block replacement) first.
    FlashWaitBusy(gFlashInfo.pendValid == 1 ? gFlashInfo.pendSec : 0, nullptr);
    for (u32 c = 0; c < 4; c++)
        hynix_restore_defaults(c);
}

s32 HynixReadRetrial(u32 psn, void* data, void* spare, u32 n)
{
    FlashWaitBusy(psn, nullptr);
    u32 cs = 0;
    if (FlashFindChip(psn, &cs, nullptr) != 0)
        return -1;

    s32 result = -1;
    s32 level = -1;
    for (u32 pass = 0; pass < HYNIX_RETRY_PASSES && result == -1; pass++) {
        for (u32 i = 0; i < HYNIX_RETRY_LEVELS; i++) {
            u8 values[HYNIX_RETRY_REGS];
            for (u32 j = 0; j < HYNIX_RETRY_REGS; j++)
                values[j] = (u8)(defaultValue[4 * cs + j] + refValue1[i][j]);
            FlashCs(cs);
            hynix_set_retry_regs(cs, values);
            FlashDeCs(cs);
            result = FlashReadPage(psn, data, spare, n, FLASH_NO_READ_AHEAD);
            FlashWaitBusy(psn, nullptr);
            if (result != -1) {
                level = (s32)i;
                break;
            }
        }
    }

    // The comparison is unsigned on purpose: a read that failed at every level (-1) compares at
    // or above any threshold, so its block is always recorded for refresh; a read rescued above
    // the gentle levels is recorded only when its corrections came within 4 bits (2 at levels up
    // to 13) of the BCH limit.
    u32 ecc = gFlashInfo.eccBits;
    u32 threshold = ecc > 13 ? ecc - 4 : ecc - 2;
    if ((result == -1 || level > HYNIX_GENTLE_LEVELS) && (u32)result >= threshold)
        FlashRefreshRec(psn);

    hynix_restore_defaults(cs);
    return result;
}
