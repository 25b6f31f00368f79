// Block copy: whole FTL pages from one place on the flash to another.
//
// The copy reads a batch of pages into page buffers, then programs them through the FTL's page
// program (which erases the destination block at its first page). Its buffers come from a stack
// of four slots taken by FlashInit, because a program of the copy can fail, enter the block
// replacement and start a nested copy before the outer one is done; deeper nesting falls back to
// the FTL's allocator. Slots are returned in stack order.
//
// Spare words: a caller may give one spare array for every page. Without one, a block whose first
// page is an FTL data page (w0 0xF2xx, whatever its age) is copied with that page's words for
// every page, the 24-bit age raised by one and w3/w4 naming the source and destination blocks, so
// that the power-on scan prefers the copy, and w6 naming each page's own logical page; any other
// block keeps each page's own words. A copy of a block aged 0x10000 or more that kept its age
// would tie with its source, and the scan's tie-break could bring the older block back.
//
// Inside the loader's system area a program covers one physical page, so the copy moves single
// physical pages there and never more than one physical block.
//
// A source page that cannot be read (uncorrectable) must not come out of the copy as a clean page
// holding the damaged data: it is programmed with the BCH engine off, so the destination page
// reads uncorrectable as the source did, and the copy reports -1. The first page of a block is
// the exception: its spare words tell the power-on scan what the block is, so it is programmed
// as usual.
#include "nand/copy_prog.h"
#include "common/ftl_mem.h"
#include "nand/flash_info.h"
#include "nand/flash_init.h"
#include "nand/nand_hooks.h"
#include "nand/page_ops_internal.h"
#include "nand/prog_error.h"

// The words of an FTL data page the copy reads and writes (the FTL names all of them in its
// ftl_spare.h, which this layer below it cannot include): w0 tag and age 23:16, w1 age 15:0, w3
// source block, w4 the block the page is in, w6 logical page. Each sector's word sits in the
// first two bytes of its 16-byte spare slot.
enum : u32 {
    DATA_TAG_AGE = 0,
    DATA_AGE_LOW = 1,
    DATA_SRC = 3,
    DATA_BLK = 4,
    DATA_PAGE = 6,
    SPARE_SLOT = 16,
};
static constexpr u16 DATA_TAG = 0xF200;

// Spare word k of a spare array.
static u16 spare_word(const u8* spare, u32 k)
{
    return static_cast<u16>(spare[k * SPARE_SLOT] | (spare[k * SPARE_SLOT + 1] << 8));
}
static void set_spare_word(u8* spare, u32 k, u16 w)
{
    spare[k * SPARE_SLOT] = static_cast<u8>(w);
    spare[k * SPARE_SLOT + 1] = static_cast<u8>(w >> 8);
}

// A copy buffer: `pages` page buffers of FLASH_COPY_PAGE_BUF_BYTES each.
struct CopyBuf {
    u8* mem;
    u32 pages;
    bool allocated;
};

// Takes the next static slot, or memory from the FTL's allocator. mem is null when none is left.
static CopyBuf take_buffer(void)
{
    if (FlashCopyProgBuf != nullptr && FlashCopyProgBufIndex < FLASH_COPY_SLOTS) {
        u8* slot = FlashCopyProgBuf + FlashCopyProgBufIndex * FLASH_COPY_SLOT_BYTES;
        FlashCopyProgBufIndex++;
        return {slot, 4, false};
    }
    if (u8* m = static_cast<u8*>(ftl_malloc(FLASH_COPY_SLOT_BYTES)))
        return {m, 4, true};
    const u32 inter = gFlashInfo.blkInterleave ? gFlashInfo.blkInterleave : 1;
    if (u8* m = static_cast<u8*>(ftl_malloc(inter * FLASH_COPY_PAGE_BUF_BYTES)))
        return {m, inter, true};
    if (u8* m = static_cast<u8*>(ftl_malloc(FLASH_COPY_PAGE_BUF_BYTES)))
        return {m, 1, true};
    return {nullptr, 0, false};
}

static void give_back(const CopyBuf& b)
{
    if (b.allocated)
        ftl_free(b.mem);
    else
        FlashCopyProgBufIndex--;
}

static u8* page_data(const CopyBuf& b, u32 k) { return b.mem + k * FLASH_COPY_PAGE_BUF_BYTES; }
static u8* page_spare(const CopyBuf& b, u32 k) { return page_data(b, k) + 16384; }

// Programs one page whose source could not be read with the BCH engine off: stored without
// parity, every later read of it fails the check. Its data become zeroes first: the damaged
// bytes are of no use once stored raw, and a raw page of zeroes never passes for an erased one,
// also when a later copy reads it (uncorrectable again) and stores it raw once more, while raw
// bytes copied as read would drift and could leave a chunk of 0xFF that reads as erased. A
// pending operation is completed first (it may move *psn into a replacement block), so that a
// block replacement never runs with the engine off.
static void program_unreadable(u32* psn, u8* data, u32 sectors, const void* spare)
{
    FlashWaitBusy(*psn, psn);
    ftl_memset(data, 0, sectors * 512);
    FlashInfo& fi = gFlashInfo;
    const u8 level = fi.eccBits;
    fi.eccBits = 0;
    FlashProgEnhanced(*psn, data, spare, 0);
    fi.eccBits = level;
}

s32 FlashCopyProgTracked(u32 src, u32* dst, u32 n, const void* spare)
{
    FlashInfo& fi = gFlashInfo;
    CopyBuf buf = take_buffer();
    if (buf.mem == nullptr)
        return -1;
    const u32 blockSec = fi.secPerBlock * fi.blkInterleave;
    s32 result = 0;
    if (n == 0 || n > blockSec || blockSec == 0 || fi.secPerPage == 0) {
        give_back(buf);
        return -1;
    }

    u32 unit = fi.secPerPage;
    if (!FlashRsvdBlkChk(*dst)) {
        unit = fi.secPerPhyPage ? fi.secPerPhyPage : 1;
        if (n > fi.secPerPhyBlock)
            n = fi.secPerPhyBlock;
    }
    n -= n % unit;

    // A failure still pending in the destination block moves it before anything is copied: the
    // caller's destination was computed before the failure was known.
    FlashWaitBusy(*dst, dst);

    // The first page's words decide how the pages are tagged.
    u8* first = page_spare(buf, 0);
    ftl_memset(first, 0xFF, FLASH_COPY_SPARE_BYTES);
    FlashReadEnhanced(src - src % blockSec, nullptr, first, 8, src);
    const bool marker = spare == nullptr && (spare_word(first, DATA_TAG_AGE) & 0xFF00u) == DATA_TAG;
    if (marker) {
        u16 w0 = spare_word(first, DATA_TAG_AGE);
        const u16 w1 = static_cast<u16>(spare_word(first, DATA_AGE_LOW) + 1);
        if (w1 == 0)
            w0 = static_cast<u16>(DATA_TAG | ((w0 + 1) & 0xFF));
        set_spare_word(first, DATA_TAG_AGE, w0);
        set_spare_word(first, DATA_AGE_LOW, w1);
        set_spare_word(first, DATA_SRC, static_cast<u16>(src / blockSec));
        set_spare_word(first, DATA_BLK, static_cast<u16>(*dst / blockSec));
    }
    // In the marker case the reads take no spare array, so these words stay for every page,
    // except w6: each page names its own logical page (its page in the destination block, where
    // every copy puts logical page i), so that an exchange cut in the middle of a copy is reopened
    // with the right page map.
    u8* markerSpare = first;

    while (n > 0) {
        u32 count = 0;
        u32 unreadable = 0; // bit k: page buffer k holds a page that failed to read
        while (count < buf.pages && count * unit < n) {
            const bool another = count + 1 < buf.pages && (count + 1) * unit < n;
            u8* sp = marker ? nullptr : page_spare(buf, count);
            if (sp != nullptr)
                ftl_memset(sp, 0xFF, FLASH_COPY_SPARE_BYTES);
            if (FlashReadEnhanced(src + count * unit, page_data(buf, count), sp,
                    static_cast<u8>(unit), another ? 0 : FLASH_NO_READ_AHEAD)
                != 0) {
                result = -1;
                unreadable |= 1u << count;
            }
            count++;
        }
        const u32 inter = fi.blkInterleave ? fi.blkInterleave : 1;
        for (u32 k = 0; k < count; k++) {
            if (marker && spare == nullptr)
                set_spare_word(markerSpare, DATA_PAGE,
                    static_cast<u16>(((*dst + k * unit) % blockSec) / fi.secPerPage));
            const void* sp = spare ? spare : marker ? markerSpare : page_spare(buf, k);
            u32 at = *dst + k * unit;
            if (((unreadable >> k) & 1u) && at % blockSec != 0) {
                program_unreadable(&at, page_data(buf, k), unit, sp);
                *dst = at - k * unit;
            } else {
                const s32 r = FtlHookProg(at, page_data(buf, k), const_cast<void*>(sp), 0);
                if (k == 0 && r != 0 && r != -1)
                    *dst = static_cast<u32>(r);
            }
            if ((k + 1) % inter == 0)
                FlashWaitBusy(*dst, dst);
        }
        const u32 m = count * unit;
        // The last sector written, so that a failure of the batch's last program still moves the
        // position even when the batch ended at the end of the block.
        u32 last = *dst + m - 1;
        FlashWaitBusy(last, &last);
        *dst = last + 1;
        src += m;
        n -= m;
    }
    give_back(buf);
    return result;
}

s32 FlashCopyProg(u32 src, u32 dst, u32 n, const void* spare)
{
    return FlashCopyProgTracked(src, &dst, n, spare);
}
