// Exit statuses of paramgen. main() returns these; the shell sees them modulo 256
// (-1 is 255, -2 is 254 and so on).
//
// Once the input has been read completely the status is 0, whatever happened to the output
// files: the flashing tools that run paramgen take the printed messages ("Can't open file: ...",
// "Write failed!", "ERROR: no parameter or kernel part") as the report of incomplete outputs,
// and rely on that status.
#pragma once

enum ExitStatus : int {
    kExitOk = 0,
    kExitUsage = -1,        // three or more arguments
    kExitNoInput = -2,      // the input file cannot be opened
    kExitReadFailed = -3,   // reading stopped before the end of the input
    kExitInputRefused = -4, // the input exceeds a limit or is malformed; nothing was written
};
