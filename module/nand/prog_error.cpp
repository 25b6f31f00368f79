// Block replacement after a failed program or erase.
//
// A failed program or erase is found lazily, by FlashWaitBusy at the next flash operation, so the
// failed page's data is still the caller's (the pending record keeps the pointer and the page's
// first eight spare words by value). The block it failed in is given up: a free block from the
// FTL takes over everything that names the old block (the map entry of its logical block, the
// open exchange being written into it, or the cache block being filled), the pages already
// programmed below the failed one are copied over at the same offsets, the failed page is
// programmed again behind them, and the old block goes into the bad-block table. The caller then
// continues at the returned PSN; FlashWaitBusy moves the caller's own PSN to the same offset in
// the new block.
//
// Every copied page keeps its own spare words, and the failed page gets the words it was
// programmed with: cache pages and out-of-order exchange pages name their own LBA or logical page
// there, which the power-on recovery reads back. On a data page w4 names the block the page is
// in, so it is set to the new block; on other kinds w4 is data (a cache page's mask) and stays.
//
// The recovery's own programs and erases can fail too; they recurse through FlashWaitBusy into a
// second recovery, which takes the next slot of the copy buffer (prog_error.h).
#include "nand/prog_error.h"

#include "common/ftl_mem.h"
#include "nand/copy_prog.h"
#include "nand/flash_info.h"
#include "nand/nand_hooks.h"

// High byte of w0 of an FTL data page.
#define FTL_DATA_PAGE_TAG 0xF2u

// Spare array of one page: secPerPage slots, w0..w7 from `words`, the rest erased.
static void fill_page_spare(u8* spare, const u16* words, u16 newBlk)
{
    ftl_memset(spare, 0xFF, 32 * 16);
    for (u32 k = 0; k < 8; k++) {
        u16 w = words[k];
        if (k == 4 && (words[0] >> 8) == FTL_DATA_PAGE_TAG)
            w = newBlk;
        spare[k * 16] = static_cast<u8>(w);
        spare[k * 16 + 1] = static_cast<u8>(w >> 8);
    }
}

// Copies the pages of the failed block below sector offset `off` to the same offsets of block d,
// each with its own spare words (w4 of data pages = the new block).
static u32 copy_written_pages(u32 from, u32 d, u32 off, u16 newBlk)
{
    const u32 spp = gFlashInfo.secPerPage;
    u8 words8[8 * 16];
    u8 spare[32 * 16];
    for (u32 p = 0; p < off; p += spp) {
        u16 words[8];
        ftl_memset(words8, 0xFF, sizeof words8);
        FlashReadEnhanced(from + p, nullptr, words8, 8, 0);
        for (u32 k = 0; k < 8; k++)
            words[k] = static_cast<u16>(words8[k * 16] | (words8[k * 16 + 1] << 8));
        fill_page_spare(spare, words, newBlk);
        FlashCopyProgTracked(from + p, &d, spp, spare);
    }
    return d;
}

// Programs one page again at d of the replacement with its own words; returns the PSN after it,
// following the data into a further replacement when this program fails too.
static u32 program_again(u32 d, const FlashProgPage& page, u16 newBlk)
{
    u8 spare[32 * 16];
    fill_page_spare(spare, page.words, newBlk);
    FlashInfo& fi = gFlashInfo;
    const u8 level = fi.eccBits;
    if (page.eccBits != level) {
        // Stored without parity before (a copy of an unreadable page): the same again. What is
        // still pending completes first, so that no further replacement runs at that level; the
        // program's data have left for the chip when the call returns.
        FlashWaitBusy(d, &d);
        fi.eccBits = page.eccBits;
    }
    const s32 moved = FtlHookProg(d, page.data, spare, 0);
    fi.eccBits = level;
    if (moved != 0 && moved != -1)
        d = static_cast<u32>(moved);
    // A failure of this program is completed here, so that the PSN handed back follows the
    // data into a further replacement.
    u32 last = d + fi.secPerPage - 1;
    FlashWaitBusy(last, &last);
    return last + 1;
}

// Replacements in progress (a failure inside a replacement starts a nested one), how many nested
// ones found no block, and the block the last move pointed everything at.
static u32 gReplaceDepth;
static u32 gChainBroken;
static u16 gChainLast;

// The replacement of the block of `failed` (an erase when its n is 0), then `next` behind it.
//
// A nested replacement that finds no block leaves a hole in the block the chain ends in: a page
// copied from the failed block did not reach it, while the failed block still holds that page.
// The outermost replacement then moves everything back to the block it replaced and counts its
// own failure as not replaced (the write under way fails, as with no block at all): the pages
// programmed before the failure all stay readable where they were. The block the chain ended in
// is recorded bad; blocks the chain gave up on the way already are.
static u32 replace_block(const FlashProgPage& failed, const FlashProgPage* next)
{
    const u32 psn = failed.psn;
    printk("FlashProgError at addr=%lx\n", (unsigned long)psn);
    FlashInfo& fi = gFlashInfo;
    const u32 blockSec = fi.secPerBlock * fi.blkInterleave;
    if (blockSec == 0 || FtlHookReplaceReady() != 1)
        return psn;
    const bool outermost = gReplaceDepth == 0;
    gReplaceDepth++;
    const u16 newBlk = FtlHookTakeBlock(psn);
    if (newBlk == 0) {
        gReplaceDepth--;
        if (outermost)
            FtlHookNotReplaced(psn, failed.n, failed.n != 0 ? failed.words : nullptr);
        else
            gChainBroken++;
        return psn;
    }

    FtlHookMoveBlock(psn, newBlk);
    gChainLast = newBlk;
    const u32 broken = gChainBroken;

    u32 d = newBlk * blockSec;
    // A program failed when it had sectors; its data may be null (a page programmed without
    // data, such as the tags of a newly mapped block), which is programmed erased again.
    if (failed.n != 0) {
        const u32 off = psn % blockSec;
        d = copy_written_pages(psn - off, d, off, newBlk);
        d = program_again(d, failed, newBlk);
        if (next)
            d = program_again(d, *next, newBlk);
    }
    gReplaceDepth--;
    const u16 oldBlk = static_cast<u16>(psn / blockSec);
    if (outermost && gChainBroken != broken) {
        const u16 last = gChainLast;
        FtlHookMoveBlock(last * blockSec, oldBlk);
        FtlHookMarkBad(last);
        FtlHookNotReplaced(psn, failed.n, failed.n != 0 ? failed.words : nullptr);
        return psn;
    }
    FtlHookMarkBad(oldBlk);
    return d;
}

u32 FlashProgError(u32 psn, const void* data, u32 n)
{
    // The failed page's own words, before the recovery's programs replace the pending record.
    FlashProgPage failed = {psn, data, n, {}, gFlashInfo.pendEccBits};
    for (u32 k = 0; k < 8; k++)
        failed.words[k] = gFlashInfo.pendSpareWords[k];
    return replace_block(failed, nullptr);
}

u32 FlashProgErrorCached(const FlashProgPage* failed, const FlashProgPage* next)
{
    return replace_block(*failed, next);
}
