// Vendor decisions of the NAND layer: each a named predicate, all in one place.
//
// Chips of different makers differ in a few ways the layer must follow: whether their row space
// leaves a gap between dies, which command forms their two-plane operations and plane status
// reads take, and which read-retry family they belong to. The rest of the layer asks these
// predicates instead of testing maker indices itself. They read gFlashInfo (manufIndex and the
// geometry), so they hold once identification has filled it.
#pragma once

#include "kapi.h"

// Whether rows skip a die-sized gap between dies (so die d starts at row 2 x d x pagePerDie):
// Toshiba chips whose planes are not die halves, and Samsung MLC chips with more than 15 sectors
// per physical page, when chip select 0 holds more than one die.
bool FlashVendorHasDieGap(void);

// Whether the chip takes Toshiba's command forms: the two-plane program with 0x80 .. 0x10 and the
// plane status reads 0x71, 0xF1 and 0xF2.
bool FlashVendorToshibaCommands(void);

// Whether the chip takes Micron's (and Intel's) command forms: a two-plane read as two full page
// addresses after 0x00 each, the two-plane program with 0x80 .. 0x10, plane status 0x78 and the
// plane data-out pair 0x06 0xE0.
bool FlashVendorMicronCommands(void);

// The read-retry routine the chip calls for, as a FLASH_READ_RETRY_* handle: Hynix's for the
// Hynix 0xAD 0xDE 0x94 0xD2 chip, Samsung's for Samsung chips of more than four levels per cell
// (cellType 2 and up), none otherwise. id: chip 0's five ID bytes.
u32 FlashVendorRetryFamily(const u8* id);
