// Handing out the ID sectors: copy, then decipher the copy.
//
// Deciphering a copy rather than the buffer keeps gIdDataBuf exactly as the flash holds it, which
// is what makes repeated calls give the same plaintext and keeps the stored tag comparable.
#include "nand/idblock_sysdata.h"

#include <cstring>

#include "nand/flash_init.h"
#include "nand/idblock_format.h"
#include "nand/nand_rc4.h"

s32 FtlGetIdBlockSysData(u8* buf, s32 index)
{
    if (index < ID_SECTOR_HEADER || index > ID_SECTOR_SN_INFO)
        return -1;
    if (gIdDataBuf == nullptr)
        return -1;
    memcpy(buf, gIdDataBuf + NAND_SECTOR_BYTES * (u32)index, NAND_SECTOR_BYTES);
    if (index != ID_SECTOR_PARAM)
        GetIdblockDataNoRc4(buf, NAND_SECTOR_BYTES);
    return 0;
}

s32 FtlGetChipSectorInfo(u8* buf) { return FtlGetIdBlockSysData(buf, ID_SECTOR_CHIP_INFO); }

s32 FtlGetSNSectorInfo(u8* buf) { return FtlGetIdBlockSysData(buf, ID_SECTOR_SN_INFO); }
