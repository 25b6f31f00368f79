// Stand-in for the front end's yield hook, for programs that run the NAND layer without the
// front end. There is no base driver whose scheduling flag could forbid the yield, so it always
// offers the processor to other tasks, as the front end does while that flag is set.
#include "kapi.h"
#include "nand/nand_hooks.h"

// Yields through the kernel's cond_resched. Caller: the busy waits of the NAND layer.
void cxNand_cond_resched(void) { cond_resched(); }
