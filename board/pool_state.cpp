// Board::pool_state (board.h): the FTL's free and bad block counts and its read-only state, read
// from its state record. The torture prints them with a violation, so that a loss can be told
// apart from a worn-out pool. Board::ftl_self_check: the FTL's self-check, as text.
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

std::string Board::ftl_self_check() const
{
    if (emmc_ != nullptr)
        return "";
    FtlCheckProblem problems[8];
    const int n = FtlSelfCheck(problems, 8);
    std::string text;
    for (int i = 0; i < n && i < 8; i++)
        text += std::string(problems[i].what) + "\n";
    if (n > 8)
        text += "... " + std::to_string(n - 8) + " more\n";
    return text;
}

} // namespace cxboard
