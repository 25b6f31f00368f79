// Exit statuses of paramgen. main() returns these; the shell sees them modulo 256
// (-1 is 255, -2 is 254 and so on).
#pragma once

enum ExitStatus : int {
  kExitOk = 0,
  kExitUsage = -1,          // three or more arguments
  kExitNoInput = -2,        // the input file cannot be opened
  kExitReadFailed = -3,     // reading stopped before the end of the input
  kExitInputRefused = -4,   // the input exceeds a limit or is malformed; nothing was written
  kExitOutputFailed = -5,   // the input was read, but not every output file could be written
};
