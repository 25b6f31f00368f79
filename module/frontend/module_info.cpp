// The module's information block, as the kernel's module loader reads it.
#include "kapi.h"

MODULE_DESCRIPTION("FTL layer for SLC and MlC nand flash on CX41xx SDK boards");
MODULE_ALIAS("cx41xxnand");
MODULE_INFO(vermagic, "2.6.36.3+ preempt mod_unload ARMv7 ");
