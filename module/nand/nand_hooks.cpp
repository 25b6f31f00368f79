// Default of the front end's yield hook.
//
// The front end's definition of cxNand_cond_resched (which also checks the base driver's
// scheduling flag) replaces this weak one when it is linked in; alone, the NAND layer simply
// offers the processor to other tasks.
#include "nand/nand_hooks.h"

#include "kapi.h"

// Yields through the kernel's cond_resched. Caller: the busy waits of the NAND layer.
__attribute__((weak)) void cxNand_cond_resched(void) { cond_resched(); }
