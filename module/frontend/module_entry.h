// The module's entry: binding to the base driver's operations record.
//
// init_module obtains the record through get_cxnand_device, refuses one that is already bound,
// starts the storage and the write-back service, fills the operation slots, lets the base
// driver's bind callback see the filled record, hands the system-area size to the storage and
// marks the record bound. The module cannot be unloaded: it keeps the record until reboot.
#pragma once

#include "cxnand_device.h"
#include "kapi.h"

// The base driver's record, kept for the module's lifetime.
extern struct cxnand_device* gp_cxnand_info;

// Binds the module. Returns 0, or -ENXIO (no record, record already bound, no storage, no thread).
int init_module(void);
// The same entry under its other name.
int cx41nand_probe(void);
