// eMMC start-up and shut-down: the storage backend of a board without usable NAND flash.
//
// Start-up takes the "emmc" clock at 48 MHz, maps the controller window, powers the card, hooks
// the interrupt, clears the eMMC boot mode bits, sets up the device manager and the DMA channel,
// then identifies card 2: up to eleven attempts, since a card fresh from power-up may need a few
// tries. The identified card is opened, its user-area size becomes the storage size, and boot
// partition 1's first four sectors (the ID data the boot loader wrote there) are copied into
// gIdDataBuf for the base driver's system-data reads before the user area is selected again.
//
// Shut-down returns the controller to the values the chip's boot ROM expects and power-cycles the
// card, so that the next boot of the chip finds it as after power-on.
//
// Left open by the design and chosen here: a clock that cannot be had fails the start-up with
// -ENODEV before anything else is touched (the controller cannot run without it). A start-up that
// fails later gives back the DMA channel and the clocks it took (the storage then serves nothing
// for the module's lifetime, and another driver may want them); the register window stays mapped,
// as every window is.
#include "emmc/emmc.h"

#include <cstring>

#include "common/register_windows.h"
#include "cx41_dma.h"
#include "emmc/sdc.h"
#include "emmc/sdc_regs.h"
#include "emmc/sdm.h"
#include "emmc/sdm_card.h"
#include "emmc/sdoam.h"
#include "emmc/sdpam.h"
#include "nand/flash_init.h"

struct clk* EmmcClk;
static struct clk* EmmcHclk;
u32 EmmcBus_hz;
u32 emmc_clk_power_save;
u32 UserCapSize;

static struct cx41_dma_client cx41_dma_eMMC_client = {"cx41-dma-eMMC"};

#define EMMC_DMA_UNIT_BYTES   4
#define EMMC_DMA_DCON         16
#define EMMC_ID_SECTORS       4u
#define EMMC_PARAM_WORDS      5u
#define CRU_EMMC_CLKSEL_CLEAR 0x00FC0003u // bits 23:18 and 1:0
#define CRU_EMMC_CLKSEL_BOOT  0x005C0000u

// Takes the controller clocks. 0, or -ENODEV when a clock is missing.
static s32 _EnableClocks(void)
{
    EmmcClk = clk_get(nullptr, "emmc");
    if (EmmcClk == nullptr || IS_ERR(EmmcClk)) {
        EmmcClk = nullptr;
        return -ENODEV;
    }
    struct clk* hclk = clk_get(nullptr, "hclk_emmc");
    if (hclk == nullptr || IS_ERR(hclk)) {
        clk_put(EmmcClk);
        EmmcClk = nullptr;
        return -ENODEV;
    }
    EmmcHclk = hclk;
    clk_set_rate(EmmcClk, EMMC_CLOCK_HZ);
    clk_enable(EmmcClk);
    clk_enable(hclk);
    EmmcBus_hz = static_cast<u32>(clk_get_rate(EmmcClk));
    printk("EmmcBus_khz = %d\n", static_cast<int>(EmmcBus_hz / 1000u));
    return 0;
}

// Gives back what a failed start-up took: the DMA channel (when it was had) and both clocks.
static s32 _StartUpFailed(s32 ret)
{
    if (eMMInfo.dmaAvail & 1u) {
        cx41_dma_free(EMMC_DMA_CHANNEL, &cx41_dma_eMMC_client);
        eMMInfo.dmaAvail &= static_cast<u8>(~1u);
    }
    clk_disable(EmmcHclk);
    clk_put(EmmcHclk);
    EmmcHclk = nullptr;
    clk_disable(EmmcClk);
    clk_put(EmmcClk);
    EmmcClk = nullptr;
    EmmcBus_hz = 0;
    return ret;
}

// Requests and configures DMA channel 10. 0, or the failing call's result.
static s32 _SetUpDma(void)
{
    int ret = cx41_dma_request(EMMC_DMA_CHANNEL, &cx41_dma_eMMC_client, nullptr);
    if (ret < 0) {
        eMMInfo.dmaAvail &= static_cast<u8>(~1u);
        return ret;
    }
    eMMInfo.dmaAvail |= 1u;
    strncpy(eMMInfo.dmaName, "eMMC", sizeof(eMMInfo.dmaName) - 1);
    eMMInfo.dmaChannel = EMMC_DMA_CHANNEL;
    ret = cx41_dma_config(EMMC_DMA_CHANNEL, EMMC_DMA_UNIT_BYTES, EMMC_DMA_DCON);
    if (ret != 0)
        return ret;
    ret = cx41_dma_set_buffdone_fn(EMMC_DMA_CHANNEL, cx41_eMMC_dma_complete);
    if (ret < 0)
        return ret;
    eMMInfo.fifoBusAddr = EMMC_FIFO_BUS_ADDR;
    return 0;
}

// Identifies card 2, retrying a failed attempt up to EMMC_IDENT_RETRIES times.
static u32 _IdentifyWithRetries(uintptr_t* param)
{
    DRVDelayMs(1);
    param[0] = EMMC_CARD_ID;
    u32 ret = SDM_IOCtrl(SDM_IOCTRL_IDENTIFY, param);
    for (u32 retry = 0; ret != SDM_OK && retry < EMMC_IDENT_RETRIES; retry++) {
        printk("retry : %x\n", ret);
        param[0] = EMMC_CARD_ID;
        ret = SDM_IOCtrl(SDM_IOCTRL_IDENTIFY, param);
    }
    return ret;
}

// Copies boot partition 1's first four sectors into gIdDataBuf and selects the user area again.
// The read runs only when boot partition 1 was selected: otherwise it would hand the user area's
// first sectors out as the ID data. Returns SDM_OK, or the failed switch back to the user area
// after boot partition 1 was selected: every later sector would then go to boot partition 1, over
// the loader's ID data. (A card without partitions refuses both switches and stays in its user
// area.)
static u32 _LoadIdData(uintptr_t* param)
{
    param[0] = EMMC_CARD_ID;
    param[1] = 1;
    bool inBootPartition = SDM_IOCtrl(SDM_IOCTRL_ACCESS_PARTITION, param) == SDM_OK;
    if (inBootPartition && gIdDataBuf != nullptr)
        SDM_Read(EMMC_CARD_ID, 0, EMMC_ID_SECTORS, gIdDataBuf);
    param[0] = EMMC_CARD_ID;
    param[1] = 0;
    u32 back = SDM_IOCtrl(SDM_IOCTRL_ACCESS_PARTITION, param);
    return inBootPartition ? back : SDM_OK;
}

s32 EMMC_Init(void)
{
    uintptr_t param[EMMC_PARAM_WORDS];
    memset(param, 0, sizeof(param));
    s32 ret = _EnableClocks();
    if (ret != 0)
        return ret;

    eMMC_host = &eMMInfo;
    eMMInfo.regs = __arm_ioremap(EMMC_REG_PHYS, EMMC_REG_SIZE, MT_DEVICE);
    if (eMMInfo.regs == nullptr)
        return _StartUpFailed(-ENOMEM);
    EMMC_PowerON(0);
    cx41_emmc_int_reg();
    eMMC_changemode(0);
    DRVDelayMs(1);
    SDM_Init();
    ret = _SetUpDma();
    if (ret != 0)
        return _StartUpFailed(ret);

    if (_IdentifyWithRetries(param) != SDM_OK)
        return _StartUpFailed(-1);
    SDM_Open(EMMC_CARD_ID);
    param[0] = EMMC_CARD_ID;
    param[1] = 0;
    SDM_IOCtrl(SDM_IOCTRL_GET_BOOT_SIZE, param);
    param[0] = EMMC_CARD_ID;
    param[1] = 0;
    SDM_IOCtrl(SDM_IOCTRL_GET_CAPACITY, param);
    UserCapSize = static_cast<u32>(param[1]);
    if (u32 back = _LoadIdData(param); back != SDM_OK) {
        printk("EMMC_Init: the user area cannot be selected again (ret = %x), start-up refused\n",
            back);
        return _StartUpFailed(-1);
    }
    return 0;
}

s32 Emmc_Deinit(void)
{
    printk("Emmc_Deinit\n");
    eMMC_Switch_ToMaskRom();
    u8 __iomem* cru = static_cast<u8 __iomem*>(CX41_CRU_REG_BASE);
    writel((readl(cru + CRU_EMMC_CLKSEL) & ~CRU_EMMC_CLKSEL_CLEAR) | CRU_EMMC_CLKSEL_BOOT,
        cru + CRU_EMMC_CLKSEL);
    EMMC_PowerON(1);
    return 0;
}

u32 EmmcGetCapacity(void) { return UserCapSize; }

void EmmcResetModuleState(void)
{
    memset(static_cast<void*>(gSDCInfo), 0, sizeof(gSDCInfo));
    memset(static_cast<void*>(gSDMDriver), 0, sizeof(gSDMDriver));
    memset(static_cast<void*>(&eMMInfo), 0, sizeof(eMMInfo));
    memset(gSDOAMMutexTbl, 0, sizeof(gSDOAMMutexTbl));
    memset(gSDOAMEventTbl, 0, sizeof(gSDOAMEventTbl));
    gSDOAMMutexNext = 0;
    gSDOAMEventNext = 0;
    init_completion(&cx41_emmc_xfer_done);
    eMMC_host = nullptr;
    EmmcClk = nullptr;
    EmmcHclk = nullptr;
    EmmcBus_hz = 0;
    emmc_clk_power_save = 0;
    UserCapSize = 0;
    gMMCLastMid = 0;
}
