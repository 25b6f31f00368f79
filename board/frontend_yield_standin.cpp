// The yield of the NAND layer's busy waits, until the front end defines it.
//
// The front end owns cxNand_cond_resched (it yields only while the base driver's scheduling flag
// is set); the board links the front end whole, so once the front end defines the hook this file
// must go (the hook would be defined twice and the board would not link).
#include "kapi.h"
#include "nand/nand_hooks.h"

// Yields through the kernel's cond_resched. Caller: the busy waits of the NAND layer.
void cxNand_cond_resched(void) { cond_resched(); }
