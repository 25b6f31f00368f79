// The blocks that metadata records are appended to (erase-count table, page maps, exchange
// journal): each lives in one block at a next-free offset, and moves to a new block from the free
// queue when the next record does not fit.
#pragma once

#include "kapi.h"

enum FtlAppendBlock {
    FTL_APPEND_NONE = 0, // no free block: the kind has no block (0xFFFF), nothing may be written
    FTL_APPEND_KEPT,     // the record fits at the offset of the current block
    FTL_APPEND_FIRST,    // there was no block: a free one was taken, to be written from offset 0
    FTL_APPEND_MOVED,    // the current block was full: a new one taken, then the full one given
                         // back (taken again only when no other is free), offset 0
};

// The block for the next record of a kind whose block is `blk` (0xFFFF none): `blk` itself when
// the record fits, else a block taken from the free queue before the full one is given back (so
// the full one comes back, and starts over at its first page, only when no other is free). *how says which; FTL_APPEND_NONE returns
// 0xFFFF. Never hands out block 0. (Values, not pointers: the fields live in the packed header.)
u16 FtlAppendBlockNext(u16 blk, bool fits, FtlAppendBlock* how);
