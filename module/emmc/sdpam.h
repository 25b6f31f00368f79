// Platform adaptation of the eMMC/SD backend: the chip's register routines for pins, card power,
// controller resets and eMMC mode, and the DMA glue of the request path.
//
// Most operations are empty on this board; the acting ones write the general register file
// (pin multiplexing, eMMC mode bits), the clock-and-reset unit (module resets) and GPIO banks 1
// and 3 (card power and bus lines) through the windows the storage start-up mapped.
#pragma once

#include "kapi.h"

// ---- general register file words ----
#define GRF_GPIO1_IOMUX   0x50u // bits 11:10: function of GPIO1 line 5 (the eMMC power line)
#define GRF_SDMMC0_IOMUX0 0x54u
#define GRF_SDMMC0_IOMUX1 0x58u
#define GRF_SDMMC2_IOMUX0 0x60u // also SD controller 1's 4-bit pins
#define GRF_SDMMC2_IOMUX1 0x64u
#define GRF_EMMC_MODE     0xBCu // bits 9:8: eMMC mode

// ---- clock-and-reset unit words ----
#define CRU_SOFTRST_BASE 0x6Cu // module reset words: 0x6C + 4 x (bit / 32)
#define CRU_SDC_SOFTRST  0x70u // bits 13, 14, 15: SD/MMC controllers 0, 1, 2
#define CRU_SDC0_RST_BIT 13u
#define CRU_EMMC_CLKSEL  0x30u // eMMC clock selection word, restored at shut-down

// ---- GPIO ----
#define GPIO_LEVEL          0x00u
#define GPIO_DIRECTION      0x04u     // 1 = output
#define EMMC_POWER_LINE     (1u << 5) // GPIO bank 1 line 5, active low
#define EMMC_BUS_LINES      0x3FF00u  // GPIO bank 3 lines 8 to 17
#define EMMC_POWER_CYCLE_MS 500u

// Pin modes of the three pin routines: 1-bit, 4-bit, 8-bit bus, pins back to GPIO.
#define SDMMC_IOMUX_1BIT 0u
#define SDMMC_IOMUX_4BIT 1u
#define SDMMC_IOMUX_8BIT 2u
#define SDMMC_IOMUX_GPIO 3u

void SDPAM_FlushCache(void* p, u32 size);
void SDPAM_CleanCache(void* p, u32 size);
// Controller source clock in kHz.
u32 SDPAM_GetAHBFreq(void);
u32 GetMmcCLK(void);
void SDPAM_SDCClkEnable(u32 id, u32 enable);
void SDPAM_SetMmcClkDiv(u32 id, u32 div);
u32 SCUSelSDClk(u32 id, u32 source);
void SDPAM_INTCRegISR(u32 id, void (*isr)(void));
void SDPAM_INTCEnableIRQ(u32 id);
// Pins for a bus width of controller `id`; 1 when it changed the pins, else 0.
u32 SDPAM_IOMUX_SetSDPort(u32 id, u32 widthCode);
u32 SDPAM_IOMUX_PwrEnGPIO(u32 id);
u32 SDPAM_IOMUX_DetGPIO(u32 id);
u32 SDPAM_IsCardPresence(u32 id);
void SDPAM_ControlPower(u32 id, u32 on);
// Pulses the soft-reset bit of controller `id` in the clock-and-reset unit for 100 microseconds.
void SDPAM_SDCReset(u32 id);

void IOMUXSetSDMMC0(u32 mode);
void IOMUXSetSDMMC1(u32 mode);
void IOMUXSetSDMMC2(u32 mode);

// Hold / release module `bit` in reset: bit (bit mod 32) of the CRU word 0x6C + 4 x (bit / 32).
void SCURstModule(u32 bit);
void SCUUnrstModule(u32 bit);
// eMMC mode bits 9:8 of GRF word 0xBC: set when on != 0, else cleared. Returns on.
u32 eMMC_changemode(u32 on);
// Powers the eMMC on; with cycle 1 first powers it off for 500 ms with the bus lines driven low.
void EMMC_PowerON(u32 cycle);

// ---- DMA glue ----
typedef void (*SDPAMDmaCallback)(u32 id);
// Maps the buffer and queues a transfer of `words` 32-bit words between memory and the FIFO of
// the eMMC controller (memory side: src for a write, dst for a read). 1 on success, 0 on failure.
u32 SDPAM_DMAStart(u32 id, void* dst, void* src, u32 words, u32 isWrite, SDPAMDmaCallback done);
// Gives the buffer back to the processor and stops the channel. 1 on success, 0 on failure.
u32 SDPAM_DMAStop(u32 id, u32 isWrite);
// Buffer-done callbacks: each copies dmaWords into dmaDoneWords of its slot.
void cx41_eMMC_dma_complete(void* bufId, int size);
void _SDC0DMACallback(u32 id);
void _SDC1DMACallback(u32 id);
void _SDC2DMACallback(u32 id);
void eMMCcallback(u32 id);
