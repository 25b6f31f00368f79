// The keys of the module's two status reports that other programs read back.
//
// The module prints its reports as "key value" lines (cxNand_proc_bufread, cxNand_proc_ftlread);
// the base driver waits on two of the buffer report's numbers at a sync, the board reads the
// FTL's geometry, tests and benchmarks read queue and pool figures. Each key is written here once
// and both sides use it: the printing side as the start of its format ("key" "%x\n"), the reading
// side with cxnand_report_number. A key that goes missing from a report is then a build-wide
// change, never a wait on a line that no longer comes.
#pragma once

#include <cstdlib>
#include <cstring>

// ---- buffer report: hexadecimal values ----
#define CXNAND_KEY_FREE_SIZE     "FreeSize  = 0x"
#define CXNAND_KEY_ALIGN_SIZE    "AlignSize  = 0x"
#define CXNAND_KEY_BUF_DATA_SIZE "buf data size  = 0x" // pool bytes in use
#define CXNAND_KEY_WRITE_COUNT   "Write count  = 0x"   // writes queued
#define CXNAND_KEY_READ_COUNT    "Read count  = 0x"
#define CXNAND_KEY_FREE_COUNT    "Free count  = 0x"
// Queued writes that failed on the storage since the start (never goes down): a sync reports a
// failure once when this has grown since the sync before.
#define CXNAND_KEY_WRITE_ERRORS "Write errors  = 0x"

// ---- FTL report: decimal values ----
#define CXNAND_KEY_SEC_PER_PAGE "secPerPage  = "
#define CXNAND_KEY_SEC_PER_BLK  "secPerBlk  = "

// The number after `key` in `report` (hexadecimal for the buffer report's keys, decimal for the
// FTL's: `base` 16 or 10), or -1 when the report has no such line.
inline long long cxnand_report_number(const char* report, const char* key, int base)
{
    const char* at = std::strstr(report, key);
    if (at == nullptr)
        return -1;
    return std::strtoll(at + std::strlen(key), nullptr, base);
}
