/*
 * Assembles the kernel command line from the board description. BuildCommandLine joins the fixed
 * prefix, the caller's root text, the memory argument and the partition list. RootDeviceText and
 * PartitionList both depend on IsListed, which keeps the mtdblock number in step with the list the
 * kernel receives.
 */
#include "command_line.h"

#include "text_format.h"

namespace {

// The NFS addresses are fixed; no input sets them.
constexpr const char* kNfsServer = "0.0.0.0";
constexpr const char* kNfsClient = "0.0.0.0";
constexpr const char* kNfsGateway = "0.0.0.0";
constexpr const char* kNfsNetmask = "0.0.0.0";
constexpr const char* kNfsRootPath = "/";

// Changing this rule shifts the numbering and the list together; testing for hidden partitions
// elsewhere could make the root device point at the wrong partition.
bool IsListed(const Partition& part)
{
    return part.name != "parameter" && (part.flags & kPartHidden) == 0;
}

// "mtdparts=<id>:<entry>,<entry>..."; "mtdparts=<id>" when no partition is listed.
std::string PartitionList(const PartitionTable& table)
{
    std::string list = "mtdparts=" + table.mtd_id + ":";
    for (const Partition& part : table.parts) {
        if (!IsListed(part))
            continue;
        // In mtdparts syntax, "-" as a size means the rest of the device.
        if (part.size == kSizeToEnd) {
            list += Format("-@0x%08X(%s),", part.offset, part.name.c_str());
        } else {
            list += Format("0x%08X@0x%08X(%s),", part.size, part.offset, part.name.c_str());
        }
    }
    list.pop_back(); // the last comma, or the colon when nothing was listed
    return list;
}

} // namespace

int BootDeviceNumber(const PartitionTable& table)
{
    // Counts listed partitions ahead of "boot": for parameter, kernel, boot the first is skipped,
    // kernel is 0 and the result is 1.
    int number = 0;
    for (const Partition& part : table.parts) {
        if (!IsListed(part)) {
            if (part.name == "boot")
                return -1;
            continue;
        }
        if (part.name == "boot")
            return number;
        ++number;
    }
    return -1;
}

std::string RootDeviceText(const PartitionTable& table)
{
    const int number = BootDeviceNumber(table);
    return number < 0 ? std::string() : Format("root=/dev/mtdblock%d", number);
}

std::string NfsRootText()
{
    return Format("root=/dev/nfs nfsroot=%s:%s ip=%s:%s:%s:%s:cx31:eth0:off", kNfsServer,
        kNfsRootPath, kNfsClient, kNfsServer, kNfsGateway, kNfsNetmask);
}

std::string BuildCommandLine(const HwDef& hwdef, const std::string& root_text)
{
    std::string line = "noinitrd console=ttyS0,115200n8n init=/init ";
    if (!root_text.empty())
        line += root_text + " ";
    // The signed cast makes an unset size of 0xFFFFFFFF print as "mem=-1M".
    line += Format("mem=%dM@0x%08X ", static_cast<int32_t>(hwdef.ram.size), hwdef.ram.base_addr);
    line += PartitionList(hwdef.table);
    return line;
}
