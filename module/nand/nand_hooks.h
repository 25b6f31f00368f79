// Hooks from the NAND layer into the layers above it.
//
// The busy waits of the NAND layer may yield the processor through cxNand_cond_resched, which the
// front end defines (it yields only while the base driver's scheduling flag allows). The NAND layer
// carries a weak default so that it links and runs without the front end.
#pragma once

// Yields the processor when the scheduling policy allows it.
void cxNand_cond_resched(void);
