// The yield of the NAND and eMMC busy waits: the processor is offered to other tasks only while
// the base driver's scheduling flag is 1 (the reboot hook clears it, so that the shutdown's
// waits run through).
#include "frontend/module_entry.h"
#include "nand/nand_hooks.h"

void cxNand_cond_resched(void)
{
    if (gp_cxnand_info != nullptr && cxnand_slot_load(gp_cxnand_info, CXNAND_SCHED) == 1)
        cond_resched();
}
