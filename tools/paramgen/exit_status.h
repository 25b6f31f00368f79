// Exit statuses of paramgen. main() returns these; the shell sees them modulo 256
// (-1 is 255, -2 is 254 and so on).
//
// 0 means that every one of the eight output files was written. A run whose input was read but
// whose outputs are incomplete (a file that cannot be created or written, or no scripts because
// the "parameter" or "kernel" partition is missing) ends with kExitOutputFailed, so that a build
// script does not go on to flash with a missing file or with scripts left over from an earlier
// run. The messages and the files that are written are the same as for a complete run.
#pragma once

enum ExitStatus : int {
  kExitOk = 0,
  kExitUsage = -1,          // three or more arguments
  kExitNoInput = -2,        // the input file cannot be opened
  kExitReadFailed = -3,     // reading stopped before the end of the input
  kExitInputRefused = -4,   // the input exceeds a limit or is malformed; nothing was written
  kExitOutputFailed = -5,   // the input was read, but not every output file could be written
};
