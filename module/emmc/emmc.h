// The eMMC storage backend as the storage API sees it: start-up, shut-down, capacity, and the
// device manager's sector read and write (sdm.h) on card slot 2.
//
// EMMC_Init brings up the clock, the controller window, card power, the interrupt, the device
// manager and the DMA channel, identifies the eMMC (up to eleven attempts), opens it, records the
// user-area size in UserCapSize and copies boot partition 1's first four sectors into gIdDataBuf.
// From then on the front end sends every sector read and write to SDM_Read / SDM_Write(2, ...).
#pragma once

#include "emmc/sdm.h"
#include "kapi.h"

#define EMMC_CARD_ID       2u
#define EMMC_DMA_CHANNEL   10u
#define EMMC_CLOCK_HZ      48000000u
#define EMMC_IDENT_RETRIES 10u

extern struct clk* EmmcClk;
extern u32 EmmcBus_hz;
// 1 when the card clock may stop while the card is idle; set by the module entry.
extern u32 emmc_clk_power_save;
// Capacity of the eMMC user area in sectors.
extern u32 UserCapSize;

// 0 on success; -12 (-ENOMEM) when the window cannot be mapped, -19 (-ENODEV) when the "emmc"
// clock cannot be had, -1 when the card cannot be identified or its user area cannot be selected
// again after the ID data were read, or the failing DMA call's result.
s32 EMMC_Init(void);
// Gives back the interrupt handler that EMMC_Init registered (nothing when it did not), for a
// module load that fails in or after the eMMC start-up.
void cx41_emmc_int_unreg(void);
// Controller registers back at their boot values, the card power-cycled. Returns 0.
s32 Emmc_Deinit(void);
u32 EmmcGetCapacity(void);

// Puts every static of the eMMC area back to what a fresh load of the module finds (zero, the
// slots free only after SDM_Init). The kernel services the area holds (interrupt line, DMA
// channel, clocks) are the caller's to give back. For tests that start the backend several times
// in one process.
void EmmcResetModuleState(void);
