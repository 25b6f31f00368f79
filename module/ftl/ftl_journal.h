// Power-loss journals: the copy journal, the exchange journal and the repair at start-up.
#pragma once

#include "ftl/ftl_state.h"
#include "kapi.h"

// FTL_MODE_SET: record a pending copy src -> dst; FTL_MODE_CLEAR: record nothing pending;
// FTL_MODE_STARTUP: redo a pending copy, then record nothing pending.
void LostPwrHandle(u32 mode, u32 src, u32 dst);
// FTL_MODE_SET: append a begin record of e's merge into target; FTL_MODE_CLEAR: an end record.
void ExchLostPwrHandle(ExchBlkInfo* e, u16 target, u32 mode);
// Completes an interrupted merge and reopens interrupted exchanges. pairs: n pairs (source block,
// exchange block), 0 empty; bitmap: one bit per physical block of used blocks, or null.
void ExchBlkRecovery(u16* pairs, u8* bitmap, u32 n);

// LostPwrHandle for a copy of `count` sectors (LostPwrHandle records a whole block). The count is
// kept in the record behind the three words, so that the start-up repeats exactly the copied
// pages and never programs the erased rest of a partly written block.
void LostPwrHandleCount(u32 mode, u32 src, u32 dst, u32 count);
// 1 when the newest exchange-journal record is a begin record (a merge may have been cut): its
// exchange, source and target blocks are then needed to redo the merge and must not be reused
// before ExchBlkRecovery ran. *exch, *src and *target receive them. 0 otherwise. Caller: the full
// scan.
u32 ExchJournalPendingMerge(u16* exch, u16* src, u16* target);
