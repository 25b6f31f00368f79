// `profiles` and `make`: the chips a board can carry, and a fresh image formatted by the boot
// loader stand-in.
#include <cstdio>
#include <memory>
#include <string>

#include "board_cli.h"
#include "board_image.h"
#include "chip_profile.h"
#include <nlohmann/json.hpp>

namespace cxboard {

namespace {

// Lists the chip profiles and makes new images. The option validators refuse a bad value during
// parsing; make() then checks the one limit that depends on two options together, hands the
// settings to make_image() and prints what was made. Usage mistakes and failures to make the image
// are reported through different helpers, usage_error() and fail().
int list_profiles(bool json)
{
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const cx::hw::ChipProfile& p : cx::hw::chip_profiles()) {
            // Five bytes as hex pairs with spaces take 14 characters and the terminator, which
            // fits the 24 here.
            char id[3 * 8] = {};
            std::snprintf(id, sizeof id, "%02X %02X %02X %02X %02X", p.id[0], p.id[1], p.id[2],
                p.id[3], p.id[4]);
            list.push_back({{"name", std::string(p.name)}, {"id", id}, {"page_size", p.page_size},
                {"spare_size", p.spare_size}, {"pages_per_block", p.pages_per_block},
                {"blocks", p.blocks}, {"chip_selects", p.chip_selects},
                {"cell_type", p.cell_type}});
        }
        std::printf("%s\n", nlohmann::json{{"profiles", list}}.dump(2).c_str());
        return 0;
    }
    for (const cx::hw::ChipProfile& p : cx::hw::chip_profiles()) {
        std::printf(
            "%-30s %02X %02X  %5u-byte pages, %3u pages/block, %5u blocks x %u chip select(s)\n",
            std::string(p.name).c_str(), p.id[0], p.id[1], p.page_size, p.pages_per_block, p.blocks,
            p.chip_selects);
    }
    return 0;
}

struct MakeArgs {
    std::string image;
    ImageSettings settings;
    bool force = false;
};

int make(const MakeArgs& a)
{
    const cx::hw::ChipProfile* chip = cx::hw::find_chip_profile(a.settings.chip);
    // The limit depends on the chip, so the option's own range cannot hold it: with 1024 blocks,
    // 1023 is accepted and 1024 refused, leaving at least one good block on each chip select. An
    // unknown chip is passed on to make_image(). The test also applies when --emmc is given.
    if (chip != nullptr && a.settings.bad_blocks >= chip->blocks)
        return usage_error("--bad-blocks takes a whole number from 0 to "
            + std::to_string(chip->blocks - 1) + " for " + a.settings.chip + " ("
            + std::to_string(chip->blocks) + " blocks on each chip select), not "
            + std::to_string(a.settings.bad_blocks));
    std::string error = make_image(a.image, a.settings, a.force);
    if (!error.empty())
        return fail(a.image + ": " + error);
    if (a.settings.emmc_mib > 0) {
        std::printf(
            "made %s: eMMC board, %u MiB user area\n", a.image.c_str(), a.settings.emmc_mib);
        return 0;
    }
    // The line is left open here, so that the bad blocks and their seed can be added when there
    // are some.
    std::printf("made %s: chip %s, controller generation %u, %s", a.image.c_str(),
        a.settings.chip.c_str(), a.settings.generation, a.settings.format.c_str());
    if (a.settings.bad_blocks > 0)
        std::printf(", %u factory bad blocks per chip (seed %llu)", a.settings.bad_blocks,
            static_cast<unsigned long long>(a.settings.seed));
    std::printf("\n");
    return 0;
}

// A validator returns an empty string to accept the value; other text is the error shown to the
// user.
const CLI::Validator kKnownChip(
    [](std::string& name) {
        return cx::hw::find_chip_profile(name) != nullptr
            ? std::string()
            : "unknown chip '" + name + "' (see: cx41board profiles)";
    },
    "CHIP");

// Compares the text as typed, before it becomes a number, so "04" is refused although it would
// convert to 4.
const CLI::Validator kGeneration(
    [](std::string& g) {
        return g == "2" || g == "3" || g == "4" ? std::string() : "generation must be 2, 3 or 4";
    },
    "2|3|4");

} // namespace

void add_image_commands(CLI::App& app, int& status)
{
    CLI::App* profiles = app.add_subcommand("profiles", "List the NAND chips a board can carry");
    auto json = std::make_shared<bool>(false);
    profiles->add_flag("--json", *json, "One JSON object on standard output");
    profiles->callback([&status, json] { status = list_profiles(*json); });

    auto args = std::make_shared<MakeArgs>();
    // Set before the options are added, because capture_default_str() records the value present at
    // that moment for the help text.
    args->settings.chip = kDefaultChip;
    CLI::App* make_cmd = app.add_subcommand(
        "make", "Make a fresh flash image, formatted as the board's boot loader leaves it");
    make_cmd->add_option("IMAGE", args->image, "Flash image file to create")->required();
    make_cmd->add_option("--chip", args->settings.chip, "Chip profile (see profiles)")
        ->check(kKnownChip)
        ->capture_default_str();
    make_cmd->add_option("--generation", args->settings.generation, "NAND controller generation")
        ->check(kGeneration)
        ->capture_default_str();
    make_cmd
        ->add_option("--format", args->settings.format,
            "What the boot loader leaves: formatted, id-only, blank or no-flash-info")
        ->check(CLI::IsMember({"formatted", "id-only", "blank", "no-flash-info"}))
        ->capture_default_str();
    // 65535 is only the outer bound for all chips; make() narrows it to the chosen chip's block
    // count.
    add_whole_option(make_cmd, "--bad-blocks", args->settings.bad_blocks, 0, 65535,
        "Factory bad blocks on each chip select, placed from the seed");
    add_whole_option(make_cmd, "--seed", args->settings.seed, 0, UINT64_MAX,
        "Seed of the bad-block placement and of the board's fault decisions (default 1)");
    add_whole_option(make_cmd, "--system-area", args->settings.system_area, 0, UINT32_MAX,
        "Sectors from 0 that the board states as its write-protected system area (default 0)");
    // Starts at 1 because 0 in emmc_mib means a NAND board, which is what leaving the option out
    // gives.
    add_whole_option(make_cmd, "--emmc", args->settings.emmc_mib, 1, kMaxEmmcMib,
        "Make an eMMC board with this many MiB of user area instead (boot partitions with the "
        "loader's ID data)");
    make_cmd->add_flag("--force", args->force, "Replace an existing image");
    // Capturing args by value keeps the shared settings alive until the parse runs this callback.
    make_cmd->callback([&status, args] { status = make(*args); });
}

} // namespace cxboard
