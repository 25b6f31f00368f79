// Board::pool_state (board.h): the FTL's free and bad block counts, read from its state record.
// The torture prints them with a violation, so that a loss can be told apart from a worn-out pool.
#include "board.h"
#include "ftl/ftl_state.h"

namespace cxboard {

PoolState Board::pool_state() const
{
    PoolState p;
    if (emmc_ != nullptr)
        return p; // the eMMC backend has no pool
    p.free_blocks = gFtlInfo.freeCount;
    p.bad_blocks = gFtlInfo.bbtCount;
    return p;
}

} // namespace cxboard
