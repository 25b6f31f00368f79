// The card record and the card protocol routines: identification of SD 2.00, SD 1.x and
// MMC/eMMC cards, CID and CSD decoding, the SD switch function, EXT_CSD, bus tests, CMD42 lock
// operations and the eMMC boot-partition configuration.
//
// Every command goes through SDC_BusRequest with one of the command words below. A card record
// is built on the caller's stack during identification; its `type` is written last, only when
// the card reached the transfer state, so a record with type 0 never got there.
#pragma once

#include "emmc/sdc_regs.h"
#include "emmc/sdmmc_result.h"
#include "kapi.h"

// ---- card type flags ----
#define SDM_TYPE_SDHC             0x04u // SD 2.00 high capacity: sector addressed
#define SDM_TYPE_SD20             0x08u // SD 2.00 standard capacity
#define SDM_TYPE_SD1X             0x10u
#define SDM_TYPE_MMC              0x40u // MMC/eMMC standard capacity
#define SDM_TYPE_MMC_HC           0x80u // MMC/eMMC sector mode
#define SDM_TYPE_SD_ANY           0x1Cu
#define SDM_TYPE_MMC_ANY          0xE0u
#define SDM_TYPE_SECTOR_ADDRESSED (SDM_TYPE_SDHC | SDM_TYPE_MMC_HC)

// ---- mode bits ----
#define SDM_MODE_WIDE_BUS   0x1u
#define SDM_MODE_HIGH_SPEED 0x2u

#define SDM_CARD_ID_FREE 0xFFFFFFFFu

struct SDMCard;
typedef u32 (*SDMBlockRoutine)(u32 cardId, u32 address, u32 count, void* buf);

struct SDMCard {
    u32 cardId;
    u32 type;
    u16 rca;
    u32 mode;
    u32 freqKHz;
    u8 writeProtect;
    u8 locked; // the card was locked at identification, or a password was set through us
    u16 year;
    u8 month;
    u32 psn;
    u8 prv;
    char pnm[7];
    char oid[3];
    u8 mid;
    u32 capacity; // user capacity in sectors
    u16 ccc;
    u32 taac;
    u32 nsac;
    u32 r2wFactor;
    u8 dsrImp;
    u32 specVer;
    SDMBlockRoutine read;
    SDMBlockRoutine write;
    u32 bootSize; // sectors of one eMMC boot partition
};

// ---- command words (bits of sdc_regs.h) ----
#define SD_CMD0   (CMD_INIT | CMD_CHK_CRC | 0u)
#define MMC_CMD1  (CMD_WAIT_PRV | CMD_RSP | 1u)
#define SD_CMD2   (CMD_WAIT_PRV | CMD_CHK_CRC | CMD_LONG_RSP | CMD_RSP | 2u)
#define SD_CMD3   (CMD_WAIT_PRV | CMD_CHK_CRC | CMD_RSP | 3u)
#define SD_CMD5   (CMD_WAIT_PRV | CMD_RSP | 5u)
#define MMC_CMD6  (CMD_WAIT_BUSY | CMD_WAIT_PRV | CMD_CHK_CRC | CMD_RSP | 6u)
#define SD_CMD6   (CMD_WAIT_PRV | CMD_DATA | CMD_CHK_CRC | CMD_RSP | 6u)
#define SD_ACMD6  (CMD_WAIT_PRV | CMD_CHK_CRC | CMD_RSP | 6u)
#define SD_CMD7   (CMD_WAIT_BUSY | CMD_WAIT_PRV | CMD_CHK_CRC | CMD_RSP | 7u)
#define SD_CMD8   (CMD_WAIT_PRV | CMD_CHK_CRC | CMD_RSP | 8u)
#define MMC_CMD8  (CMD_WAIT_PRV | CMD_DATA | CMD_CHK_CRC | CMD_RSP | 8u)
#define SD_CMD9   (CMD_WAIT_PRV | CMD_CHK_CRC | CMD_LONG_RSP | CMD_RSP | 9u)
#define SD_CMD12  (CMD_WAIT_BUSY | CMD_STOP | CMD_CHK_CRC | CMD_RSP | 12u)
#define SD_CMD13  (CMD_CHK_CRC | CMD_RSP | 13u)
#define MMC_CMD14 (CMD_WAIT_PRV | CMD_DATA | CMD_CHK_CRC | CMD_RSP | 14u)
#define SD_CMD16  (CMD_WAIT_PRV | CMD_CHK_CRC | CMD_RSP | 16u)
#define SD_CMD17  (CMD_WAIT_PRV | CMD_DATA | CMD_CHK_CRC | CMD_RSP | 17u)
#define SD_CMD18  (CMD_WAIT_PRV | CMD_DATA | CMD_CHK_CRC | CMD_RSP | 18u)
#define MMC_CMD19 (CMD_WAIT_PRV | CMD_WRITE | CMD_DATA | CMD_CHK_CRC | CMD_RSP | 19u)
#define SD_CMD24  (CMD_WAIT_PRV | CMD_WRITE | CMD_DATA | CMD_CHK_CRC | CMD_RSP | 24u)
#define SD_CMD25  (CMD_WAIT_PRV | CMD_WRITE | CMD_DATA | CMD_CHK_CRC | CMD_RSP | 25u)
#define SD_ACMD41 (CMD_WAIT_PRV | CMD_RSP | 41u)
#define SD_CMD42  (CMD_WAIT_PRV | CMD_WRITE | CMD_DATA | CMD_CHK_CRC | CMD_RSP | 42u)
#define SD_ACMD42 (CMD_WAIT_PRV | CMD_CHK_CRC | CMD_RSP | 42u)
#define SD_ACMD51 (CMD_WAIT_PRV | CMD_DATA | CMD_CHK_CRC | CMD_RSP | 51u)
#define SD_CMD55  (CMD_WAIT_PRV | CMD_CHK_CRC | CMD_RSP | 55u)

// ---- command arguments and answers ----
#define SD_CMD8_ARG       0x1AAu
#define SD20_OCR_ARG      0x40FF8000u
#define SD1X_OCR_ARG      0x00FF8000u
#define MMC_OCR_ARG       0x40FF8000u
#define OCR_POWER_UP_DONE (1u << 31)
#define SD_SWITCH_CHECK   0x00FFFFF1u
#define SD_SWITCH_SET     0x80FFFFF1u
#define SD_ACMD6_4BIT     2u
#define SD_ACMD6_1BIT     0u
#define R1_APP_CMD        (1u << 5)
#define R1_SWITCH_ERROR   (1u << 7)
#define R1_COM_CRC_ERROR  (1u << 23)
#define R1_LOCK_FAILED    (1u << 24)
#define R1_CARD_LOCKED    (1u << 25)
#define R4_MEMORY_PRESENT (1u << 27)
#define SDM_BLOCK_BYTES   512u

// Attempts of the operating-condition loops (no delay between them).
#define SD_OCR_ATTEMPTS  1020u
#define MMC_OCR_ATTEMPTS 4000u
// Attempts of the SD address request while the card publishes an address already in use.
#define SD_RCA_ATTEMPTS 16u

// Identifies the card on controller `cardId` and, for slot 2 while it is free, stores the record
// in its slot. Returns the result of the last identification command.
u32 _IdentifyCard(u32 cardId);
u32 SD20_Init(SDMCard* card);
u32 SD1X_Init(SDMCard* card);
u32 MMC_Init(SDMCard* card);
u32 _SD_SwitchFunction(SDMCard* card);
void _SD_DecodeCID(const u32* cid, SDMCard* card);
void _SD_DecodeCSD(const u32* csd, SDMCard* card);
void _MMC_DecodeCSD(const u32* csd, SDMCard* card);
// The card clock from the CSD's TRAN_SPEED field (bits 103:96), kHz.
u32 _CSD_TranSpeedKHz(const u32* csd);
// TRAN_SPEED clock, command classes and DSR_IMP, the fields SD and MMC CSDs share.
void _CSD_DecodeCommon(const u32* csd, SDMCard* card);
// Capacity in sectors from C_SIZE, C_SIZE_MULT and READ_BL_LEN (SD CSD version 1, MMC).
u32 _CSD_SizeCapacity(const u32* csd);
// The operating-condition loop: `word` with `arg` (an application command when `app`) until the
// card reports power-up done, at most `attempts` times. *type = accept(final OCR); 0 refuses the
// card (SDM_ERR_UNKNOWN_CARD). No answer or only busy answers give SDM_ERR_NO_OP_COND.
u32 _WaitPowerUp(
    SDMCard* card, u32 attempts, bool app, u32 word, u32 arg, u32 (*accept)(u32 ocr), u32* type);
// SDC_BusRequest, again while a response failure (0x38) comes back; at most 3 attempts.
u32 _Identify_SendCmd(
    u32 cardId, u32 word, u32 arg, u32* resp, u32 blockSize, u32 byteCount, void* buf);
// CMD55 then, if the card confirms APP_CMD, the application command; at most 3 attempts.
u32 _Identify_SendAppCmd(
    u32 cardId, u16 rca, u32 word, u32 arg, u32* resp, u32 blockSize, u32 byteCount, void* buf);
// Bits [hi:lo] (at most 32 wide) of a 128-bit register held as four words, word 0 = bits 31:0.
u32 _SDMMC_Bits(const u32* reg, u32 hi, u32 lo);

// ---- lock operations (CMD42); passwords are NUL-terminated, at most 16 bytes ----
#define SDM_PASSWORD_MAX 16u
u32 _SetPassword(SDMCard* card, const char* oldPassword, const char* newPassword, u32 lockNow);
u32 _ClearPassword(SDMCard* card, const char* password);
u32 _ForceErase(SDMCard* card);
u32 _LockCard(SDMCard* card, const char* password);
u32 _UnlockCard(SDMCard* card, const char* password);

// ---- eMMC boot configuration (CMD6 write byte) ----
#define EXT_CSD_BOOT_BUS_WIDTH   177u
#define EXT_CSD_PARTITION_CONFIG 179u
#define EXT_CSD_BUS_WIDTH        183u
#define EXT_CSD_HS_TIMING        185u
#define EXT_CSD_CARD_TYPE        196u
#define EXT_CSD_SEC_COUNT        212u
#define EXT_CSD_BOOT_SIZE_MULT   226u
#define EXT_CSD_BYTES            512u
#define MMC_SWITCH_WRITE_BYTE    3u
#define MMC_PARTITION_MAX        7u
// PARTITION_CONFIG = 8 | p: boot from partition 1, access partition p; the switch is checked
// with CMD13 (SDM_ERR_FAIL when the card did not switch).
u32 MMC_AccessBootPartition(SDMCard* card, u32 partition);
// PARTITION_CONFIG = p | p << 3 (sameAsAccess) or 8 | p.
u32 MMC_SwitchBoot(SDMCard* card, u32 sameAsAccess, u32 partition);
// BOOT_BUS_WIDTH = (4 if keepWidth) | (1 for width code 2, 2 for width code 3, else 0).
u32 MMC_SetBootBusWidth(SDMCard* card, u32 keepWidth, u32 widthCode);
// CMD6 write byte of EXT_CSD[index] = value; the CMD6 failure, else 1 on SWITCH_ERROR, else 0.
// SDM_ERR_UNSUPPORTED for an identified SD card (the boot configuration routines share it).
u32 _MMC_SwitchByte(SDMCard* card, u32 index, u32 value);
// Index in EMMC_MIDTbl of the last MMC manufacturer id seen, 0xFF when unknown.
u32 MMC_GetMID(void);
extern const u8 EMMC_MIDTbl[11];
// The manufacturer id of the last MMC identified (0 before any).
extern u8 gMMCLastMid;
