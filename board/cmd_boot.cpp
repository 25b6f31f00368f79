// `boot` and `info`: one boot of the board, reporting what it found.
#include <cstdio>
#include <memory>
#include <string>

#include "board_cli.h"
#include "board_image.h"
#include "board_ledger.h"
#include "flash_stats.h"
#include "kernel_control.h"
#include "nand_boot.h"

namespace cxboard {

namespace {

int boot(const std::string& image, bool show_log)
{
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

int info(const std::string& image)
{
    auto opened = open_image(image);
    if (!opened)
        return fail(image + ": " + opened.error);
    cx::hw::NandSystem& system = *opened.system;
    BoardLedger::note_boot(image);
    std::printf("image %s: chip %s\n", image.c_str(), std::string(system.profile().name).c_str());
    NandBootReport report = boot_nand_layer(system);
    if (report.flash_init != 0)
        return fail(image + ": no usable flash or no ID block (FlashInit "
            + std::to_string(report.flash_init) + ")");
    std::printf("geometry:\n%s", report.summary.c_str());
    BootTally tally = boot_tally(system);
    BoardLedger::note_clean_shutdown(image, tally);
    std::printf("flash counters:\n%s",
        describe_counters(
            read_wear(system), tally, BoardLedger::load(image), system.profile().page_size / 512)
            .c_str());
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
