// `boot` and `info`: one boot of the board, reporting what it found.
#include <cstdio>
#include <memory>
#include <string>

#include "board.h"
#include "board_cli.h"
#include "board_image.h"
#include "board_ledger.h"
#include "flash_stats.h"
#include "kernel_control.h"
#include "nand_boot.h"
#include "wear_histogram.h"

namespace cxboard {

namespace {

int boot(const std::string& image, bool show_log)
{
    if (load_image_settings(image).emmc_mib > 0)
        return fail(image + ": an eMMC board; its NAND chip is blank by design (see info)");
    auto opened = open_image(image);
    if (!opened)
        return fail(image + ": " + opened.error);
    std::printf("booting %s (chip %s)\n", image.c_str(),
        std::string(opened.system->profile().name).c_str());
    NandBootReport report = boot_nand_layer(*opened.system);
    if (show_log)
        for (const std::string& line : cx::kernel::log_lines())
            std::printf("[kernel] %s\n", line.c_str());
    if (report.flash_init != 0) {
        std::printf(
            "NAND layer: no usable flash or no ID block (FlashInit %d)\n", report.flash_init);
        return 1;
    }
    std::printf("NAND layer up:\n%s", report.summary.c_str());
    return 0;
}

void print_report(const char* title, const std::string& text)
{
    std::printf("%s:\n", title);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::printf("  %s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

int info(const std::string& image)
{
    auto started = Board::start(image);
    if (!started)
        return fail(started.error);
    Board& board = *started.board;
    const uint32_t capacity = board.capacity();
    if (board.emmc() != nullptr)
        std::printf("image %s: eMMC board\n", image.c_str());
    else
        std::printf("image %s: NAND board, chip %s\n", image.c_str(),
            std::string(board.nand().profile().name).c_str());
    std::printf("capacity: %u sectors (%.1f MiB)\n", capacity, capacity / 2048.0);
    if (board.emmc() == nullptr) {
        std::string geometry = describe_nand_geometry();
        geometry.pop_back();
        print_report("geometry", geometry);
    }
    print_report("buffer report", board.buffer_report());
    print_report("FTL report", board.ftl_report());
    board.shutdown();
    const bool nand = board.emmc() == nullptr;
    FlashWear wear = read_wear(board.nand());
    std::printf("%s counters:\n%s", nand ? "flash" : "eMMC",
        describe_counters(nand ? &wear : nullptr, board.tally(), BoardLedger::load(image),
            board.nand().profile().page_size / 512)
            .c_str());
    if (nand)
        std::printf("%s", describe_wear_histogram(wear_histogram(board.nand())).c_str());
    const BoardLedger life = BoardLedger::load(image);
    std::printf("%s%s",
        describe_latencies("of the last boot with requests", life.last_latency).c_str(),
        describe_latencies("since made", life.latency).c_str());
    std::printf("shut down cleanly\n");
    return 0;
}

} // namespace

void add_boot_commands(CLI::App& app, int& status)
{
    auto image = std::make_shared<std::string>();
    auto show_log = std::make_shared<bool>(false);
    CLI::App* boot_cmd = app.add_subcommand(
        "boot", "Boot the board on an image and report what the NAND layer found");
    boot_cmd->add_option("IMAGE", *image, "Flash image file")->required();
    boot_cmd->add_flag("--log", *show_log, "Show the kernel log");
    boot_cmd->callback([&status, image, show_log] { status = boot(*image, *show_log); });

    auto info_image = std::make_shared<std::string>();
    CLI::App* info_cmd = app.add_subcommand(
        "info", "Boot, print the status reports, the geometry and the flash counters, shut down");
    info_cmd->add_option("IMAGE", *info_image, "Flash image file")->required();
    info_cmd->callback([&status, info_image] { status = info(*info_image); });
}

} // namespace cxboard
