// Builds the kernel command line that the parameter files carry.
//
// The line is a fixed prefix, the root device, the memory size and base, and the partition
// table in the kernel's mtdparts= syntax. The partition "parameter" (the loader's own) and
// partitions flagged hidden are left out of the table, so the kernel numbers the listed
// partitions mtdblock0, mtdblock1, ... in table order.
#pragma once

#include <string>

#include "hwdef.h"

// Position of the partition "boot" among the partitions listed to the kernel, or -1 when there
// is no such partition or it is hidden. The root device is /dev/mtdblock<position>.
int BootDeviceNumber(const PartitionTable& table);

// "root=/dev/mtdblock<n>" for the boot partition; empty when BootDeviceNumber() is -1, in which
// case the command line names no root device and the kernel uses its built-in one.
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
