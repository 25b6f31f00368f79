// Appended metadata blocks (see ftl_append.h).
//
// Each kind of appended record keeps its own block and next-free offset in the state record; the
// rule for moving on to a new block is the same for all of them and lives here. An empty free
// queue leaves the kind without a block rather than writing block 0: its record is then not
// written, and the next start-up rebuilds what it would have held. A block that the system area's
// protection came to cover (it was taken at start-up, before the area was stated) counts as
// full: its programs would be refused and the records lost.
#include "ftl/ftl_append.h"

#include "ftl/ftl_queue.h"
#include "ftl/ftl_state.h"

u16 FtlAppendBlockNext(u16 blk, bool fits, FtlAppendBlock* how)
{
    *how = FTL_APPEND_FIRST;
    if (blk != FTL_BLOCK_NONE16) {
        if (fits && !FtlBlkProtected(blk)) {
            *how = FTL_APPEND_KEPT;
            return blk;
        }
        // The new block is taken before the full one is given back: the full one, least worn,
        // would otherwise come straight back and be erased for the next record, and a power loss
        // between that erase and the record would leave no record at all (the exchange journal's
        // begin record of a merge in progress, say). Only when no other block is free is the full
        // one used again.
        *how = FTL_APPEND_MOVED;
        const u16 b = QueueOut();
        QueueIn(blk);
        if (b != 0)
            return b;
    }
    const u16 b = QueueOut();
    if (b == 0) {
        *how = FTL_APPEND_NONE;
        return FTL_BLOCK_NONE16;
    }
    return b;
}
