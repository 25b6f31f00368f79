// The status reports (status_reports.h). The buffer report takes its numbers under the queue
// lock, so that they are one consistent snapshot even while the thread works; the FTL report reads
// the FTL's state as it stands (on the eMMC path: what the failed FTL start-up left). Keys that
// other programs read back come from cxnand_report_keys.h. The buffer report ends with the count
// of queued writes that failed, which the base driver's sync reports.
#include "frontend/status_reports.h"

#include <cstdio>

#include "common/register_windows.h"
#include "cxnand_report_keys.h"
#include "frontend/cxnand_buffer.h"
#include "frontend/storage_api.h"
#include "ftl/ftl.h"
#include "ftl/ftl_state.h"

// Bound of the text in both reports, terminating zero included; the caller's page must have room
// for this many bytes.
#define REPORT_PAGE_BYTES 4096

static u32 cxnand_window_addr(void __iomem* window)
{
    return static_cast<u32>(reinterpret_cast<uintptr_t>(window));
}

int cxNand_proc_bufread(char* page)
{
    struct CxnandBuffer* b = &gcxnand_buffer;
    unsigned long flags;
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    unsigned long freeSize = b->FreeSize;
    unsigned long alignSize = b->AlignSize;
    unsigned long inUse = static_cast<unsigned long>(b->memEnd - b->memStart) - b->FreeSize;
    int writes = b->writeQueue.count;
    int reads = b->readQueue.count;
    int free = b->freeQueue.count;
    unsigned writeErrors = cxnand_write_errors;
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    int n = 0;
    n += snprintf(page + n, REPORT_PAGE_BYTES - n, "%s\n", CXNAND_BUFFER_VERSION);
    n += snprintf(page + n, REPORT_PAGE_BYTES - n, CXNAND_KEY_FREE_SIZE "%lx\n", freeSize);
    n += snprintf(page + n, REPORT_PAGE_BYTES - n, CXNAND_KEY_ALIGN_SIZE "%lx\n", alignSize);
    n += snprintf(page + n, REPORT_PAGE_BYTES - n, CXNAND_KEY_BUF_DATA_SIZE "%lx\n", inUse);
    n += snprintf(page + n, REPORT_PAGE_BYTES - n, CXNAND_KEY_WRITE_COUNT "%x\n", writes);
    n += snprintf(page + n, REPORT_PAGE_BYTES - n, CXNAND_KEY_READ_COUNT "%x\n", reads);
    n += snprintf(page + n, REPORT_PAGE_BYTES - n, CXNAND_KEY_FREE_COUNT "%x\n", free);
    n += snprintf(page + n, REPORT_PAGE_BYTES - n,
        "CX41_GRF_REG_BASE  = 0x%x\n"
        "CX41_NANDC_REG_BASE  = 0x%x\n"
        "CX41_CRU_REG_BASE  = 0x%x\n"
        "CX41_GPIO1_REG_BASE  = 0x%x\n"
        "CX41_GPIO3_REG_BASE  = 0x%x\n",
        cxnand_window_addr(CX41_GRF_REG_BASE), cxnand_window_addr(CX41_NANDC_REG_BASE),
        cxnand_window_addr(CX41_CRU_REG_BASE), cxnand_window_addr(CX41_GPIO1_REG_BASE),
        cxnand_window_addr(CX41_GPIO3_REG_BASE));
    n += snprintf(page + n, REPORT_PAGE_BYTES - n, CXNAND_KEY_WRITE_ERRORS "%x\n", writeErrors);
    return n;
}

int cxNand_proc_ftlread(char* page)
{
    const auto& f = gFtlInfo;
    int n = snprintf(page, REPORT_PAGE_BYTES,
        "FTL Version: %d.%d%d %s\n" CXNAND_KEY_SEC_PER_PAGE "%d\n" CXNAND_KEY_SEC_PER_BLK "%d\n"
        "totalLogicBlk  = %d\n"
        "totalLogicBlkRaw  = %d\n"
        "rest blk num = %d\n"
        "free blk num = %d\n"
        "Totle Erase Count = %ld\n"
        "Totle overHead = %ld\n"
        "The max Erase Count = %d\n"
        "The min Erase Count = %d\n"
        "The maxLevel Erase Count = %d\n"
        "The minLevel Erase Count = %d\n",
        4, 2, 8, "20110801", f.secPerPage, f.secPerBlk, f.totalLogicBlk, f.totalLogicBlkRaw,
        f.restCount, f.freeCount, static_cast<long>(f.totalEraseCount),
        static_cast<long>(f.totalOverhead), f.maxEc, f.minEc, f.maxLevelEc, f.minLevelEc);
    if (f.wlBlkCount != 0)
        n += snprintf(page + n, REPORT_PAGE_BYTES - n, "The avg Erase Count = %ld\n",
            static_cast<long>(static_cast<u32>(f.totalEraseCount) / f.wlBlkCount));
    n += snprintf(page + n, REPORT_PAGE_BYTES - n,
        "Cache Ver = %ld\n"
        "LbaTotleCount = %ld\n"
        "LbaAvgCount = %ld\n"
        "CacheDelayCount = %ld\n"
        "CacheWriteCount = %ld\n",
        static_cast<long>(f.cacheVer), static_cast<long>(f.LbaTotleCount),
        static_cast<long>(f.LbaAvgCount), static_cast<long>(CacheDelayCount),
        static_cast<long>(CacheWriteCount));
    if (!gUseEmmc && FtlReadOnly())
        n += snprintf(page + n, REPORT_PAGE_BYTES - n,
            "FTL read-only: the pool is worn out, writes are refused\n");
    return n;
}
