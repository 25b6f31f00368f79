// Register map of one SD/MMC host controller window and the bits of its command word.
//
// The controller takes one command at a time through SDMMC_CMDARG and SDMMC_CMD; bit 31 of the
// command word stays set until the controller has taken the command. Data pass through the
// 32-bit FIFO window at SDMMC_DATA, either by programmed I/O or by the platform DMA service
// (enabled by SDMMC_CTRL bit 5). Status is reported in the raw interrupt status, cleared by
// writing ones; the masked status drives interrupt line 57.
#pragma once

#include "kapi.h"

// ---- register offsets ----
#define SDMMC_CTRL    0x00u
#define SDMMC_CLKDIV  0x08u
#define SDMMC_CLKSRC  0x0Cu
#define SDMMC_CLKENA  0x10u
#define SDMMC_CTYPE   0x18u
#define SDMMC_BLKSIZ  0x1Cu
#define SDMMC_BYTCNT  0x20u
#define SDMMC_INTMASK 0x24u
#define SDMMC_CMDARG  0x28u
#define SDMMC_CMD     0x2Cu
#define SDMMC_RESP0   0x30u
#define SDMMC_RESP1   0x34u
#define SDMMC_RESP2   0x38u
#define SDMMC_RESP3   0x3Cu
#define SDMMC_MINTSTS 0x40u
#define SDMMC_RINTSTS 0x44u
#define SDMMC_STATUS  0x48u
#define SDMMC_FIFOTH  0x4Cu
#define SDMMC_CDETECT 0x50u
#define SDMMC_DEBNCE  0x64u
#define SDMMC_DATA    0x100u

// ---- SDMMC_CTRL ----
#define SDMMC_CTRL_RESET      (1u << 0) // controller reset, self-clearing
#define SDMMC_CTRL_FIFO_RESET (1u << 1) // FIFO reset, self-clearing
#define SDMMC_CTRL_INT_EN     (1u << 4)
#define SDMMC_CTRL_DMA_EN     (1u << 5)

// ---- SDMMC_CLKENA ----
#define SDMMC_CLKENA_ON        (1u << 0)
#define SDMMC_CLKENA_LOW_POWER (1u << 16) // clock stopped while the card is idle

// ---- SDMMC_CTYPE ----
#define SDMMC_CTYPE_1BIT 0x0u
#define SDMMC_CTYPE_4BIT 0x1u
#define SDMMC_CTYPE_8BIT 0x10000u

// ---- SDMMC_STATUS ----
#define SDMMC_STATUS_FIFO_EMPTY (1u << 2)
#define SDMMC_STATUS_DATA_BUSY  (1u << 9)

// ---- interrupt status bits (RINTSTS, MINTSTS, INTMASK) ----
#define SDMMC_INT_CD       (1u << 0) // card detect
#define SDMMC_INT_RE       (1u << 1) // response error
#define SDMMC_INT_CMD_DONE (1u << 2)
#define SDMMC_INT_DTO      (1u << 3)  // data transfer over
#define SDMMC_INT_RCRC     (1u << 6)  // response CRC error
#define SDMMC_INT_DCRC     (1u << 7)  // data CRC error
#define SDMMC_INT_RTO      (1u << 8)  // response time-out
#define SDMMC_INT_DRTO     (1u << 9)  // data read time-out
#define SDMMC_INT_FRUN     (1u << 11) // FIFO under- or overrun
#define SDMMC_INT_SBE      (1u << 13) // start-bit error
#define SDMMC_INT_EBE      (1u << 15) // end-bit error; for a write: no CRC status
#define SDMMC_INT_SDIO     (1u << 16)
#define SDMMC_INT_ALL      0xFFFFFFFFu

// Normal mask: command done, data transfer over, FIFO run, start-bit error (card detect added
// for slot 0); while a start-bit error is pending the start-bit bit is masked.
#define SDMMC_INTMASK_NORMAL (SDMMC_INT_CMD_DONE | SDMMC_INT_DTO | SDMMC_INT_FRUN | SDMMC_INT_SBE)
#define SDMMC_INTMASK_NO_SBE (SDMMC_INT_CMD_DONE | SDMMC_INT_DTO | SDMMC_INT_FRUN)

#define SDMMC_FIFOTH_VALUE 0x300F0010u

// ---- command word ----
#define CMD_START     (1u << 31)
#define CMD_UPD_CLK   (1u << 21)
#define CMD_WAIT_BUSY (1u << 16) // software flag: wait for the card to leave busy (R1b)
#define CMD_INIT      (1u << 15)
#define CMD_STOP      (1u << 14)
#define CMD_WAIT_PRV  (1u << 13)
#define CMD_STREAM    (1u << 11)
#define CMD_WRITE     (1u << 10)
#define CMD_DATA      (1u << 9)
#define CMD_CHK_CRC   (1u << 8)
#define CMD_LONG_RSP  (1u << 7)
#define CMD_RSP       (1u << 6)
#define CMD_INDEX     0x3Fu

// Loads the clock registers into the card clock logic without a command on the bus.
#define SDMMC_CLK_UPDATE_WORD (CMD_START | CMD_UPD_CLK | CMD_WAIT_PRV)
// CMD12 written straight to SDMMC_CMD to stop a read after a start-bit error.
#define SDMMC_STOP_WORD (CMD_START | CMD_STOP | CMD_CHK_CRC | CMD_RSP | 12u)

// Bus placement of the eMMC controller and its interrupt line.
#define EMMC_REG_PHYS      0x1021C000u
#define EMMC_REG_SIZE      0x4000u
#define EMMC_FIFO_BUS_ADDR (EMMC_REG_PHYS + SDMMC_DATA)
#define SDC0_REG_PHYS      0x10214000u
#define SDC1_REG_PHYS      0x10218000u
#define EMMC_IRQ           57u
