// The two text reports that the base driver prints in its /proc files.
#pragma once

#include "kapi.h"

#define CXNAND_BUFFER_VERSION "cxnand_buffer version: 4.28 20110801"

// The buffer report: version, pool fields, queue counts and the register windows. Writes into
// `page` (a kernel page) and returns the characters written, without the terminating zero.
int cxNand_proc_bufread(char* page);
// The FTL report: version, geometry, block counts, erase counts and cache statistics.
int cxNand_proc_ftlread(char* page);
