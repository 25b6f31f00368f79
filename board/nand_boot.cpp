// The board's boot of the NAND layer. The register windows are mapped in the start-up's order
// (GRF, NANDC, CRU, GPIO1, GPIO3) into the module's window globals, the NAND pins are routed in
// the general register file as the start-up does, and FlashInit runs on the NANDC window.
#include "nand_boot.h"

#include <cstdio>
#include <sstream>

#include "common/register_windows.h"
#include "kapi.h"
#include "nand/flash_info.h"
#include "nand/flash_init.h"

namespace cxboard {

std::string describe_nand_geometry()
{
    const FlashInfo& f = gFlashInfo;
    std::ostringstream out;
    out << "controller generation " << f.nandcVer << "\n";
    out << "chip selects with flash:";
    for (unsigned cs = 0; cs < 4; ++cs)
        if (f.chipSec[cs] != 0)
            out << " " << cs << " (" << f.chipSec[cs] << " sectors)";
    out << "\n";
    out << "total " << f.totalSec << " sectors (" << (f.totalSec / 2048) << " MiB)\n";
    out << "physical page " << unsigned(f.secPerPhyPage) << " sectors, block " << f.pagePerBlock
        << " pages; logical page " << unsigned(f.secPerPage) << " sectors, block " << f.secPerBlock
        << " sectors; planes " << unsigned(f.planeNum) << "\n";
    out << "BCH level " << unsigned(f.eccBits) << ", cell type " << unsigned(f.cellType)
        << ", access time " << unsigned(f.accessTime) << " ns, bus " << (f.bus16 ? 16 : 8)
        << " bit\n";
    out << "system area " << f.sysInfo.rsvdBlkNum << " blocks, protected up to sector "
        << f.sysInfo.sysProtAddr << "\n";
    static const char* const kRetry[] = {"none", "Hynix", "Samsung"};
    out << "read retry " << (f.readRetry < 3 ? kRetry[f.readRetry] : "?") << "\n";
    return out.str();
}

NandBootReport boot_nand_layer(cx::hw::NandSystem& system)
{
    system.attach();
    Cx41MapRegWindows();
    Cx41RouteNandPins();
    NandBootReport report;
    report.flash_init = FlashInit(CX41_NANDC_REG_BASE);
    report.summary = describe_nand_geometry();
    return report;
}

} // namespace cxboard
