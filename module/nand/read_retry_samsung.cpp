// Samsung read retry.
//
// Samsung's TLC parts (cellType 2 and up) keep their read references in nine registers, eight at
// addresses 0x03 0xB1..0xB8 and one at 0x00 0x12, read with command 0xA2 and written with 0xA1.
// Unlike Hynix, the routine does not keep defaults from start-up: it reads the chip's current
// values at the start of each retry, steps through nineteen levels of offsets subtracted from
// them (refValue), and writes the values it read back at the end. When no level reads the page,
// the page is read once more at the chip's own values (asking for the next page ahead, as a
// sequential read would) and that result stands. Unlike the Hynix routine it never records the
// block for refresh, whatever level was needed.
#include "nand/read_retry.h"

#include "nand/flash_addr.h"
#include "nand/flash_id_tables.h"
#include "nand/flash_info.h"
#include "nand/nandc.h"
#include "nand/page_read.h"

#define SAMSUNG_RETRY_LEVELS  19u
#define SAMSUNG_RETRY_REGS    9u
#define SAMSUNG_CMD_GET_PARAM 0xA2u
#define SAMSUNG_CMD_SET_PARAM 0xA1u
#define SAMSUNG_REG_SPIN      40u

// The two address bytes of each retry register.
static const u8 samsungRetryReg[SAMSUNG_RETRY_REGS][2] = {
    {0x03, 0xB1},
    {0x03, 0xB2},
    {0x03, 0xB3},
    {0x03, 0xB4},
    {0x03, 0xB5},
    {0x03, 0xB6},
    {0x03, 0xB7},
    {0x03, 0xB8},
    {0x00, 0x12},
};

// Offsets subtracted from the values read, per level.
static const s8 refValue[SAMSUNG_RETRY_LEVELS][SAMSUNG_RETRY_REGS] = {
    {-9, -8, -9, -9, -9, -8, -7, -7, 10},
    {-9, -7, -9, -9, -8, -7, -5, -5, 10},
    {-8, -6, -8, -8, -7, -6, -4, -4, 10},
    {-7, -5, -7, -7, -6, -5, -3, -3, 10},
    {-6, -4, -6, -6, -5, -4, -2, -2, 10},
    {-5, -3, -5, -5, -4, -3, -1, -1, 10},
    {-4, -2, -4, -4, -3, -2, 0, 0, 10},
    {-4, -1, -3, -4, -2, -1, 1, 1, 10},
    {-4, 0, -2, -4, -1, 0, 2, 2, 10},
    {-1, 1, -1, -1, 0, 1, 3, 3, 10},
    {0, 4, 0, 0, 1, 4, 4, 4, 10},
    {1, 3, 0, 1, 2, 3, 5, 5, 10},
    {2, 4, 0, 2, 3, 4, 6, 6, 10},
    {2, 5, 1, 2, 4, 5, 7, 7, 10},
    {2, 6, 2, 2, 5, 6, 8, 8, 10},
    {3, 7, 3, 3, 6, 7, 9, 9, 10},
    {4, 8, 4, 4, 7, 8, 12, 10, 10},
    {5, 9, 5, 5, 8, 9, 13, 11, 10},
    {6, 10, 6, 6, 9, 10, 14, 12, 10},
};

// Writes nine values into the retry registers of chip `cs` (selecting and deselecting it).
static void samsung_set_retry_regs(u32 cs, const u8* values)
{
    FlashCs(cs);
    for (u32 k = 0; k < SAMSUNG_RETRY_REGS; k++) {
        FlashSendCmd(cs, SAMSUNG_CMD_SET_PARAM);
        FlashSendAddr(cs, samsungRetryReg[k][0]);
        FlashSendAddr(cs, samsungRetryReg[k][1]);
        FlashWriteData(cs, values[k]);
        FlashSpin(SAMSUNG_REG_SPIN);
    }
    FlashDeCs(cs);
}

s32 SamsungReadRetrial(u32 psn, void* data, void* spare, u32 n)
{
    if (gFlashInfo.cellType < 2 || gFlashInfo.manufIndex != FLASH_MANUF_SAMSUNG)
        return -1;
    FlashWaitBusy(psn, nullptr);
    u32 cs = 0;
    if (FlashFindChip(psn, &cs, nullptr) != 0)
        return -1;

    u8 chipValues[SAMSUNG_RETRY_REGS];
    FlashCs(cs);
    for (u32 k = 0; k < SAMSUNG_RETRY_REGS; k++) {
        FlashSendCmd(cs, SAMSUNG_CMD_GET_PARAM);
        FlashSendAddr(cs, samsungRetryReg[k][0]);
        FlashSendAddr(cs, samsungRetryReg[k][1]);
        FlashSpin(SAMSUNG_REG_SPIN);
        chipValues[k] = FlashReadData(cs);
    }
    FlashDeCs(cs);

    s32 result = -1;
    for (u32 i = 0; i < SAMSUNG_RETRY_LEVELS && result == -1; i++) {
        u8 values[SAMSUNG_RETRY_REGS];
        for (u32 k = 0; k < SAMSUNG_RETRY_REGS; k++)
            values[k] = (u8)(chipValues[k] - refValue[i][k]);
        samsung_set_retry_regs(cs, values);
        result = FlashReadPage(psn, data, spare, n, FLASH_NO_READ_AHEAD);
        FlashWaitBusy(psn, nullptr);
    }

    samsung_set_retry_regs(cs, chipValues);
    if (result == -1)
        result = FlashReadPage(psn, data, spare, n, 0);
    return result;
}
