// A register-level driver of the SD/MMC host model for the tests: raw register sequences written
// from the controller's register map, through the kernel stand-in's I/O windows (so that the
// platform DMA service reaches the FIFO as it does for the module), with an interrupt handler on
// line 57 that acknowledges and counts as a driver's would. No module code is involved.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "cx41_dma.h"
#include "dma_bus.h"
#include "emmc_system.h"
#include "iomem_bus.h"
#include "kapi.h"

namespace cx::hw::test {

inline std::string temp_card_path(const std::string& tag)
{
    static int counter = 0;
    auto dir = std::filesystem::temp_directory_path();
    return (dir
        / ("cx_card_" + std::to_string(::getpid()) + "_" + tag + "_" + std::to_string(counter++)
            + ".img"))
        .string();
}

// Register offsets and bits, from the controller's register map.
namespace reg {
inline constexpr uint32_t kCtrl = 0x00, kClkdiv = 0x08, kClkena = 0x10, kCtype = 0x18,
                          kBlksiz = 0x1C, kBytcnt = 0x20, kIntmask = 0x24, kCmdarg = 0x28,
                          kCmd = 0x2C, kResp0 = 0x30, kMintsts = 0x40, kRintsts = 0x44,
                          kStatus = 0x48, kFifoth = 0x4C, kCdetect = 0x50, kData = 0x100;
}
inline constexpr uint32_t kStart = 1u << 31, kUpdClk = 1u << 21, kInit = 1u << 15, kStop = 1u << 14,
                          kWaitPrv = 1u << 13, kWrite = 1u << 10, kData = 1u << 9,
                          kChkCrc = 1u << 8, kLong = 1u << 7, kRsp = 1u << 6;
inline constexpr uint32_t kRespErr = 1u << 1, kCmdDone = 1u << 2, kDto = 1u << 3,
                          kRespCrc = 1u << 6, kDataCrc = 1u << 7, kRto = 1u << 8, kDrto = 1u << 9,
                          kFifoRun = 1u << 11, kSbe = 1u << 13, kEbe = 1u << 15;

// Command words: short response with CRC check, long, no CRC (R3), data read / write.
inline constexpr uint32_t r1(unsigned idx) { return kWaitPrv | kChkCrc | kRsp | idx; }
inline constexpr uint32_t r2(unsigned idx) { return kWaitPrv | kChkCrc | kLong | kRsp | idx; }
inline constexpr uint32_t r3(unsigned idx) { return kWaitPrv | kRsp | idx; }
inline constexpr uint32_t rd(unsigned idx) { return r1(idx) | kData; }
inline constexpr uint32_t wr(unsigned idx) { return r1(idx) | kData | kWrite; }

struct Exchange {
    uint32_t status = 0; // RINTSTS at the end of the exchange
    uint32_t resp[4] = {};
    bool timed_out() const { return status & kRto; }
};

// Line 57's handler: counts the interrupts and acknowledges command done and data over.
struct IrqLog {
    unsigned raised = 0;
    uint32_t last_mintsts = 0;
};
inline IrqLog g_irq_log;
inline void __iomem* g_irq_regs = nullptr;
inline irqreturn_t test_emmc_irq(int, void*)
{
    ++g_irq_log.raised;
    g_irq_log.last_mintsts = readl(static_cast<char __iomem*>(g_irq_regs) + reg::kMintsts);
    return IRQ_HANDLED;
}

class SdmmcDriver {
public:
    SdmmcDriver() : regs_(ioremap(kEmmcHostPhysBase, kEmmcHostLength))
    {
        g_irq_regs = regs_;
        g_irq_log = {};
        free_irq(kEmmcIrq, nullptr);
        request_threaded_irq(kEmmcIrq, test_emmc_irq, nullptr, 0, "emmc-test", nullptr);
        cx::kernel::dma_reset_all();
    }
    ~SdmmcDriver() { free_irq(kEmmcIrq, nullptr); }

    uint32_t read(uint32_t off) { return readl(static_cast<char __iomem*>(regs_) + off); }
    void write(uint32_t off, uint32_t v) { writel(v, static_cast<char __iomem*>(regs_) + off); }

    void reset()
    {
        write(reg::kCtrl, 3);
        while (read(reg::kCtrl) & 3) { }
        write(reg::kFifoth, 0x300F0010);
        write(reg::kCtype, 0);
        write(reg::kRintsts, ~0u);
        write(reg::kIntmask, 0x280C);
        write(reg::kCtrl, 0x10);
    }
    void update_clock()
    {
        write(reg::kCmd, 0x80202000);
        while (read(reg::kCmd) & kStart) { }
    }
    // Card clock = 48 MHz / (2 x div), 0 = 48 MHz.
    void clock(uint32_t div, bool on = true)
    {
        write(reg::kClkena, 0);
        update_clock();
        write(reg::kClkdiv, div);
        update_clock();
        write(reg::kClkena, on ? 1 : 0);
        update_clock();
    }
    void width(unsigned lines) { write(reg::kCtype, lines == 8 ? 0x10000 : lines == 4 ? 1 : 0); }

    Exchange command(uint32_t word, uint32_t arg)
    {
        issue(word, arg);
        return finish(word);
    }

    // A read data command; `dma` moves it through channel 10 of the DMA service.
    Exchange read_data(
        uint32_t word, uint32_t arg, uint32_t block, std::span<uint8_t> out, bool dma = false)
    {
        write(reg::kBlksiz, block);
        write(reg::kBytcnt, uint32_t(out.size()));
        uint8_t* bounce = nullptr;
        if (dma)
            bounce = start_dma(false, out.size());
        issue(word, arg);
        size_t got = 0;
        if (!dma) {
            while (got < out.size() && !(read(reg::kStatus) & (1u << 2))) {
                const uint32_t w = read(reg::kData);
                for (int i = 0; i < 4 && got < out.size(); ++i)
                    out[got++] = uint8_t(w >> (8 * i));
            }
        }
        Exchange e = finish(word);
        if (dma) {
            cx41_dma_ctrl(kEmmcDmaChannel, CX41_DMAOP_STOP);
            write(reg::kCtrl, read(reg::kCtrl) & ~0x20u);
            std::memcpy(out.data(), bounce, out.size());
            kfree(bounce);
        }
        return e;
    }

    Exchange write_data(
        uint32_t word, uint32_t arg, uint32_t block, std::span<const uint8_t> in, bool dma = false)
    {
        write(reg::kBlksiz, block);
        write(reg::kBytcnt, uint32_t(in.size()));
        uint8_t* bounce = nullptr;
        size_t put = 0;
        if (dma) {
            bounce = start_dma(true, in.size());
            std::memcpy(bounce, in.data(), in.size());
            // DMA units are whole words: the buffer is the rounded-up size.
        } else {
            put = push(in, put);
        }
        issue(word, arg);
        // Feed the FIFO while the data phase takes words (it ends with DTO; no data phase
        // starts after a response time-out).
        while (!dma && put < in.size() && !(read(reg::kRintsts) & (kDto | kRto))) {
            const size_t before = put;
            put = push(in, put);
            if (put == before && (read(reg::kStatus) & (1u << 3))
                && !(read(reg::kStatus) & (1u << 10)))
                break;
        }
        Exchange e = finish(word);
        if (dma) {
            cx41_dma_ctrl(kEmmcDmaChannel, CX41_DMAOP_STOP);
            write(reg::kCtrl, read(reg::kCtrl) & ~0x20u);
            kfree(bounce);
        }
        return e;
    }

private:
    void issue(uint32_t word, uint32_t arg)
    {
        write(reg::kRintsts, ~0u);
        write(reg::kCmdarg, arg);
        write(reg::kCmd, word | kStart);
        for (int i = 0; i < 10000 && (read(reg::kCmd) & kStart); ++i) { }
    }
    Exchange finish(uint32_t word)
    {
        Exchange e;
        e.status = read(reg::kRintsts);
        for (int i = 0; i < 4; ++i)
            e.resp[i] = read(reg::kResp0 + 4 * i);
        return e;
    }
    size_t push(std::span<const uint8_t> in, size_t put)
    {
        while (put < in.size() && !(read(reg::kStatus) & (1u << 3))) {
            uint32_t w = 0;
            for (int i = 0; i < 4 && put + i < in.size(); ++i)
                w |= uint32_t(in[put + i]) << (8 * i);
            write(reg::kData, w);
            put += 4;
        }
        return put;
    }
    uint8_t* start_dma(bool to_device, size_t bytes)
    {
        static cx41_dma_client client{"test-dma"};
        if (!cx::kernel::dma_channel_state(kEmmcDmaChannel).requested) {
            cx41_dma_request(kEmmcDmaChannel, &client, nullptr);
            cx41_dma_config(kEmmcDmaChannel, 4, 16);
        }
        const size_t words = (bytes + 3) / 4;
        auto* buf = static_cast<uint8_t*>(kzalloc(words * 4, GFP_KERNEL));
        cx41_dma_devconfig(kEmmcDmaChannel, to_device ? CX41_DMASRC_MEM : CX41_DMASRC_HW,
            kEmmcHostPhysBase + reg::kData);
        const size_t units = to_device ? words : bytes / 4;
        if (units > 0)
            cx41_dma_enqueue(kEmmcDmaChannel, buf, virt_to_phys(buf), int(units * 4));
        write(reg::kCtrl, read(reg::kCtrl) | 0x20);
        cx41_dma_ctrl(kEmmcDmaChannel, CX41_DMAOP_START);
        return buf;
    }

    void __iomem* regs_;
};

// Card identification sequences through the driver, each ending in the transfer state at
// 400 kHz on a 1-bit bus. Return the OCR the card answered when ready.
inline uint32_t identify_mmc(SdmmcDriver& d, uint16_t rca = 2)
{
    d.command(kInit | 0, 0);
    uint32_t ocr = 0;
    for (int i = 0; i < 100 && !(ocr & (1u << 31)); ++i)
        ocr = d.command(r3(1), 0x40FF8000).resp[0];
    d.command(r2(2), 0);
    d.command(r1(3), uint32_t(rca) << 16);
    d.command(r2(9), uint32_t(rca) << 16);
    d.command(r1(7), uint32_t(rca) << 16);
    return ocr;
}

inline uint32_t identify_sd(SdmmcDriver& d, bool sd2, uint16_t* rca_out = nullptr)
{
    d.command(kInit | 0, 0);
    if (sd2)
        d.command(r1(8), 0x1AA);
    uint32_t ocr = 0;
    for (int i = 0; i < 100 && !(ocr & (1u << 31)); ++i) {
        d.command(r1(55), 0);
        ocr = d.command(r3(41), sd2 ? 0x40FF8000 : 0x00FF8000).resp[0];
    }
    d.command(r2(2), 0);
    const uint16_t rca = uint16_t(d.command(r1(3), 0).resp[0] >> 16);
    d.command(r2(9), uint32_t(rca) << 16);
    d.command(r1(7), uint32_t(rca) << 16);
    if (rca_out)
        *rca_out = rca;
    return ocr;
}

} // namespace cx::hw::test
