// Board::pool_state and Board::ftl_self_check (board.h): the FTL's free and bad block counts and
// its read-only state, read from its state record, and its self-check. The torture prints the
// pool with a violation, so that a loss can be told apart from a worn-out pool, and fails a boot
// whose tables the self-check finds inconsistent.
#include "board.h"
#include "ftl/ftl.h"
#include "ftl/ftl_self_check.h"
#include "ftl/ftl_state.h"

namespace cxboard {

PoolState Board::pool_state() const
{
    PoolState p;
    if (emmc_ != nullptr)
        return p; // the eMMC backend has no pool
    p.free_blocks = gFtlInfo.freeCount;
    p.bad_blocks = gFtlInfo.bbtCount;
    p.read_only = FtlReadOnly() != 0;
    return p;
}

int Board::ftl_self_check(std::string& first) const
{
    first.clear();
    if (emmc_ != nullptr)
        return 0;
    FtlCheckProblem problems[3];
    const int n = FtlSelfCheck(problems, 3);
    for (int i = 0; i < n && i < 3; ++i)
        first += std::string(i ? "; " : "") + problems[i].what;
    return n;
}

} // namespace cxboard
