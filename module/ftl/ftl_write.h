// Logical write path, exchange blocks and the one page-program entry of the FTL.
#pragma once

#include "ftl/ftl_state.h"
#include "kapi.h"

// Writes `pages` whole FTL pages from lba (a page start) through exchange blocks. Returns 0.
s32 FtlWritePage(u32 lba, const void* data, u32 pages);
// Programs one FTL page at psn (data or null, spare array or null; w7 and w4 of the spare may be
// set). Erases the block first when psn is its first sector. 0; the PSN programmed when an erase
// failure moved the page to a replacement; -1 when the erase failed with no replacement (nothing
// programmed).
s32 Ftl2FlashProg(u32 psn, const void* data, void* spare, u32 cacheFlag);
// Erases the block whose first sector is *psn and counts the erase (*ec: the block's new count);
// an erase failure that moved the block to a replacement erases that one and moves *psn there.
// 0, or -1 when the erase failed with no replacement.
s32 FtlBlockErase(u32* psn, u32* ec);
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
// True (with a message) when [lba, lba + n) reaches into the system area, where ordinary writes
// are refused (ftl_sys_area.cpp).
bool FtlSysAreaRefuses(u32 lba, u32 n);
// Closes the open exchange of lba's logical block; returns its pageRemap (0 when none was open).
u32 ExchBlkMatchClose(u32 lba);
