// The SD/MMC host controller layer: controller records, reset, card clock, bus width, one command
// with its data phase, the busy wait and the interrupt handler.
//
// There are three controller slots; the slot number is also the card id of the layers above.
// Slots 0 and 1 (the SD card controllers) are recorded with the bus addresses of their windows
// but never driven: only slot 2, the eMMC controller, has a mapped window, and every routine here
// that touches registers refuses a slot without one (SDM_ERR_PARAM), so a stray card id cannot
// reach an unmapped address. Caller discipline: one request at a time (no lock is taken).
#pragma once

#include "emmc/sdmmc_result.h"
#include "kapi.h"

#define SDC_SLOTS 3u

// Width codes of every bus-width operation of the backend.
#define SDC_WIDTH_1BIT 1u
#define SDC_WIDTH_4BIT 2u
#define SDC_WIDTH_8BIT 3u

typedef void (*SDCSdioCallback)(u32 id);

// One controller slot.
struct SDCInfo {
    void __iomem* regBase; // register window: bus address (slots 0, 1) or the mapped eMMC window
    u8 regMapped;          // 1 when regBase is a mapped window that may be driven
    u32 busWidthCap;       // widest bus wired to the controller, as a width code
    volatile u32 dmaDoneWords; // 0 at a DMA start; the buffer-done callback copies dmaWords here
    u32 dmaWords;              // words handed to the DMA service for the transfer in flight
    void* dmaBuf;              // memory buffer of the transfer in flight
    void* event;               // event handle "SDC0".."SDC2"
    u32 cardFreqKHz;           // card clock programmed, kHz; 0 after the clock was switched off
    u8 sdioIntEn;
    SDCSdioCallback sdioCallback;
};

extern SDCInfo gSDCInfo[SDC_SLOTS];

// The eMMC host record: what the DMA path needs of the eMMC controller, whatever the slot.
struct eMMCHostInfo {
    void __iomem* regs; // mapped eMMC register window
    u32 dmaChannel;     // platform DMA channel (10)
    u32 fifoBusAddr;    // bus address of the data FIFO
    u32 dmaBusAddr;     // bus address of the buffer of the current transfer
    u32 dmaLen;         // bytes of the current transfer
    u8 dmaAvail;        // bit 0: the DMA channel was obtained
    char dmaName[8];    // "eMMC"
};

extern eMMCHostInfo eMMInfo;
extern eMMCHostInfo* eMMC_host;

// Fills the three records and prepares controller 2 (1-bit pins, controller reset). Returns the
// reset's result. Needs eMMInfo.regs mapped.
u32 SDC_Init(void);
// Full controller reset: CRU reset pulse, controller and FIFO reset, FIFO thresholds, 1-bit bus,
// debounce, interrupts cleared and enabled with the normal mask, DMA off.
u32 SDC_ResetController(u32 id);
// Issues one command. cmdWord: the command word (CMD_START is added, CMD_WAIT_BUSY removed and
// run as a busy wait afterwards); resp: null or four words; blockSize, byteCount: bytes of the
// data phase (only with CMD_DATA); buf: data source or destination. Returns a result code.
u32 SDC_BusRequest(
    u32 id, u32 cmdWord, u32 arg, u32* resp, u32 blockSize, u32 byteCount, void* buf);
// Reprograms the card clock to at most freqKHz; on success cardFreqKHz = freqKHz.
u32 SDC_UpdateCardFreq(u32 id, u32 freqKHz);
// Switches the card clock on (enable != 0) or off (cardFreqKHz becomes 0).
u32 SDC_ControlClock(u32 id, u32 enable);
// Selects the pins for the width code and programs SDMMC_CTYPE; SDM_ERR_PARAM for another code.
u32 SDC_SetHostBusWidth(u32 id, u32 widthCode);
// *out = the widest width code the board wires to the controller.
u32 SDC_GetHostBusWidth(u32 id, u32* out);
// Waits until the card leaves the data-busy state; SDM_ERR_BUSY after about 2.5 s.
u32 SDC_WaitCardBusy(u32 id);
u32 SDC_EnableSdioInt(u32 id, SDCSdioCallback callback);
u32 SDC_DisableSdioInt(u32 id);
u32 SDC_IsCardIdValid(u32 id);
u32 SDC_IsCardPresence(void);
u32 SDC_IsCardWriteProtected(void);
u32 SDC_ControlPower(void);
// Puts the eMMC controller back in the state the boot ROM expects. Returns 0.
u32 eMMC_Switch_ToMaskRom(void);

// Whether slot `id` has a mapped window the layer may drive.
bool SDC_IsDriven(u32 id);

// ---- interrupt entry points ----
void _SDC0IST(void);
void _SDC1IST(void);
void _SDC2IST(void);
void EMMC_ISR(void);
irqreturn_t cx41_emmc_interrupt(int irq, void* devId);
// Registers the kernel handler for the eMMC interrupt; the kernel's result.
int cx41_emmc_int_reg(void);
