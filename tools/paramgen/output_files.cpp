/*
 * Turns a hardware definition into the text of the parameter files and, where the partition table
 * allows it, of the download scripts. PlanOutputs builds both command lines and checks their
 * length first, then puts the header before them, and calls BuildScripts last. The partition
 * checks must come before that call, because BuildScripts looks up "parameter" and "kernel"
 * without testing that they exist. When a limit is exceeded, Refuse fills in the error and
 * supplies the false that PlanOutputs returns.
 */
#include "output_files.h"

#include "command_line.h"
#include "text_format.h"

namespace {

constexpr const char* kImageDir = "Image";
constexpr const char* kKernelImage = "kernel.img";
constexpr const char* kRootFsImage = "myrootfs.img";
constexpr unsigned kCheckMask = 0x80;

// The name must be in the table, since a negative result from FindPartition would turn into a huge
// index. PlanOutputs ensures this for "parameter" and "kernel", and boot_found for "boot".
uint32_t OffsetOf(const PartitionTable& table, const char* name)
{
    return table.parts[static_cast<size_t>(FindPartition(table, name))].offset;
}

std::string Header(const HwDef& hwdef)
{
    return Format("MAGIC: 0x%08X\r\nATAG: 0x%08X\r\nMACHINE: %d\r\nCHECK_MASK: 0x%02X\r\n",
        hwdef.machine.magic, hwdef.ram.atag_addr, hwdef.machine.machine_id, kCheckMask);
}

std::string KernelImageLine(const HwDef& hwdef)
{
    return Format("KERNEL_IMG: 0x%08X\r\n", hwdef.ram.krnl_addr);
}

std::vector<OutputFile> BuildScripts(const HwDef& hwdef, bool boot_found)
{
    const PartitionTable& table = hwdef.table;
    const uint32_t parameter = OffsetOf(table, "parameter");
    const uint32_t kernel = OffsetOf(table, "kernel");
    std::vector<OutputFile> scripts;

    scripts.push_back({"run-nfs",
        Format("wp 0x%08X %s\r\nwl 0x%08X %s/%s\r\nr", parameter, "parameter-nfs", kernel,
            kImageDir, kKernelImage)});

    // Without a "boot" partition there is no place for the root file system, so run-simp
    // writes the parameter file and the kernel only.
    std::string simp = Format("ESD\r\nwp 0x%08X %s\r\nwl 0x%08X %s/%s\r\n", parameter,
        "parameter-simp", kernel, kImageDir, kKernelImage);
    if (boot_found) {
        simp += Format("wl 0x%08X %s/%s\r\n", OffsetOf(table, "boot"), kImageDir, kRootFsImage);
    }
    simp += "r";
    scripts.push_back({"run-simp", simp});

    // Uses the RAM addresses of the hardware definition instead of partition offsets, so nothing
    // here depends on the table.
    scripts.push_back({"run-ram",
        Format("session 0x%08X %s\r\nsession 0x%08X %s/%s\r\ngo 0x0", hwdef.ram.atag_addr,
            "parameter-ram", hwdef.ram.krnl_addr, kImageDir, kKernelImage)});

    std::string run = Format("ESD\r\nwp 0x%08X %s\r\n", parameter, "parameter");
    for (const Partition& part : table.parts) {
        // The wp line above already covers "parameter". Other image names come from the partition,
        // so a "boot" with the flash flag gets Image/boot.img here but Image/myrootfs.img in
        // run-simp.
        if ((part.flags & kPartFlash) == 0 || part.name == "parameter")
            continue;
        run += Format("wl 0x%08X %s/%s.img\r\n", part.offset, kImageDir, part.name.c_str());
    }
    run += "r";
    scripts.push_back({"run", run});
    return scripts;
}

// The constant false lets a caller set the error and leave in one return statement.
bool Refuse(InputError* error, int line, std::string what)
{
    error->line = line;
    error->what = std::move(what);
    return false;
}

} // namespace

bool PlanOutputs(const HwDef& hwdef, OutputPlan* plan, InputError* error)
{
    const PartitionTable& table = hwdef.table;
    const std::string root = RootDeviceText(table);
    const std::string flash_line = BuildCommandLine(hwdef, root);
    const std::string nfs_line = BuildCommandLine(hwdef, NfsRootText());
    // Only the partition table can make a command line or script long, so an overflow is
    // reported at the table's BEGIN line.
    for (const std::string* line : {&flash_line, &nfs_line}) {
        if (line->size() > kMaxCommandLine) {
            return Refuse(error, table.begin_line,
                Format("the partition table makes the %skernel command line %zu characters "
                       "long, more than %zu",
                    line == &nfs_line ? "NFS " : "", line->size(), kMaxCommandLine));
        }
    }

    const std::string header = Header(hwdef);
    // Only parameter-ram goes without the KERNEL_IMG line; the other three parameter files share
    // this longer header.
    const std::string header_simp = header + KernelImageLine(hwdef);
    plan->parameter_files = {
        {"parameter-ram", header + "CMDLINE: " + flash_line},
        {"parameter-simp", header_simp + "CMDLINE: " + flash_line},
        {"parameter-nfs", header_simp + "CMDLINE: " + nfs_line},
        {"parameter", header_simp + "CMDLINE: " + flash_line},
    };

    plan->boot_found = FindPartition(table, "boot") >= 0;
    plan->root_found = !root.empty();
    plan->scripts_possible
        = FindPartition(table, "parameter") >= 0 && FindPartition(table, "kernel") >= 0;
    // Drops scripts left in a reused plan, which would otherwise survive when scripts_possible is
    // false.
    plan->scripts.clear();
    if (plan->scripts_possible) {
        plan->scripts = BuildScripts(hwdef, plan->boot_found);
        for (const OutputFile& script : plan->scripts) {
            if (script.content.size() > kMaxScript) {
                // By now *plan is already filled, oversized script included, so a caller must go
                // by the return value and not by the plan's contents.
                return Refuse(error, table.begin_line,
                    Format("the partition table makes the download script \"%s\" %zu "
                           "characters long, more than %zu",
                        script.name.c_str(), script.content.size(), kMaxScript));
            }
        }
    }
    return true;
}
