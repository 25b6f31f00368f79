// The FTL's self-check: who owns each physical block, and whether the tables agree on it.
#pragma once

#include "kapi.h"

// Role of one physical block as the FTL sees it now.
enum FtlBlkRole : u8 {
    FTL_BLK_LOADER,   // the loader's own area below firstFtlBlk
    FTL_BLK_SYS_AREA, // mapped to a logical block of the system area
    FTL_BLK_BBT,      // one of the two bad-block table copies
    FTL_BLK_METADATA, // copy journal, info pages, map pages, erase counts, page maps, exch journal
    FTL_BLK_FREE,     // in the free queue
    FTL_BLK_DATA,     // mapped to an ordinary logical block
    FTL_BLK_EXCHANGE, // the exchange block of an open exchange (its logical block maps to it)
    FTL_BLK_CACHE,    // a block of the write cache ring
    FTL_BLK_BAD,      // in the bad-block table
    FTL_BLK_UNKNOWN,  // claimed by nothing: lost to the pool
    FTL_BLK_EXCH_SOURCE, // the source block of an open exchange (the older copy of its pages)
};

// Short name of a role ("free", "data", ...), "?" for a value outside the enum.
const char* FtlBlockRoleName(u8 role);

// Fills roles[b] for every physical block b < n (n = totalPhyBlk at most); returns the count
// filled. A block with two roles gets the first one found (FtlSelfCheck reports both).
u32 FtlBlockRoles(u8* roles, u32 n);

struct FtlCheckProblem {
    u16 blk; // the block concerned (0 when the problem names no block)
    char what[96];
};

// Checks that every physical block has exactly one role (a pool block claimed by nothing counts
// as lost while the free queue has room for it), the free queue holds no block twice and no
// protected, bad or loader block, every map entry points inside the pool, each open exchange
// names an exchange block its logical block maps to and a source in the pool, and each cached
// slot names a block of the cache ring. Writes up to max problems to out (out may be null when
// max is 0); returns the number of problems found (0: clean). Reads map pages that no map slot
// holds from the flash; changes no state. Runs on the FTL's thread, between entry points.
int FtlSelfCheck(FtlCheckProblem* out, int max);
