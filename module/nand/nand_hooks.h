// The NAND layer's only calls into the layers above it.
//
// The layer sits below the FTL and the front end and includes none of their headers; where it
// needs them it calls one of the hooks declared here. Each hook is defined exactly once by the
// area that owns the behaviour (the yield by the front end, block replacement by the FTL). A
// program that runs the NAND layer without such an area links the stand-in of tests/support
// instead (cx_test_standin_<area>); there is no default definition, so a missing hook is a link
// error rather than a silent fallback.
#pragma once

// Yields the processor from a busy wait when the scheduling policy allows it. Defined by the
// front end, which yields only while the base driver's scheduling flag is set; the NAND layer
// calls it only while FlashWaitBusyScheduleEn is 1 and a program or erase is pending.
void cxNand_cond_resched(void);
