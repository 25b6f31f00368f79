// One owner per image: every command that opens a board's image holds an exclusive lock on its
// flash file and, on an eMMC board, on its card file, for the whole boot.
//
// Two processes running the module over one shared mapping would each keep their own FTL
// tables and overwrite each other's blocks, so a second opener of any kind is refused at once
// ("IMAGE is in use by process N"). The locks are flock(2) locks on open file descriptions: they
// live exactly as long as this process (a boot) or anything it execs into with the descriptors
// kept open (`serve` becoming nbdkit), end with it even when it is killed, and are shared by the
// children it forks. Each file is locked once per process; later calls for it succeed at once.
//
// The holder named in a refusal is read from /proc/locks (the process that took the lock).
#pragma once

#include <string>
#include <vector>

namespace cxboard {

// Locks `path` for this process, if it exists (a missing file is left to whoever opens it).
// Empty, or "PATH is in use by process N" (or another reason the lock could not be taken).
std::string lock_board_file(const std::string& path);

// Locks every file a boot of `image` opens: the image and, when present, its blank NAND chip.
std::string lock_board(const std::string& image);

// Lets the locks held so far survive an exec: returns their descriptors, no longer close-on-exec.
std::vector<int> keep_locks_across_exec();

// Takes over a lock that this process inherited through an exec on descriptor `fd` (see
// keep_locks_across_exec). Empty, or why `fd` holds no lock of ours.
std::string adopt_lock(int fd);

} // namespace cxboard
