// Reads a whole hardware-definition file into the board description.
//
// The file is a sequence of lines. A line starting with '#' is a comment wherever it stands.
// Outside a block, a line starting with "BEGIN" opens a block and every other line is ignored;
// inside a block every line belongs to it, and a line starting with "END" closes it, after
// which the block is parsed at once (so its summary is printed in file order). A block still
// open at the end of the file is refused: parsing the file without it would give output for a
// board without, say, its partition table.
#pragma once

#include <cstdio>

#include "hwdef.h"
#include "input_error.h"

enum class ReadResult {
    kOk,
    kReadError, // reading stopped before the end of the file
    kRefused,   // *error says which line exceeds a limit or is malformed
};

ReadResult ReadHwDef(std::FILE* file, HwDef* hwdef, InputError* error);
