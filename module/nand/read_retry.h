// Vendor read retry of multi-level-cell chips (Hynix and Samsung).
//
// With wear and retention the charge of an MLC cell drifts until a page no longer reads within
// the BCH limit. Both vendors let the host shift the chip's internal read reference voltages
// through vendor registers and read again; the retry routines walk a table of such shifts from
// the chip's defaults until the page reads, and always put the defaults back, so that every
// plain read runs at the default references. FlashInit installs the routine the chip calls for
// (gFlashInfo.readRetry, a handle); FlashReadEnhanced calls it for a page whose plain read failed.
//
// A retry routine has the signature of FlashReadPage without the read-ahead hint and its result:
// the largest corrected-bit count, or -1 when every level failed.
#pragma once

#include "kapi.h"
#include "nand/nand_api.h"

// Default contents of the Hynix retry registers 0xAC..0xAF of chip select c, in bytes 4c..4c+3.
// Read once by FlashInit (only for the Hynix chip with retry); zero otherwise.
extern s8 defaultValue[16];

// Reads registers 0xAC..0xAF of chip selects 0..3 into defaultValue. Caller: FlashInit.
void HynixGetReadRetryDefault(void);

// FlashSetReadRetryDefault (nand_api.h) writes defaultValue back into the Hynix retry registers
// of chip selects 0..3 when the fitted chip is a Hynix one with a retry routine installed;
// otherwise it touches nothing. It completes a pending program or erase first (the register
// commands need a ready chip).

// Retry routine of the Hynix 0xAD 0xDE 0x94 0xD2 chip: two passes over ten register levels, then
// the defaults back. Records psn for refresh when every level failed, or when a level above 5
// was needed and the corrections were near the limit. psn, data, spare, n as FlashReadPage.
// Returns the corrected-bit count of the read that succeeded, or -1 (also at once for a psn
// beyond the last chip).
s32 HynixReadRetrial(u32 psn, void* data, void* spare, u32 n);

// Retry routine of Samsung chips with cellType 2 and up: nineteen register levels relative to
// the chip's own values, the values back, and, when all failed, one more read at those values.
// Returns -1 at once, without any bus cycle, for other chips (or a psn beyond the last chip).
// Never records for refresh.
s32 SamsungReadRetrial(u32 psn, void* data, void* spare, u32 n);
