// Parses one BEGIN ... END block of a hardware-definition file into the board description.
//
// The first line names the block's type after "BEGIN" (RAM, PARTITIONS or MACHINE_INFO); the
// last line is the END line; the lines between are entries. Each entry is tried against its
// type's patterns in a fixed order and the first that matches is taken; an entry that matches
// none is ignored, as is a block of unknown type (after a message). Repeating a block type is
// allowed: a RAM block starts again from unset values, a PARTITIONS block replaces the table,
// and MACHINE_INFO blocks add to what earlier ones set.
#pragma once

#include <string>
#include <vector>

#include "hwdef.h"
#include "input_error.h"

struct BlockLine {
    int number = 0;   // line number in the file
    std::string text; // trimmed
};

// Applies the block to *hwdef and prints the block's summary. Returns false with *error set
// when an entry exceeds a limit or is malformed; *hwdef is then not to be used.
bool ParseBlock(const std::vector<BlockLine>& block, HwDef* hwdef, InputError* error);
