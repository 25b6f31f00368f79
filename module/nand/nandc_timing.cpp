// NAND controller: access timing and the bus clock it is derived from.
//
// NANDC_TIMING holds three fields counted in bus (AHB) cycles: F1 (bits 4:0), F2 (bits 10:5) and
// F3 (bits 17:12). They are computed from the chip's read access time and the bus cycle so that
// the strobe is long enough for the chip and never shorter than the controller's own minimum
// (26 ns on generation 2, 20 ns later; 15 ns for F1 + 1). The bus clock comes from the
// clock-and-reset unit: the selected PLL's output (24 MHz reference x NF / (NR x NO)), times a
// factor for one source, divided by the bus divider and a power-of-two post-divider.
#include "common/register_windows.h"
#include "nand/flash_info.h"
#include "nand/nandc.h"

// Programs NANDC_TIMING from accessTime for a bus clock of khz kHz and prints the result. A clock
// of 0 MHz or 500 MHz and above is ignored. Caller: identification (twice at start-up).
void FlashTimingCfg(u32 khz)
{
    const u32 mhz = khz / 1000;
    if (mhz == 0 || mhz >= 500)
        return;
    const u32 t = 10000 / mhz; // bus cycle in 0.1 ns
    const u32 k = (gFlashInfo.accessTime * 10u - 1u + t) / t;
    u32 w, f2;
    if (gFlashInfo.nandcVer <= 2) {
        w = k > 4 ? k - 3 : 2;
        f2 = w - w / 4;
        if (f2 * t < 260)
            f2 = (t + 259) / t;
    } else {
        w = k > 3 ? k - 1 : 3;
        f2 = w - w / 3;
        if (f2 * t < 200)
            f2 = (t + 199) / t;
    }
    const u32 f3 = 1;
    u32 f1 = w > f2 ? ((w - f2) & 0x1Fu) : 0;
    if ((f1 + 1) * t < 150)
        f1 = f1 + 1;
    NandcWrite(NANDC_TIMING, (f3 << 12) | ((f2 & 0x3Fu) << 5) | (f1 & 0x1Fu));
    printk("ATime: %d ns AHB: %ld timming: %lx\n", gFlashInfo.accessTime, (long)mhz,
        (unsigned long)NandcRead(NANDC_TIMING));
}

// Current bus clock in MHz from the clock-and-reset unit; 0 while it is not mapped.
u32 GetAHBCLK(void)
{
    if (!CX41_CRU_REG_BASE)
        return 0;
    volatile u8 __iomem* cru = static_cast<volatile u8 __iomem*>(CX41_CRU_REG_BASE);
    const u32 sel = readl(cru + 0x14);
    static const u32 kPllReg[4] = {0x0C, 0x00, 0x04, 0x08};
    const u32 source = (sel >> 12) & 3u;
    const u32 factor = source == 1 ? 2 : 1;
    const u32 pll = readl(cru + kPllReg[source]);
    const u32 nf = ((pll >> 3) & 0x7Fu) + 1;
    const u32 nr = ((pll >> 10) & 0x1Fu) + 1;
    const u32 no = 1u << ((pll >> 1) & 3u);
    const u32 pllMhz = 24 * factor * nf / (nr * no);
    const u32 div = (((sel >> 14) & 0x1Fu) + 1) * (1u << ((sel >> 21) & 3u));
    return pllMhz / div;
}
