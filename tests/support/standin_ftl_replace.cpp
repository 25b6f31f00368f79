// The FTL stand-in of block replacement (see standin_ftl_replace.h).
#include "standin_ftl_replace.h"

#include "kapi.h"
#include "nand/nand_api.h"
#include "nand/nand_hooks.h"

namespace cxtest {

FtlStandin& FtlStandinState()
{
    static FtlStandin state;
    return state;
}

void FtlStandinReset() { FtlStandinState() = FtlStandin{}; }

} // namespace cxtest

u32 FtlHookReplaceReady(void) { return cxtest::FtlStandinState().ready ? 1 : 0; }

u16 FtlHookTakeBlock(u32)
{
    auto& s = cxtest::FtlStandinState();
    if (s.freeBlocks.empty())
        return 0;
    const u16 b = s.freeBlocks.front();
    s.freeBlocks.pop_front();
    return b;
}

void FtlHookMoveBlock(u32 psn, u16 newBlk)
{
    cxtest::FtlStandinState().moves.push_back({psn, newBlk});
}

void FtlHookNotReplaced(u32 psn, u32, const u16*)
{
    cxtest::FtlStandinState().notReplaced.push_back(psn);
}

void FtlHookMarkBad(u16 blk) { cxtest::FtlStandinState().badBlocks.push_back(blk); }

// The FTL's page program: a block's first page erases it first; an erase failure that moved the
// block programs the page in the replacement and reports where.
s32 FtlHookProg(u32 psn, const void* data, void* spare, u32 cacheFlag)
{
    cxtest::FtlStandinState().programs++;
    const u32 blockSec = gFlashInfo.secPerBlock * gFlashInfo.blkInterleave;
    s32 result = 0;
    if (blockSec != 0 && psn % blockSec == 0) {
        u32 out = psn;
        if (FlashBlockErase(psn, &out) != 0) {
            if (out == psn)
                return -1;
            psn = out;
            result = static_cast<s32>(psn);
        }
    }
    FlashProgEnhanced(psn, data, spare, cacheFlag);
    return result;
}
