// Page reads.
//
// FlashReadEnhanced is the read of the FTL: it cuts a run of sectors at physical page boundaries
// (page pairs with two-plane reads) and reads each piece with FlashReadPage, trying the chip's
// read-retry routine when a chunk is uncorrectable and remembering blocks whose reads needed
// corrections close to the BCH limit.
//
// FlashReadPage on large pages overlaps three things. The chip loads a page into its page
// register (tR) after the read command; the controller then moves the page chunk by chunk (1 KiB,
// two sectors) through the BCH engine into one of two buffers, while the processor copies the
// previous chunk out of the other buffer. Before the last chunk is copied the read command for
// the next page is sent (read-ahead), so the chip loads it while this call finishes and the
// caller works with the data; the next read of exactly that sector finds pendCmd = read and
// readAheadSec = its PSN and skips the command. Any program or erase changes pendCmd and so
// cancels the shortcut. Reads start on a chunk: an odd first sector is read with its even
// neighbour, which is not copied out.
//
// 512-byte pages have no chunks: one read command, then a sector at a time, the chip streaming
// from one page into the next.
#include "nand/page_read.h"
#include "nand/flash_addr.h"
#include "nand/flash_info.h"
#include "nand/nand_api.h"
#include "nand/nandc.h"
#include "nand/page_ops_internal.h"
#include "nand/pending_op.h"

// Whether a 16-bit or 32-bit value is "not below" a threshold computed as eccBits - d, taken as
// unsigned (so never for eccBits below d).
static inline bool at_least_ecc_minus(u32 value, u32 d)
{
    return value >= static_cast<u32>(gFlashInfo.eccBits - d);
}

// Decodes the BCH status of one chunk: -1 when uncorrectable, else the corrected-bit count.
// oddFirst: the chunk is the first of a read starting on an odd sector (generation 2 then checks
// only the odd sector's codeword).
static s32 decode_ecc_status(u32 status, bool oddFirst)
{
    if (gFlashInfo.nandcVer >= 3) {
        if (status & NANDC_ECC_UNCORRECTABLE)
            return -1;
        return static_cast<s32>((status >> NANDC_ECC_COUNT_SHIFT) & NANDC_ECC_CHUNK_COUNT_MASK);
    }
    // Generation 2: the last sector's field, and the earlier sector's field above it.
    const u32 earlier = status >> NANDC_ECC_V2_FIELD_SHIFT;
    if ((status & NANDC_ECC_UNCORRECTABLE) || (!oddFirst && (earlier & NANDC_ECC_UNCORRECTABLE)))
        return -1;
    u32 first = (status >> NANDC_ECC_COUNT_SHIFT) & NANDC_ECC_SECTOR_COUNT_MASK;
    if (oddFirst)
        return static_cast<s32>(first);
    u32 second = (earlier >> NANDC_ECC_COUNT_SHIFT) & NANDC_ECC_SECTOR_COUNT_MASK;
    return static_cast<s32>(first > second ? first : second);
}

// Sends the read command for t on its own chip (read-ahead): select, command, deselect.
static void issue_read_ahead(u32 t)
{
    u32 cs;
    if (FlashFindChip(t, &cs, nullptr) != 0)
        return;
    FlashCs(cs);
    FlashReadCmd(t);
    FlashDeCs(cs);
}

// Large-page read of n sectors from psn inside one page (pair). See FlashReadPage.
static s32 read_large_page(u32 psn, u8* data, u8* spare, u32 n, u32 hint)
{
    FlashInfo& fi = gFlashInfo;
    u32 s = psn & ~1u;
    const u32 odd = psn & 1u;
    FlashWaitBusy(s, &s);
    u32 cs;
    if (FlashFindChip(s, &cs, nullptr) != 0)
        return -1;

    FlashCs(cs);
    fi.statusCmd = static_cast<u8>(fi.cmdStatus);
    if (!(fi.pendCmd == FLASH_PEND_READ && fi.readAheadSec == s)) {
        FlashPendRead();
        FlashReadCmd(s);
        FlashWaitBusy(s, nullptr);
        FlashCs(cs);
    }

    u32 t;
    if (hint < fi.totalSec)
        t = hint ? hint : ((s + 1 + odd + n) & ~1u);
    else
        t = fi.totalSec;
    FlashPendReadAhead(t);

    u32 slot = 0;
    FlashXferStart(NANDC_XFER_PACK(cs, NANDC_XFER_READ, slot), 2);
    s32 result = 0;
    bool issued = false;
    bool first = true;
    u32 delivered = 0;
    while (delivered < n) {
        FlashWaitXferDone();
        const u32 status = FlashEccStatus();
        u32 count = first ? 2 - odd : 2;
        if (count > n - delivered)
            count = n - delivered;
        const bool last = delivered + count >= n;
        if (!last)
            FlashXferStart(NANDC_XFER_PACK(cs, NANDC_XFER_READ, slot ^ 2u), 2);
        if (fi.eccBits != 0) {
            s32 bits = decode_ecc_status(status, first && odd);
            if (bits < 0)
                result = -1;
            else if (result >= 0 && bits > result)
                result = bits;
        }
        if (last) {
            FlashDeCs(cs);
            if (!issued && t < fi.totalSec
                && (hint != 0 || (fi.secPerPhyPage && t % fi.secPerPhyPage == 0))) {
                issue_read_ahead(t);
                issued = true;
            }
        }
        FlashBufCopy(0, slot + (first ? odd : 0), count, data, spare);
        if (data)
            data += 512 * count;
        if (spare)
            spare += 16 * count;
        delivered += count;
        slot ^= 2u;
        first = false;
    }
    FlashDeCs(cs);
    if (!issued && t < fi.totalSec)
        issue_read_ahead(t);
    return result;
}

// 512-byte-page read of n sectors from psn: one read command, then one sector at a time.
static s32 read_small_page(u32 psn, u8* data, u8* spare, u32 n)
{
    FlashInfo& fi = gFlashInfo;
    FlashWaitBusy(psn, &psn);
    u32 cs;
    if (FlashFindChip(psn, &cs, nullptr) != 0)
        return -1;
    FlashCs(cs);
    FlashPendRead();
    fi.statusCmd = static_cast<u8>(fi.cmdStatus);
    FlashReadCmd(psn);
    s32 result = 0;
    for (u32 i = 0; i < n; i++) {
        FlashWaitBusy(psn + i, nullptr);
        if (fi.nandcVer == 3) {
            FlashXferBypass(cs, NANDC_XFER_READ, 0, 1);
            // The chip moves on to the next page only after the last byte of this page's spare
            // area (16 bytes, of which the spare word took 2) has been clocked out.
            if (i + 1 < n)
                for (u32 b = 2; b < 16; b++)
                    FlashReadData(cs);
        } else {
            FlashXferStart(NANDC_XFER_PACK(cs, NANDC_XFER_READ, 0), 1);
            FlashWaitXferDone();
            if (fi.eccBits != 0) {
                const u32 status = FlashEccStatus();
                const u32 uncorrectable = NANDC_ECC_ERRORS | NANDC_ECC_UNCORRECTABLE;
                if ((status & uncorrectable) == uncorrectable)
                    result = -1;
                else if (at_least_ecc_minus(
                             (status >> NANDC_ECC_COUNT_SHIFT) & NANDC_ECC_SECTOR_COUNT_MASK, 2))
                    FlashRefreshRec(psn);
            }
        }
        FlashBufCopy(0, 0, 1, data, spare);
        if (data)
            data += 512;
        if (spare)
            spare += 16;
    }
    FlashDeCs(cs);
    return result;
}

s32 FlashReadPage(u32 psn, void* data, void* spare, u32 n, u32 hint)
{
    if (n == 0)
        return 0;
    if (!gFlashInfo.largePage)
        return read_small_page(psn, static_cast<u8*>(data), static_cast<u8*>(spare), n);
    const u32 unit = FlashReadUnit(psn);
    if (unit == 0)
        return -1;
    const u32 room = unit - psn % unit;
    if (n > room)
        n = room;
    return read_large_page(psn, static_cast<u8*>(data), static_cast<u8*>(spare), n, hint);
}

// Reports a failed read of psn without a retry routine: the message, the first bytes of data and
// spare, and the call stack.
static void report_read_error(u32 psn, const u8* data, const u8* spare)
{
    printk("FlashReadPage error!!,row = %lx\n", (unsigned long)psn);
    if (data)
        print_hex_dump(KERN_WARNING, "data:  \n", DUMP_PREFIX_NONE, 16, 1, data, 16, false);
    if (spare)
        print_hex_dump(KERN_WARNING, "spare:  \n", DUMP_PREFIX_NONE, 16, 1, spare, 2, false);
    dump_stack();
}

s32 FlashReadEnhanced(u32 psn, void* data, void* spare, u8 n, u32 hint)
{
    const FlashInfo& fi = gFlashInfo;
    if (n != 0 && fi.secPerPhyPage == 0)
        return -1;
    u8* d = static_cast<u8*>(data);
    u8* sp = static_cast<u8*>(spare);
    u32 left = n;
    s32 result = 0;
    while (left > 0) {
        // A page pair with two-plane reads (from the pair's first chunk only), else one page.
        const u32 unit = FlashReadUnit(psn);
        u32 k = unit - psn % unit;
        if (k > left)
            k = left;
        const FlashReadRetryFn retry = FlashReadRetryRoutine(fi.readRetry);
        s32 r = FlashReadPage(psn, d, sp, k, hint);
        if (r == -1) {
            if (retry) {
                // A PSN beyond the last chip has no chip to retry on.
                s32 again = FlashFindChip(psn, nullptr, nullptr) == 0 ? retry(psn, d, sp, k) : -1;
                if (again == -1) {
                    printk("FlashReadRetry error!!,row = %lx\n", (unsigned long)psn);
                    result = -1;
                }
            } else {
                if (psn != 0)
                    report_read_error(psn, d, sp);
                result = -1;
            }
        } else if (!retry && at_least_ecc_minus(static_cast<u32>(r), 3)) {
            FlashRefreshRec(psn);
        }
        psn += k;
        if (d)
            d += 512 * k;
        if (sp)
            sp += 16 * k;
        left -= k;
    }
    return result;
}
