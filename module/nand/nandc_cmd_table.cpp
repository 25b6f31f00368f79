// NAND command table.
//
// The command pairs of gFlashInfo (first byte in bits 15:8, second in bits 7:0) are carried in the
// flash-info record, so a loader may override them; FlashCmdInit gives the defaults and the
// Toshiba and Micron/Intel variants of the two-plane program and the status reads. Only cmdStatus,
// the high bytes of cmdProg and cmdProgTwoPlane and both bytes of cmdReadTwoPlane are sent by the
// command layer; the rest travel with the record.
#include "nand/flash_info.h"
#include "nand/flash_vendor.h"
#include "nand/nandc.h"

// Fills the command table by manufacturer. Caller: FlashInit, before the record may override it.
void FlashCmdInit(void)
{
    FlashInfo& fi = gFlashInfo;
    fi.cmdRead = 0x0030;
    fi.cmdProg = 0x8010;
    fi.cmdErase = 0x60D0;
    fi.cmdStatus = 0x0070;
    fi.cmdReadTwoPlane = 0x6030;
    fi.cmdProgTwoPlane = 0x8111;
    fi.cmdEraseTwoPlane = 0x60D0;
    fi.cmdStatusTwoPlane = 0x0070;
    fi.cmdProgTwoPlaneAlt = 0x8080;
    fi.cmdStatusPlane0 = 0x0070;
    fi.cmdStatusPlane1 = 0x0070;
    fi.cmdProgCache = 0x8015;
    fi.cmdDataIn = 0x0085;
    fi.cmdDataOut = 0x05E0;
    fi.cmdDataOutPlane = 0x0030;
    fi.cmdCopyProg = 0x8510;
    fi.cmdCopyRead = 0x0035;
    if (FlashVendorToshibaCommands()) {
        fi.cmdProgTwoPlane = 0x8010;
        fi.cmdStatusTwoPlane = 0x0071;
        fi.cmdStatusPlane0 = 0x00F1;
        fi.cmdStatusPlane1 = 0x00F2;
    } else if (FlashVendorMicronCommands()) {
        fi.cmdProgTwoPlane = 0x8010;
        fi.cmdStatusPlane0 = 0x0078;
        fi.cmdStatusPlane1 = 0x0078;
        fi.cmdDataOutPlane = 0x06E0;
    }
}
