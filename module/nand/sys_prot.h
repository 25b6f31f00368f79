// The switch-off value of system protection.
//
// gFlashInfo.sysInfo.sysProtOff holds FLASH_SYS_PROT_OFF while the FTL has switched protection of
// the loader's system area off (for its own writes there), and anything else (FlashInit: 0) while
// protection is on. The value is a fixed constant rather than a flag so that a stray write of a
// small number cannot switch protection off. Shared by the page operations, the protection
// switches of the ID-block layer and the FTL.
#pragma once

#include <cstdint>

// "POFF" as little-endian bytes.
#define FLASH_SYS_PROT_OFF 0x46464F50u
