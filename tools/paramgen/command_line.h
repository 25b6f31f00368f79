// Builds the kernel command line that the parameter files carry.
//
// The line is a fixed prefix, the root device, the memory size and base, and the partition
// table in the kernel's mtdparts= syntax. The partition "parameter" (the loader's own) and
// partitions flagged hidden are left out of the table, so the kernel numbers the listed
// partitions mtdblock0, mtdblock1, ... in table order.
#pragma once

#include <string>

#include "hwdef.h"

// The root device of the command line is /dev/mtdblock<b - 1>, b being the index of the
// partition "boot" in the table (the loader's "parameter" partition is expected to come first
// and is not given to the kernel). The rule holds whatever the flags of "boot" and the
// partitions before it. Without a partition "boot" there is no root device: the command line
// names none and the kernel uses its built-in one.
//
// "root=/dev/mtdblock<b - 1>"; empty when no partition is named "boot".
std::string RootDeviceText(const PartitionTable& table);

// The root text of the NFS variant: root over NFS with fixed addresses.
std::string NfsRootText();

// The complete command line with root_text as its root device part (empty: none).
//
// The NFS command line is the flash one with its root device replaced by NfsRootText(). It is
// built by passing that text here, which gives the same line as a textual replacement of the
// root device: partition names and the MTD id cannot hold '=' or '/', so the root device text
// occurs only where this function put it.
std::string BuildCommandLine(const HwDef& hwdef, const std::string& root_text);
