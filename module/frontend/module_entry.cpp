// The module's entry (module_entry.h). The operation slots are filled in a fixed order and the
// bind callback runs before the system-area size is applied and before the bound flag is set, so
// that the callback sees every operation and the capacity but not yet a bound record.
//
// A load that fails leaves nothing registered behind it: the eMMC start-up's interrupt handler
// and the write-back service's reboot hook would otherwise run later on state of a module that
// never served (a reboot would shut down storage that is not there).
//
// The direct-write and write-cache slots go through the front end (cxnand_direct_write,
// cxnand_write_cache_en), which serialises them with the write-back thread: the storage below is
// not reentrant.
#include "frontend/module_entry.h"

#include "emmc/emmc.h"
#include "frontend/cxnand_buffer.h"
#include "frontend/status_reports.h"
#include "frontend/storage_api.h"
#include "ftl/ftl.h"
#include "nand/idblock_sysdata.h"

// Null until init_module obtains the record. cxNand_cond_resched tests for that, while the reboot
// hook uses the pointer untested, because cxnand_buffer_init registers the hook only after
// init_module has checked the record.
struct cxnand_device* gp_cxnand_info;

static void cxnand_fill_slot(unsigned offset, uintptr_t fn)
{
    cxnand_slot_store(gp_cxnand_info, offset, fn);
}

// Callers name the slot's type explicitly, so a function whose signature does not fit its slot
// fails to compile here, before the cast to an integer erases the type.
template <typename Slot>
static uintptr_t cxnand_op(Slot fn)
{
    return reinterpret_cast<uintptr_t>(fn);
}

// Undoes what a load that fails after the storage start-up left registered (the write-back
// service unregisters its own reboot hook).
static void cxnand_load_failed(void)
{
    if (gUseEmmc)
        cx41_emmc_int_unreg();
}

int init_module(void)
{
    if (get_cxnand_device(&gp_cxnand_info) != 0 || gp_cxnand_info == nullptr)
        return -ENXIO;
    printk("gp_cxnand_info = : 0x%x\n", virt_addr32(gp_cxnand_info));
    if (cxnand_slot_load(gp_cxnand_info, CXNAND_BOUND) != 0)
        return -ENXIO;
    emmc_clk_power_save = cxnand_slot_load(gp_cxnand_info, CXNAND_POWER_SAVE) == 1 ? 1 : 0;
    if (NandInit() != 0) {
        printk("FTLInit Error: \n");
        cxnand_load_failed();
        return -ENXIO;
    }
    cxnand_slot_store(gp_cxnand_info, CXNAND_CAPACITY, NandGetCapacity());
    u8* poolStart = reinterpret_cast<u8*>(cxnand_slot_load(gp_cxnand_info, CXNAND_POOL_START));
    u32 poolSize = static_cast<u32>(cxnand_slot_load(gp_cxnand_info, CXNAND_POOL_SIZE));
    if (cxnand_buffer_init(poolStart, poolSize) != 0) {
        cxnand_load_failed();
        return -ENXIO;
    }

    cxnand_fill_slot(
        CXNAND_WRITE_CACHE_EN, cxnand_op<cxnand_write_cache_en_t>(cxnand_write_cache_en));
    cxnand_fill_slot(CXNAND_QUEUE_READ, cxnand_op<cxnand_queue_read_t>(cxnand_queue_read));
    cxnand_fill_slot(CXNAND_QUEUE_WRITE, cxnand_op<cxnand_queue_write_t>(cxnand_queue_write));
    cxnand_fill_slot(CXNAND_DIRECT_WRITE, cxnand_op<cxnand_direct_write_t>(cxnand_direct_write));
    cxnand_fill_slot(CXNAND_SYNC, cxnand_op<cxnand_sync_t>(cxnand_buffer_sync));
    cxnand_fill_slot(CXNAND_BUF_REPORT, cxnand_op<cxnand_report_t>(cxNand_proc_bufread));
    cxnand_fill_slot(CXNAND_FTL_REPORT, cxnand_op<cxnand_report_t>(cxNand_proc_ftlread));
    cxnand_fill_slot(CXNAND_SHUTDOWN, cxnand_op<cxnand_shutdown_t>(cxnand_buffer_shutdown));
    cxnand_fill_slot(CXNAND_ID_SYS_DATA, cxnand_op<cxnand_id_sys_data_t>(FtlGetIdBlockSysData));
    cxnand_fill_slot(CXNAND_SN_SECTOR, cxnand_op<cxnand_sector_info_t>(FtlGetSNSectorInfo));
    cxnand_fill_slot(CXNAND_CHIP_SECTOR, cxnand_op<cxnand_sector_info_t>(FtlGetChipSectorInfo));

    auto callback = reinterpret_cast<cxnand_bind_callback_t>(
        cxnand_slot_load(gp_cxnand_info, CXNAND_BIND_CALLBACK));
    if (callback != nullptr)
        callback(gp_cxnand_info);
    NandSetSysProtAddr(static_cast<u32>(cxnand_slot_load(gp_cxnand_info, CXNAND_SYS_AREA)));
    cxnand_fill_slot(CXNAND_SHUTDOWN, cxnand_op<cxnand_shutdown_t>(cxnand_buffer_shutdown));
    cxnand_slot_store(gp_cxnand_info, CXNAND_BOUND, 1);
    return 0;
}

int cx41nand_probe(void) { return init_module(); }

module_init(init_module);
