// The one page-program entry of the FTL: erase a block before its first page, count erases.
//
// Every FTL page goes through Ftl2FlashProg. A program at the first sector of a block erases the
// block first and raises its erase count; when the erase fails and the NAND layer moved the block,
// the page goes to the replacement and its spare words name the block it is really in. A
// replacement block is erased when the block replacement takes it (ftl_block_replace.cpp), and its
// first program does not erase it a second time.
#include "ftl/ftl_prog.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "nand/nand_api.h"

// A block erased ahead of its first program (a replacement), 0 when none.
static u16 gErasedAhead;

void FtlProgNoteErased(u16 b) { gErasedAhead = b; }

s32 FtlBlockErase(u32* psn, u32* ec)
{
    FtlInfo& f = gFtlInfo;
    const u32 spb = f.secPerBlk;
    for (;;) {
        const u32 b = *psn / spb;
        *ec = 0;
        if (gErasedAhead != 0 && b == gErasedAhead) {
            // Erased (and counted) a moment ago, as the replacement of a failed block.
            gErasedAhead = 0;
            *ec = b < f.ecTblEntries ? EcTbl[b] : 0;
            return 0;
        }
        f.totalEraseCount += 1;
        if (b < f.ecTblEntries) {
            EcTbl[b] += 1;
            *ec = EcTbl[b];
        }
        u32 out = *psn;
        if (FlashBlockErase(*psn, &out) == 0)
            break;
        if (out == *psn)
            return -1;
        *psn = out;
    }
    if (*ec > f.maxEc)
        f.maxEc = (u16)*ec;
    return 0;
}

s32 Ftl2FlashProg(u32 psn, const void* data, void* spare, u32 cacheFlag)
{
    // A page without spare words reads as erased to FFFPage and the scan, and would be written
    // over: no caller may program one.
    if (spare == nullptr)
        BUG();
    FtlInfo& f = gFtlInfo;
    const u32 spb = f.secPerBlk;
    // Block 0 stands for "none" (an empty free queue): it is the loader's and never an FTL target.
    if (spb == 0 || psn < spb)
        return -1;
    s32 result = 0;
    if (psn % spb == 0) {
        u32 ec = 0;
        const u32 first = psn;
        if (FtlBlockErase(&psn, &ec) != 0)
            return -1;
        if (psn != first)
            result = (s32)psn;
        if (spare) {
            const u16 w0 = FtlSpareTagWord(spare);
            if (w0 != FTL_TAG_BBT) {
                // 0xFFFF in w7 marks a page cut between its physical pages (FtlSpareWhole): a
                // count that reaches it is written one lower.
                FtlSpareSetEc(spare, (u16)(ec < 0xFFFFu ? ec : 0xFFFEu));
                // Every data page names the block it is in, also after an erase moved it.
                if (FTL_TAG_KIND(w0) == FTL_TAG_DATA)
                    FtlSpareSetDataBlk(spare, (u16)(psn / spb));
            }
        }
    }
    FlashProgEnhanced(psn, data, spare, cacheFlag);
    return result;
}
