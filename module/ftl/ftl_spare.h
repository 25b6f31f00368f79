// The spare words of every FTL page kind.
//
// Each sector of a page carries one 16-bit little-endian spare word in the first two bytes of its
// 16-byte spare slot; word k of a page is the spare word of its sector k. Every FTL page has at
// least 8 sectors and the FTL gives meaning to the words w0 .. w7 only. w0 tells the page kind;
// the builders below write the words of one kind and leave the words that kind does not set
// untouched (those carry no meaning and readers ignore them). Ftl2FlashProg adds the erase count
// in w7 of a block's first page (every kind but the bad-block table) and the block actually
// programmed in w4 of a data page.
#pragma once

#include "kapi.h"

#define FTL_SPARE_SLOT  16u // bytes per sector in a spare array
#define FTL_SPARE_WORDS 8u  // words w0 .. w7
// The spare of the words w0 .. w7 (one logical page's worth of sectors).
#define FTL_SPARE_PAGE_BYTES (FTL_SPARE_WORDS * FTL_SPARE_SLOT)

// ---- w0 of each page kind ----
#define FTL_TAG_BBT          0xF000u // bad-block table (exact)
#define FTL_TAG_CACHE        0xF100u // write-cache page (high byte; low byte = cacheVer 23:16)
#define FTL_TAG_DATA         0xF200u // logical data page (high byte; low byte = age 23:16)
#define FTL_TAG_COPY_JOURNAL 0xF300u // copy journal record (exact)
#define FTL_TAG_INFO         0xF400u // info page, full snapshot (exact)
#define FTL_TAG_INFO_DIRTY   0x0000u // info page, dirty marker (exact)
#define FTL_TAG_EXCH_JOURNAL 0xF500u // exchange journal record (high byte; low byte = age 23:16)
#define FTL_TAG_EC_TABLE     0xA55Au // erase-count table page (exact)
#define FTL_TAG_ERASED       0xFFFFu // erased page
// Map pages carry their map page number (0..63) in w0, page-remap table pages their page
// number in the copy (0..7); the two are told apart by their block.

#define FTL_TAG_KIND(w0) ((u16)((w0)&0xFF00u))

// Spare word k of the spare array sp.
static inline u16 FtlSpareGet(const void* sp, u32 k)
{
    const u8* p = (const u8*)sp + k * FTL_SPARE_SLOT;
    return (u16)(p[0] | (p[1] << 8));
}
static inline void FtlSpareSet(void* sp, u32 k, u16 v)
{
    u8* p = (u8*)sp + k * FTL_SPARE_SLOT;
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

// ---- words by name ----
// The word numbers are written here only; every reader and writer of a page kind's words goes
// through these.

// w0: the page kind (or the map / page-remap table page number, see above).
static inline u16 FtlSpareTagWord(const void* sp) { return FtlSpareGet(sp, 0); }
static inline void FtlSpareSetTagWord(void* sp, u16 w0) { FtlSpareSet(sp, 0, w0); }
static inline u16 FtlSpareKind(const void* sp) { return FTL_TAG_KIND(FtlSpareTagWord(sp)); }

// w7 of a block's first page (every kind but the bad-block table): the block's erase count.
static inline u16 FtlSpareEc(const void* sp) { return FtlSpareGet(sp, 7); }
static inline void FtlSpareSetEc(void* sp, u16 ec) { FtlSpareSet(sp, 7, ec); }

// Data page words: w2 logical block, w3 source block, w4 the block it is in, w6 logical page.
static inline u16 FtlSpareDataLb(const void* sp) { return FtlSpareGet(sp, 2); }
static inline void FtlSpareSetDataLb(void* sp, u16 lb) { FtlSpareSet(sp, 2, lb); }
static inline u16 FtlSpareDataSrc(const void* sp) { return FtlSpareGet(sp, 3); }
static inline void FtlSpareSetDataSrc(void* sp, u16 src) { FtlSpareSet(sp, 3, src); }
static inline u16 FtlSpareDataBlk(const void* sp) { return FtlSpareGet(sp, 4); }
static inline void FtlSpareSetDataBlk(void* sp, u16 blk) { FtlSpareSet(sp, 4, blk); }
static inline u16 FtlSpareDataPage(const void* sp) { return FtlSpareGet(sp, 6); }

// The age's low word (w1) of a data, cache or exchange-journal page.
static inline u16 FtlSpareAgeLow(const void* sp) { return FtlSpareGet(sp, 1); }
static inline void FtlSpareSetAgeLow(void* sp, u16 low) { FtlSpareSet(sp, 1, low); }

// Bad-block table page words: w1 version, w2 logical block count as stored, w4 / w5 the blocks
// of the table's two copies, w6 copy-journal block, w7 info block.
static inline u16 FtlSpareBbtVersion(const void* sp) { return FtlSpareGet(sp, 1); }
static inline u16 FtlSpareBbtLogicRaw(const void* sp) { return FtlSpareGet(sp, 2); }
static inline u16 FtlSpareBbtBlkA(const void* sp) { return FtlSpareGet(sp, 4); }
static inline u16 FtlSpareBbtBlkB(const void* sp) { return FtlSpareGet(sp, 5); }
static inline u16 FtlSpareBbtJournal(const void* sp) { return FtlSpareGet(sp, 6); }
static inline u16 FtlSpareBbtInfo(const void* sp) { return FtlSpareGet(sp, 7); }

// Exchange-journal record words: w2 exchange block, w3 source, w4 merge target, w5 logical
// block, w6 record age 15:0.
static inline u16 FtlSpareExchBlk(const void* sp) { return FtlSpareGet(sp, 2); }
static inline u16 FtlSpareExchSrc(const void* sp) { return FtlSpareGet(sp, 3); }
static inline u16 FtlSpareExchTarget(const void* sp) { return FtlSpareGet(sp, 4); }
static inline u16 FtlSpareExchLb(const void* sp) { return FtlSpareGet(sp, 5); }
static inline u16 FtlSpareExchRecAge(const void* sp) { return FtlSpareGet(sp, 6); }

// Map page n: w0 = n.
static inline u16 FtlSpareMapPage(const void* sp) { return FtlSpareGet(sp, 0); }

// Whether sp is erase-count table page i: w0 the tag, w1 = i.
static inline bool FtlSpareIsEcTable(const void* sp, u16 i)
{
    return FtlSpareGet(sp, 0) == FTL_TAG_EC_TABLE && FtlSpareGet(sp, 1) == i;
}

// Whether sp is page-remap table page i of a copy of m pages of the size and stamp given (their
// low words, w2 and w3, are what a reader checks).
static inline bool FtlSparePageRemapIs(const void* sp, u16 i, u16 m, u32 size, u32 stamp)
{
    return FtlSpareGet(sp, 0) == i && FtlSpareGet(sp, 1) == m && FtlSpareGet(sp, 2) == (u16)size
        && FtlSpareGet(sp, 3) == (u16)stamp;
}

// Whether a data, cache or exchange-journal page was programmed to its end. A logical page of 8
// sectors may be several physical pages, programmed one after the other; a power cut between
// them leaves the first ones written and the rest erased. w7 lies in the last of them and those
// kinds always write it (0, or the erase count on a block's first page), so a page whose w7
// reads erased holds only part of what was programmed (its other words and data are not to be
// trusted). Logical pages of more sectors are one program each.
static inline bool FtlSpareWhole(const void* sp) { return FtlSpareGet(sp, 7) != 0xFFFFu; }

// The 24-bit age of a data, cache or exchange-journal page: (w0 bits 7:0) << 16 | w1.
static inline u32 FtlSpareAge(const void* sp)
{
    return ((u32)(FtlSpareGet(sp, 0) & 0xFFu) << 16) | FtlSpareGet(sp, 1);
}
// w0 = tag | age 23:16, w1 = age 15:0.
static inline void FtlSpareSetTagAge(void* sp, u16 tag, u32 age)
{
    FtlSpareSet(sp, 0, (u16)(tag | ((age >> 16) & 0xFFu)));
    FtlSpareSet(sp, 1, (u16)age);
}

// Data page of an exchange: w0/w1 age, w2 logical block, w3 source block, w4 this block, w5 0,
// w6 logical page index, w7 0 (Ftl2FlashProg puts the erase count on a block's first page).
static inline void FtlSpareData(void* sp, u32 age, u16 lb, u16 src, u16 blk, u16 page)
{
    FtlSpareSetTagAge(sp, FTL_TAG_DATA, age);
    FtlSpareSet(sp, 2, lb);
    FtlSpareSet(sp, 3, src);
    FtlSpareSet(sp, 4, blk);
    FtlSpareSet(sp, 5, 0);
    FtlSpareSet(sp, 6, page);
    FtlSpareSet(sp, 7, 0);
}

// First and last page of a newly mapped block: 0xF200, 1, lb, blk, blk, 0, 0, 0 (erase count in w7
// by Ftl2FlashProg).
static inline void FtlSpareNewBlock(void* sp, u16 lb, u16 blk)
{
    FtlSpareData(sp, 1, lb, blk, blk, 0);
}

// Page of an image written in place: w0/w1 age, w2 logical block, w7 1 (Ftl2FlashProg puts the
// erase count on a block's first page); the other words stay as they are.
static inline void FtlSpareImage(void* sp, u32 age, u16 lb)
{
    FtlSpareSetTagAge(sp, FTL_TAG_DATA, age);
    FtlSpareSetDataLb(sp, lb);
    FtlSpareSet(sp, 7, 1);
}

// Bad-block table page.
static inline void FtlSpareBbt(
    void* sp, u16 version, u16 logicRaw, u16 blkA, u16 blkB, u16 journal, u16 info)
{
    FtlSpareSet(sp, 0, FTL_TAG_BBT);
    FtlSpareSet(sp, 1, version);
    FtlSpareSet(sp, 2, logicRaw);
    FtlSpareSet(sp, 3, 0);
    FtlSpareSet(sp, 4, blkA);
    FtlSpareSet(sp, 5, blkB);
    FtlSpareSet(sp, 6, journal);
    FtlSpareSet(sp, 7, info);
}

// Cache page: w0/w1 cacheVer, w2/w3 page LBA, w4/w5 sector mask, w6 0, w7 0 (Ftl2FlashProg puts
// the erase count on a block's first page).
static inline void FtlSpareCache(void* sp, u32 ver, u32 lba, u32 mask)
{
    FtlSpareSetTagAge(sp, FTL_TAG_CACHE, ver);
    FtlSpareSet(sp, 2, (u16)lba);
    FtlSpareSet(sp, 3, (u16)(lba >> 16));
    FtlSpareSet(sp, 4, (u16)mask);
    FtlSpareSet(sp, 5, (u16)(mask >> 16));
    FtlSpareSet(sp, 6, 0);
    FtlSpareSet(sp, 7, 0);
}
static inline u32 FtlSpareCacheLba(const void* sp)
{
    return FtlSpareGet(sp, 2) | ((u32)FtlSpareGet(sp, 3) << 16);
}
static inline u32 FtlSpareCacheMask(const void* sp)
{
    return FtlSpareGet(sp, 4) | ((u32)FtlSpareGet(sp, 5) << 16);
}

// Exchange journal records: begin (exchange, source, merge target, logical block, record age
// 15:0) and end (w2 .. w6 zero). w7 = 0 (erase count on a block's first page).
static inline void FtlSpareExchJournal(
    void* sp, u32 journalAge, u16 exch, u16 src, u16 target, u16 lb, u16 recAgeLow)
{
    FtlSpareSetTagAge(sp, FTL_TAG_EXCH_JOURNAL, journalAge);
    FtlSpareSet(sp, 2, exch);
    FtlSpareSet(sp, 3, src);
    FtlSpareSet(sp, 4, target);
    FtlSpareSet(sp, 5, lb);
    FtlSpareSet(sp, 6, recAgeLow);
    FtlSpareSet(sp, 7, 0);
}

// Erase-count table page i of a copy.
static inline void FtlSpareEcTable(void* sp, u16 i)
{
    FtlSpareSet(sp, 0, FTL_TAG_EC_TABLE);
    FtlSpareSet(sp, 1, i);
}

// Map page n.
static inline void FtlSpareMap(void* sp, u16 n) { FtlSpareSet(sp, 0, n); }

// Page-remap table page i of a copy of m pages.
static inline void FtlSparePageRemap(void* sp, u16 i, u16 m, u32 size, u32 stamp)
{
    FtlSpareSet(sp, 0, i);
    FtlSpareSet(sp, 1, m);
    FtlSpareSet(sp, 2, (u16)size);
    FtlSpareSet(sp, 3, (u16)stamp);
    FtlSpareSet(sp, 4, (u16)(size >> 16));
    FtlSpareSet(sp, 5, (u16)(stamp >> 16));
    FtlSpareSet(sp, 6, 0);
    FtlSpareSet(sp, 7, 0);
}

// Copy journal record and info pages set w0 only.
static inline void FtlSpareTag(void* sp, u16 w0) { FtlSpareSet(sp, 0, w0); }
