// `boot` and `info`: one boot of the board, reporting what it found.
#include <array>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "board.h"
#include "board_cli.h"
#include "board_image.h"
#include "board_ledger.h"
#include "flash_stats.h"
#include "ftl/ftl.h"
#include "image_lock.h"
#include "kernel_control.h"
#include "latency_stats.h"
#include "nand/flash_info.h"
#include "nand_boot.h"
#include "wear_histogram.h"

namespace cxboard {

namespace {

// Boots the board on an image in two ways and reports what comes up. boot() takes the image's
// locks, reads its settings, opens it and brings up the NAND layer alone, ending at that layer's
// summary. info() starts a whole Board, takes figures from the running FTL, shuts the board down
// and then adds wear, tallies and the ledger, as text or as one JSON object. The JSON helpers
// convert nanoseconds to milliseconds or microseconds and put null where a figure does not apply.
int boot(const std::string& image, bool show_log)
{
    // Locked before the settings or the image are read, so that both are seen while this process
    // holds the board. An empty string means the locks were taken.
    if (std::string why = lock_board(image); !why.empty())
        return fail(why);
    SettingsRead settings = read_image_settings(image);
    if (!settings)
        return fail(settings.error);
    if (settings.settings.emmc_mib > 0)
        return fail(image + ": an eMMC board; its NAND chip is blank by design (see info)");
    auto opened = open_image(image, settings.settings);
    if (!opened)
        return fail(image + ": " + opened.error);
    std::printf("booting %s (chip %s)\n", image.c_str(),
        std::string(opened.system->profile().name).c_str());
    NandBootReport report = boot_nand_layer(*opened.system);
    // Printed before the result is looked at, so that --log also shows the kernel's messages of a
    // boot that failed.
    if (show_log)
        for (const std::string& line : cx::kernel::log_lines())
            std::printf("[kernel] %s\n", line.c_str());
    if (report.flash_init != 0)
        return fail(image + ": NAND layer: no usable flash or no ID block (FlashInit "
            + std::to_string(report.flash_init) + ")");
    std::printf("NAND layer up:\n%s", report.summary.c_str());
    return 0;
}

// Splits the text at newlines and indents each line by two spaces. A final newline adds no empty
// line: "a\nb\n" prints two lines, since start then equals the size. Empty text prints the title
// alone.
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

// Write amplification is sectors programmed over sectors the host wrote: 100 pages of 4 sectors
// for 200 host sectors gives 2.0. It stays null on an eMMC board, and without host writes, where
// the division would be by zero.
nlohmann::json tally_json(const BootTally& t, uint32_t sectors_per_page, bool nand)
{
    nlohmann::json j = {{"device_time_ms", double(t.device_ns) / 1e6},
        {"pages_programmed", t.pages_programmed}, {"pages_read", t.pages_read},
        {"blocks_erased", t.blocks_erased}, {"host_sectors_written", t.host_sectors_written},
        {"host_sectors_read", t.host_sectors_read}, {"write_amplification", nullptr}};
    if (nand && t.host_sectors_written > 0)
        j["write_amplification"]
            = double(t.pages_programmed) * sectors_per_page / double(t.host_sectors_written);
    return j;
}

// {read, write, flush: {p50, p90, p99, max (microseconds), count}}; null figures for a kind
// without requests.
nlohmann::json latency_json(const std::array<LatencyHistogram, kRequestKinds>& kinds)
{
    nlohmann::json j;
    for (unsigned k = 0; k < kRequestKinds; ++k) {
        const LatencyHistogram& h = kinds[k];
        // Nanoseconds in, microseconds out (1500 becomes 1.5). With no requests counted the figure
        // is null, so that it cannot be taken for a latency of zero.
        auto us = [&](uint64_t ns) {
            return h.count() == 0 ? nlohmann::json(nullptr) : nlohmann::json(double(ns) / 1e3);
        };
        j[request_kind_name(RequestKind(k))]
            = {{"p50", us(h.quantile(0.5))}, {"p90", us(h.quantile(0.9))},
                {"p99", us(h.quantile(0.99))}, {"max", us(h.max())}, {"count", h.count()}};
    }
    return j;
}

// What `info --json` prints: one object, the FTL's figures taken before the shutdown.
struct InfoFacts {
    uint32_t capacity = 0;
    bool nand = true;
    uint32_t free_blocks = 0, bad_blocks = 0;
    bool read_only = false;
};

// Mixes the chip profile's figures with those in the globals gFlashInfo and gFtlInfo, so it is
// called after Board::start() has succeeded, and only for a NAND board.
nlohmann::json geometry_json(Board& board)
{
    const FlashInfo& f = gFlashInfo;
    const cx::hw::ChipProfile& p = board.nand().profile();
    return {{"chip", std::string(p.name)}, {"chip_selects", board.nand().chip_selects()},
        {"page_size", p.page_size}, {"spare_size", p.spare_size},
        {"pages_per_block", p.pages_per_block}, {"blocks_per_chip_select", p.blocks},
        {"controller_generation", f.nandcVer}, {"planes", f.planeNum},
        {"sectors_per_page", f.secPerPage}, {"sectors_per_block", f.secPerBlock},
        {"ftl_blocks", unsigned(gFtlInfo.totalPhyBlk)}, {"bch_level", f.eccBits},
        {"system_area_sectors", board.system_area()}};
}

int info(const std::string& image, bool json)
{
    auto started = Board::start(image);
    if (!started)
        return fail(started.error);
    Board& board = *started.board;
    InfoFacts facts;
    facts.capacity = board.capacity();
    // A board without an eMMC device is a NAND board; this one flag decides below which figures
    // are given and which are null.
    facts.nand = board.emmc() == nullptr;
    nlohmann::json out;
    if (json) {
        out["image"] = image;
        out["board"] = facts.nand ? "nand" : "emmc";
        out["capacity_sectors"] = facts.capacity;
        out["geometry"] = facts.nand ? geometry_json(board) : nlohmann::json(nullptr);
        out["free_blocks"] = facts.nand ? nlohmann::json(unsigned(gFtlInfo.freeCount)) : nullptr;
        out["bad_blocks"] = facts.nand ? nlohmann::json(unsigned(gFtlInfo.bbtCount)) : nullptr;
        // FtlReadOnly() is asked only on a NAND board; an eMMC board reports false here, not null
        // as for the block counts.
        out["read_only"] = facts.nand && FtlReadOnly() != 0;
    } else {
        if (!facts.nand)
            std::printf("image %s: eMMC board\n", image.c_str());
        else
            std::printf("image %s: NAND board, chip %s\n", image.c_str(),
                std::string(board.nand().profile().name).c_str());
        // Sectors are 512 bytes, so 2048 of them make one MiB: 3072 sectors print as 1.5 MiB.
        std::printf("capacity: %u sectors (%.1f MiB)\n", facts.capacity, facts.capacity / 2048.0);
        if (facts.nand) {
            std::string geometry = describe_nand_geometry();
            geometry.pop_back();
            print_report("geometry", geometry);
        }
        print_report("buffer report", board.buffer_report());
        print_report("FTL report", board.ftl_report());
    }
    // The FTL figures above come before this call, the wear and ledger figures below after it, so
    // that the erase counts read there include any erases the shutdown itself makes.
    board.shutdown();
    FlashWear wear = read_wear(board.nand());
    const uint32_t sectors_per_page = board.nand().profile().page_size / 512;
    const BoardLedger life = BoardLedger::load(image);
    if (json) {
        out["erase_count"] = facts.nand ? nlohmann::json{{"min", wear.min_erases},
                                 {"avg", wear.avg_erases}, {"max", wear.max_erases}}
                                        : nlohmann::json(nullptr);
        out["factory_bad_blocks"] = facts.nand ? nlohmann::json(wear.factory_bad) : nullptr;
        out["this_boot"] = tally_json(board.tally(), sectors_per_page, facts.nand);
        nlohmann::json since = tally_json(life.total, sectors_per_page, facts.nand);
        since["boots"] = life.boots;
        since["clean_shutdowns"] = life.clean_shutdowns;
        out["since_made"] = since;
        // The top-level figure repeats the one since the image was made, not the one of this boot,
        // which may be null when the host wrote nothing.
        out["write_amplification"] = since["write_amplification"];
        out["latency"] = latency_json(life.latency.device);
        out["host_latency"] = latency_json(life.latency.host);
        out["last_boot_latency"] = {{"latency", latency_json(life.last_latency.device)},
            {"host_latency", latency_json(life.last_latency.host)}};
        nlohmann::json bins = nlohmann::json::array();
        // The histogram is read only for a NAND board; an eMMC board gets null below, not an empty
        // array.
        if (facts.nand)
            for (const WearBin& b : wear_histogram(board.nand()))
                bins.push_back(
                    {{"erases_min", b.low}, {"erases_max", b.high}, {"blocks", b.blocks}});
        out["wear_histogram"] = facts.nand ? bins : nlohmann::json(nullptr);
        std::printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    // A null wear pointer tells describe_counters() that there are no flash wear figures to print.
    std::printf("%s counters:\n%s", facts.nand ? "flash" : "eMMC",
        describe_counters(facts.nand ? &wear : nullptr, board.tally(), life, sectors_per_page)
            .c_str());
    if (facts.nand)
        std::printf("%s", describe_wear_histogram(wear_histogram(board.nand())).c_str());
    std::printf("%s%s",
        describe_latencies("of the last boot with requests", life.last_latency).c_str(),
        describe_latencies("since made", life.latency).c_str());
    std::printf("shut down cleanly\n");
    return 0;
}

} // namespace

void add_boot_commands(CLI::App& app, int& status)
{
    // The options write into these shared values while the command line is parsed, after this
    // function has returned. The callback's copies of the pointers keep them alive; status is held
    // by reference, so the caller's variable must outlive the parse.
    auto image = std::make_shared<std::string>();
    auto show_log = std::make_shared<bool>(false);
    CLI::App* boot_cmd = app.add_subcommand(
        "boot", "Boot the board on an image and report what the NAND layer found");
    boot_cmd->add_option("IMAGE", *image, "Flash image file")->required();
    boot_cmd->add_flag("--log", *show_log, "Show the kernel log");
    boot_cmd->callback([&status, image, show_log] { status = boot(*image, *show_log); });

    auto info_image = std::make_shared<std::string>();
    auto info_json = std::make_shared<bool>(false);
    CLI::App* info_cmd = app.add_subcommand(
        "info", "Boot, print the status reports, the geometry and the flash counters, shut down");
    info_cmd->add_option("IMAGE", *info_image, "Flash image file")->required();
    info_cmd->add_flag("--json", *info_json, "One JSON object on standard output");
    info_cmd->callback(
        [&status, info_image, info_json] { status = info(*info_image, *info_json); });
}

} // namespace cxboard
