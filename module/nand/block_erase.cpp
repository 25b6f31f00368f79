// Block erases.
//
// An erase is completed at once: it records itself as the pending operation and FlashWaitBusy
// waits for the chip and checks the status before the call returns, so a failing erase is
// replaced (FlashProgError) and reported as -1 inside the same call. Beyond the system area with
// two planes one erase covers both planes' blocks of the logical block. Logical blocks built from
// small physical pages (8 sectors per logical page) span several physical blocks, erased one after
// the other. System protection refuses erases inside the loader's area while it is on (result 0);
// the refusal is decided before any command reaches the chip. A PSN beyond the last chip is -1
// for every block erase (the small-block erase alone answers 0 for it).
#include "nand/block_erase.h"
#include "nand/flash_addr.h"
#include "nand/flash_info.h"
#include "nand/nandc.h"
#include "nand/page_ops_internal.h"
#include "nand/pending_op.h"

static s32 erase_small_blocks(u32 psn, u32* out);

s32 FlashBlockErase(u32 psn, u32* out)
{
    FlashInfo& fi = gFlashInfo;
    if (out)
        *out = psn;
    FlashWaitBusy(psn, &psn);
    if (out)
        *out = psn;
    // Checked here as well: the small-block erase reports a PSN beyond the last chip as 0, but
    // the caller of a block erase must learn that nothing was erased.
    if (FlashFindChip(psn, nullptr, nullptr) != 0)
        return -1;
    if (FlashUsesSmallPagePath(psn))
        return erase_small_blocks(psn, out);

    for (u32 u = 0; u < fi.blkInterleave; u++) {
        const u32 unit = psn + u * fi.secPerPage;
        u32 cs;
        if (FlashFindChip(unit, &cs, nullptr) != 0)
            return -1;
        if (FlashSysProtChk(unit))
            return 0;
        FlashCs(cs);
        FlashBlockEraseCmd(unit);
        FlashSendCmd(cs, NAND_CMD_ERASE2);
        FlashDeCs(cs);
    }
    for (u32 u = 0; u < fi.blkInterleave; u++) {
        const u32 unit = psn + u * fi.secPerPage;
        FlashPendErase(unit);
        if (FlashWaitBusy(unit, out) != 0) {
            if (out)
                *out -= fi.secPerPage * u;
            return -1;
        }
    }
    return 0;
}

s32 FlashBlockEraseSmallPage(u32 psn) { return erase_small_blocks(psn, nullptr); }

// The small-block erase; out (optional) is moved to the replacement FTL block when a failing erase
// was replaced, so that the caller continues in the new block.
static s32 erase_small_blocks(u32 psn, u32* out)
{
    FlashInfo& fi = gFlashInfo;
    FlashWaitBusy(psn, &psn);
    u32 cs;
    if (FlashFindChip(psn, &cs, nullptr) != 0)
        return 0;
    if (FlashSysProtChk(psn))
        return 0;
    const u32 blocks = fi.secPerPhyPage ? 8 / fi.secPerPhyPage : 0;
    for (u32 b = 0; b < blocks; b++) {
        if (FlashFindChip(psn, &cs, nullptr) != 0)
            return 0;
        FlashCs(cs);
        FlashBlockEraseCmd(psn);
        FlashSendCmd(cs, NAND_CMD_ERASE2);
        FlashDeCs(cs);
        FlashPendErase(psn);
        u32 at = psn;
        if (FlashWaitBusy(psn, &at) != 0) {
            const u32 blockSec = FlashFtlBlockSec();
            if (out && blockSec)
                *out = at - at % blockSec;
            return -1;
        }
        psn += fi.secPerPhyBlock;
    }
    return 0;
}
