// Putting the NAND hardware on the kernel stand-in's I/O bus: the one source that calls it, so
// that the models themselves build and test without the kernel stand-in's bus routing.
#include "iomem_bus.h"
#include "nand_controller.h"
#include "nand_system.h"
#include "register_file.h"

namespace cx::hw {

void NandSystem::attach()
{
    if (attached_)
        return;
    cx::kernel::attach_io_device(kNandcPhysBase, kNandcLength, controller_.get());
    cx::kernel::attach_io_device(kCruPhysBase, kCruLength, cru_.get());
    cx::kernel::attach_io_device(kGrfPhysBase, kGrfLength, grf_.get());
    cx::kernel::attach_io_device(kGpio1PhysBase, kGpio1Length, gpio1_.get());
    cx::kernel::attach_io_device(kGpio3PhysBase, kGpio3Length, gpio3_.get());
    attached_ = true;
}

void NandSystem::detach()
{
    if (!attached_)
        return;
    cx::kernel::detach_io_device(kNandcPhysBase);
    cx::kernel::detach_io_device(kCruPhysBase);
    cx::kernel::detach_io_device(kGrfPhysBase);
    cx::kernel::detach_io_device(kGpio1PhysBase);
    cx::kernel::detach_io_device(kGpio3PhysBase);
    attached_ = false;
}

} // namespace cx::hw
