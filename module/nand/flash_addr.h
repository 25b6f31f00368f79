// Address forms of the NAND physical layer: from a PSN to a chip select, a row and a column.
//
// A PSN is split into a chip select and a chip-relative sector by subtracting the chipSec entries
// in order. A chip-relative sector r lies in physical page p = r / secPerPhyPage. Rows (page
// addresses as the chip takes them) come in two forms:
//   - single-plane (inside the system area, or with one plane): blocks are placed at a row stride
//     P that is the block's page count rounded up to a power of two (256 for 192-page blocks);
//   - two-plane (beyond the system area with planeNum 2): the logical page p pairs the same page
//     of two blocks, one per plane; FlashAddrTransform gives the page in block (c0), the block
//     row base of the pair inside the die (b0), the plane step (a0) and the die base (D).
// Some chips leave a gap between dies in their row space (FlashSkipAddrGap); every row passes
// through that step before it is sent. Columns are chunk starts (FlashGetColAddr in nandc.h).
#pragma once

#include "kapi.h"

// Result of the two-plane transform of one physical page number.
struct FlashPlaneAddr {
    u32 c0; // page inside the block
    u32 b0; // row base of the plane pair inside the die
    u32 a0; // row step from the plane-0 block to the plane-1 block
    u32 d;  // row of the die base
};

// Finds the chip of psn by subtracting the chipSec entries in order. Returns 0 and sets *cs and
// *sec (chip-relative sector), or -1 when psn lies beyond the last chip (the outputs are then left
// unchanged). Either output may be null. Caller: every operation that addresses the flash.
s32 FlashFindChip(u32 psn, u32* cs, u32* sec);

// Block row stride P: ((pagePerBlock - 1) | (pagePerBlock / 2)) + 1.
u32 FlashBlockRowStride(void);

// Single-plane row of physical page p (before the die-gap step).
u32 FlashSinglePlaneRow(u32 p);

// Two-plane transform of physical page p.
FlashPlaneAddr FlashAddrTransform(u32 p);

// Row of a single physical page p beyond the system area with two planes: D + b0 + c0 + a0 x (p & 1).
u32 FlashTwoPlanePageRow(u32 p);

// Row of the physical page of chip-relative sector r, in the form that applies to psn (the PSN
// of r): two-plane beyond the system area with planeNum > 1, single-plane otherwise. Before the
// die-gap step.
u32 FlashPageRow(u32 psn, u32 r);

// Maps a row across the die gap of chips that leave one (Toshiba with planes by block parity,
// Samsung large-page MLC with more than one die per chip select); other rows pass unchanged.
u32 FlashSkipAddrGap(u32 row);

// 1 when a read at psn takes the two-plane read of its page pair: twoPlaneRead set, two planes
// and psn beyond the system area, plane 0's chunks filling its page and spare exactly (as the ID
// states them; a record asking for two-plane reads elsewhere reads single pages), and psn in the
// first chunk of the pair. The two-plane read
// carries no column (the chip sends the pair from its first byte), so a read that starts further
// into the pair, or in the system area, is a single-page read with its column.
u32 FlashTwoPlaneReadAt(u32 psn);

// Sectors one page read can cover from psn's page: the page pair when FlashTwoPlaneReadAt(psn),
// else one physical page (0 before the geometry is known).
u32 FlashReadUnit(u32 psn);
