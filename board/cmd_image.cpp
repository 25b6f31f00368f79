// `profiles` and `make`: the chips a board can carry, and a fresh image formatted by the boot
// loader stand-in.
#include <cstdio>
#include <memory>
#include <string>

#include "board_cli.h"
#include "board_image.h"
#include "chip_profile.h"

namespace cxboard {

namespace {

// Prints one line per profile: its name, the first two ID bytes in hex, and the geometry.
int list_profiles()
{
    for (const cx::hw::ChipProfile& p : cx::hw::chip_profiles()) {
        std::printf(
            "%-30s %02X %02X  %5u-byte pages, %3u pages/block, %5u blocks x %u chip select(s)\n",
            std::string(p.name).c_str(), p.id[0], p.id[1], p.page_size, p.pages_per_block, p.blocks,
            p.chip_selects);
    }
    return 0;
}

// Filled by the option parser. The settings start from the ImageSettings defaults, so an option
// left out keeps its default, apart from the chip, which add_image_commands sets itself.
struct MakeArgs {
    std::string image;
    ImageSettings settings;
    bool force = false;
};

// Hands the work to make_image and reports the outcome; a non-empty string from it is the reason
// for the failure and ends the command.
int make(const MakeArgs& a)
{
    std::string error = make_image(a.image, a.settings, a.force);
    if (!error.empty())
        return fail(a.image + ": " + error);
    // Any user area above 0 makes it an eMMC board, so the summary leaves out the chip, generation
    // and format, which describe a NAND image.
    if (a.settings.emmc_mib > 0) {
        std::printf(
            "made %s: eMMC board, %u MiB user area\n", a.image.c_str(), a.settings.emmc_mib);
        return 0;
    }
    std::printf("made %s: chip %s, controller generation %u, %s", a.image.c_str(),
        a.settings.chip.c_str(), a.settings.generation, a.settings.format.c_str());
    // The seed is shown only along with bad blocks, since it decides where they are placed.
    if (a.settings.bad_blocks > 0)
        std::printf(", %u factory bad blocks per chip (seed %llu)", a.settings.bad_blocks,
            static_cast<unsigned long long>(a.settings.seed));
    std::printf("\n");
    return 0;
}

// A CLI11 check returns an empty string to accept the value, or the message to show. Checking here
// refuses an unknown name during parsing, before make runs.
const CLI::Validator kKnownChip(
    [](std::string& name) {
        return cx::hw::find_chip_profile(name) != nullptr
            ? std::string()
            : "unknown chip '" + name + "' (see: cx41board profiles)";
    },
    "CHIP");

// Compares the text as typed, not the number, so "04" is refused although it would parse as 4.
const CLI::Validator kGeneration(
    [](std::string& g) {
        return g == "2" || g == "3" || g == "4" ? std::string() : "generation must be 2, 3 or 4";
    },
    "2|3|4");

} // namespace

void add_image_commands(CLI::App& app, int& status)
{
    CLI::App* profiles = app.add_subcommand("profiles", "List the NAND chips a board can carry");
    profiles->callback([&status] { status = list_profiles(); });

    // Shared with the make callback, which keeps the bound fields alive after this function
    // returns.
    auto args = std::make_shared<MakeArgs>();
    // Must be set before --chip is added, because capture_default_str records the value the field
    // holds at that moment for the help text.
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
    make_cmd->add_option("--bad-blocks", args->settings.bad_blocks,
        "Factory bad blocks on each chip select, placed from the seed");
    make_cmd
        ->add_option("--seed", args->settings.seed,
            "Seed of the bad-block placement and of the "
            "board's fault decisions")
        ->capture_default_str();
    make_cmd
        ->add_option("--system-area", args->settings.system_area,
            "Sectors from 0 that the board states as its write-protected system area")
        ->capture_default_str();
    // The range leaves out 0, since 0 in the settings means a NAND board; leaving the option off
    // is how one is chosen. The upper limit of 65536 MiB is 64 GiB.
    make_cmd
        ->add_option("--emmc", args->settings.emmc_mib,
            "Make an eMMC board with this many MiB of user area instead (boot partitions with the "
            "loader's ID data)")
        ->check(CLI::Range(1u, 65536u));
    // Without this flag make_image does not replace an existing file.
    make_cmd->add_flag("--force", args->force, "Replace an existing image");
    make_cmd->callback([&status, args] { status = make(*args); });
}

} // namespace cxboard
