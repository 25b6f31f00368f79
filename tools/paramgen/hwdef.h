// The board description read from a hardware-definition file, and the limits of its fields.
//
// The file describes three things, each in its own BEGIN ... END block: the RAM layout, the
// flash partition table and the machine identity. The limits below bound every field that
// reaches the boot loader, the kernel or the download tool. Input beyond them is refused, with
// the file, the line and the limit named, rather than cut: a cut name or a dropped partition
// would give a parameter file that looks valid and describes another board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Limits of the input, in characters unless stated otherwise.
inline constexpr size_t kMaxLineLength = 199; // one line of the file, line end not counted
inline constexpr size_t kMaxBlockLines = 50;  // BEGIN and END lines included
inline constexpr size_t kMaxPartitions = 20;
inline constexpr size_t kMaxPartitionName = 31;
inline constexpr size_t kMaxFlagLetters = 7;
inline constexpr size_t kMaxMtdId = 63;
inline constexpr size_t kMaxMachineText = 63; // manufacturer and machine_model
// Limits of the output.
inline constexpr size_t kMaxCommandLine = 1023; // the kernel's command line buffer
inline constexpr size_t kMaxScript = 1023;      // one download script

// A partition flagged 'f' has its image written by the "run" script; one flagged 'h' is left
// out of the kernel's partition list.
inline constexpr uint32_t kPartFlash = 1u << 0;
inline constexpr uint32_t kPartHidden = 1u << 1;
// A partition of this size reaches to the end of the device.
inline constexpr uint32_t kSizeToEnd = 0xFFFFFFFFu;

// Zero until a RAM block is read; each RAM block first sets all four to 0xFFFFFFFF, so a value
// the block does not give reads as all ones (a missing size prints as -1).
struct RamInfo {
    uint32_t size = 0; // MiB; printed as a signed number
    uint32_t base_addr = 0;
    uint32_t atag_addr = 0;
    uint32_t krnl_addr = 0;
};

struct MachineInfo {
    uint32_t magic = 0;
    int32_t machine_id = 0;
    std::string manufacturer;
    std::string machine_model;
};

struct Partition {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    int line = 0; // input line that defined it, for messages
};

struct PartitionTable {
    std::string mtd_id;
    std::vector<Partition> parts; // input order; index 0 is the first partition
    int begin_line = 0;           // line of the BEGIN of the block that set it, 0 if none
};

struct HwDef {
    RamInfo ram;
    MachineInfo machine;
    PartitionTable table;
};

// Index of the partition with this name, or -1.
inline int FindPartition(const PartitionTable& table, const std::string& name)
{
    for (size_t i = 0; i < table.parts.size(); ++i) {
        if (table.parts[i].name == name)
            return static_cast<int>(i);
    }
    return -1;
}
