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
// Erases the block at psn (its first sector) and counts the erase, as a first-page program does.
void FtlEraseBlock(u32 psn);
// 1 when a page written at lba would continue an open exchange.
u32 ExchBlkMatch(u32 lba);
// The exchange record that takes the page at lba (a page start); opens one when needed.
ExchBlkInfo* ExchBlkWriteMatch(u32 lba);
// Closes the exchange if open: copies the source rest (or merges a page-remapped exchange) and
// frees the source.
void ExchBlkClose(ExchBlkInfo* e);
// Closes the least recently used exchanges while fewer than a few blocks are free.
void ExchKeepFreeReserve(void);
// True (with a message) when [lba, lba + n) reaches into the system area, where ordinary writes
// are refused (ftl_sys_area.cpp).
bool FtlSysAreaRefuses(u32 lba, u32 n);
// Closes the open exchange of lba's logical block; returns its pageRemap (0 when none was open).
u32 ExchBlkMatchClose(u32 lba);
