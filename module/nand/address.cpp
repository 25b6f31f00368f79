// Address forms: chip select, rows and the die gap.
//
// The page operations and the command layer see the flash as one run of sectors (PSNs) over four
// chip selects. This file turns a PSN into what the chip decodes:
//   - the chip select and the chip-relative sector, by subtracting the chipSec entries in order;
//   - the row of a physical page. Blocks sit at a power-of-two row stride P (a 192-page block still
//     occupies 256 rows). Inside the system area, or with one plane, a page p is at
//     P x (p / pagePerBlock) + p mod pagePerBlock. Beyond the system area with two planes the
//     logical page pairs one page of two blocks (even/odd blocks, or the two halves of a die);
//     FlashAddrTransform gives the page in block, the pair's row base and the plane step;
//   - the die gap: some chips start die d at row 2 x d x pagePerDie, so rows skip a die-sized gap.
// Every computation tolerates an unfilled record (zero geometry gives row 0) rather than divide by
// zero: the record is only meaningful after FlashInit, but nothing here may crash before it.
#include "nand/flash_addr.h"

#include "nand/flash_info.h"
#include "nand/flash_vendor.h"
#include "nand/nandc.h"
#include "nand/sys_protect.h"

// a / b, or 0 when b is 0 (geometry not yet known).
static inline u32 div_or_zero(u32 a, u32 b) { return b ? a / b : 0; }
// a mod b, or a when b is 0.
static inline u32 mod_or_self(u32 a, u32 b) { return b ? a % b : a; }

s32 FlashFindChip(u32 psn, u32* cs, u32* sec)
{
    u32 rest = psn;
    for (u32 chip = 0; chip < 4; chip++) {
        if (rest < gFlashInfo.chipSec[chip]) {
            if (cs)
                *cs = chip;
            if (sec)
                *sec = rest;
            return 0;
        }
        rest -= gFlashInfo.chipSec[chip];
    }
    return -1;
}

u32 FlashBlockRowStride(void)
{
    u32 ppb = gFlashInfo.pagePerBlock;
    if (ppb == 0)
        return 0;
    return ((ppb - 1) | (ppb / 2)) + 1;
}

u32 FlashSinglePlaneRow(u32 p)
{
    u32 ppb = gFlashInfo.pagePerBlock;
    return FlashBlockRowStride() * div_or_zero(p, ppb) + mod_or_self(p, ppb);
}

FlashPlaneAddr FlashAddrTransform(u32 p)
{
    const u32 ppb = gFlashInfo.pagePerBlock;
    const u32 ppd = gFlashInfo.pagePerDie;
    const u32 shift = gFlashInfo.pageAddrShift & 31;
    FlashPlaneAddr a;
    a.c0 = mod_or_self((p / 2) >> shift, ppb);
    if (gFlashInfo.dieHalfPlane == 0) {
        u32 pairStride = ppb ? (((2 * ppb - 1) | ppb) + 1) : 0;
        a.b0 = div_or_zero(mod_or_self(p >> shift, ppd), 2 * ppb) * pairStride;
        a.a0 = FlashBlockRowStride();
    } else {
        u32 halfDie = ppd / 2;
        a.b0 = div_or_zero(mod_or_self(p >> ((shift + 1) & 31), halfDie), ppb)
            * FlashBlockRowStride();
        a.a0 = halfDie;
    }
    a.d = ppd * div_or_zero(p, ppd);
    return a;
}

u32 FlashTwoPlanePageRow(u32 p)
{
    FlashPlaneAddr a = FlashAddrTransform(p);
    return a.d + a.b0 + a.c0 + a.a0 * (p % 2);
}

// Whether plane 0's chunks fill its page and spare exactly. The chip sends plane 1 straight after
// plane 0's last spare byte, so only then does the controller's next chunk start at plane 1's
// first byte; otherwise the two-plane read would hand back misplaced bytes of both planes.
static bool chunks_fill_page(void)
{
    const FlashInfo& fi = gFlashInfo;
    return fi.idPageSpareBytes != 0
        && (fi.secPerPhyPage / 2u) * FlashChunkBytes() == fi.idPageSpareBytes;
}

u32 FlashTwoPlaneReadAt(u32 psn)
{
    const FlashInfo& fi = gFlashInfo;
    if (!fi.twoPlaneRead || fi.planeNum <= 1 || fi.secPerPhyPage == 0 || !FlashRsvdBlkChk(psn))
        return 0;
    if (!chunks_fill_page())
        return 0;
    u32 r = 0;
    if (FlashFindChip(psn, nullptr, &r) != 0)
        return 0;
    return (r & ~1u) % (2u * fi.secPerPhyPage) == 0 ? 1 : 0;
}

u32 FlashReadUnit(u32 psn)
{
    return gFlashInfo.secPerPhyPage * (FlashTwoPlaneReadAt(psn) ? 2u : 1u);
}

u32 FlashPageRow(u32 psn, u32 r)
{
    u32 p = div_or_zero(r, gFlashInfo.secPerPhyPage);
    if (gFlashInfo.planeNum > 1 && FlashRsvdBlkChk(psn))
        return FlashTwoPlanePageRow(p);
    return FlashSinglePlaneRow(p);
}

u32 FlashSkipAddrGap(u32 row)
{
    u32 ppd = gFlashInfo.pagePerDie;
    if (ppd == 0 || !FlashVendorHasDieGap())
        return row;
    return row + ppd * (row / ppd);
}
