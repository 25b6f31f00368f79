// NAND controller: BCH engine mode.
//
// The BCH level is the number of bit errors the engine corrects per 1 KiB chunk; it also fixes
// how many parity bytes each chunk takes in the page (FlashChunkBytes). The level in force is
// recorded in gFlashInfo.eccBits, which the transfers and the status decoding consult. Generation
// 2 knows 8 and 14 bits (one mode bit); later generations 16, 24, 40 and 60 (two mode bits).
#include "nand/flash_info.h"
#include "nand/nandc.h"

// Selects BCH level `level`: writes 1 to NANDC_XFER, records the level, programs the mode.
// Caller: identification (ID-block search, then the final level).
void BchSel(u32 level)
{
    NandcWrite(NANDC_XFER, NANDC_XFER_BCH_IDLE);
    gFlashInfo.eccBits = static_cast<u8>(level);
    if (gFlashInfo.nandcVer < 2)
        return;
    u32 ecc = NandcRead(NANDC_ECC_CTRL);
    if (gFlashInfo.nandcVer == 2) {
        if (level != 8)
            ecc |= NANDC_ECC_V2_LEVEL_14;
        else
            ecc &= ~NANDC_ECC_V2_LEVEL_14;
    } else {
        switch (level) {
        case 16:
            ecc &= ~NANDC_ECC_V3_LEVEL_24;
            break;
        case 24:
            ecc |= NANDC_ECC_V3_LEVEL_24;
            break;
        case 40:
            ecc = (ecc & ~NANDC_ECC_V3_LEVEL_24) | NANDC_ECC_V3_LEVEL_40;
            break;
        case 60:
            ecc |= NANDC_ECC_V3_LEVEL_24 | NANDC_ECC_V3_LEVEL_40;
            break;
        default:
            break;
        }
    }
    NandcWrite(NANDC_ECC_CTRL, ecc | NANDC_ECC_ARM);
}

// Writes 1 to NANDC_ECC_CTRL.
void BchReset(void) { NandcWrite(NANDC_ECC_CTRL, NANDC_ECC_ARM); }
