// Exchange blocks (ftl_exchange.cpp, whose opening essay explains their states).
#pragma once

#include "ftl/ftl_state.h"
#include "kapi.h"

// 1 when a page written at lba would continue an open exchange.
u32 ExchBlkMatch(u32 lba);
// The exchange record that takes the page at lba (a page start); opens one when needed.
ExchBlkInfo* ExchBlkWriteMatch(u32 lba);
// Closes the exchange if open: copies the source rest (or merges a page-remapped exchange) and
// frees the source.
void ExchBlkClose(ExchBlkInfo* e);
// Gives up an exchange whose first page could not be programmed (its block's erase failed and
// nothing replaced it): the logical block goes back to the source, which still holds every
// page, and the block is recorded as bad.
void ExchBlkAbandon(ExchBlkInfo* e);
// Free blocks kept for merges, journals and the cache ring.
#define FTL_EXCH_FREE_RESERVE 3u
// The free blocks to keep: FTL_EXCH_FREE_RESERVE, and one for each appended metadata kind (erase
// counts, page maps, exchange journal) that has no block yet and takes one when it is next saved
// (a clean shutdown saves them all, after a full scan left them without blocks).
u32 FtlFreeReserve(void);
// Closes the least recently used exchanges while fewer than FtlFreeReserve() blocks are free.
void ExchKeepFreeReserve(void);
// Closes the open exchange of lba's logical block; returns its pageRemap (0 when none was open).
u32 ExchBlkMatchClose(u32 lba);
// Moves lba's logical block into a new block (a refresh, a wear-levelling move): its open
// exchange is closed (merged, or completed in place and then copied on), a block without one is
// copied. A close that fails leaves the logical block as it was.
void ExchBlkMove(u32 lba);
