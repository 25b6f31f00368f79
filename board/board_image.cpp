// Making and opening board images. The chip comes from the flash file itself; the controller
// generation and the fault seed are properties of the board, so they are kept in a small text
// file beside the image and every boot uses the settings the image was made with.
#include "board_image.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "board_ledger.h"
#include "loader_emmc.h"
#include "loader_image.h"
#include "nand_faults.h"

namespace cxboard {

std::string settings_path(const std::string& image) { return image + ".board"; }

std::string blank_nand_path(const std::string& image) { return image + ".nand"; }

ImageSettings load_image_settings(const std::string& image)
{
    ImageSettings s;
    std::ifstream in(settings_path(image));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        try {
            if (key == "chip")
                s.chip = value;
            else if (key == "generation")
                s.generation = static_cast<unsigned>(std::stoul(value));
            else if (key == "format")
                s.format = value;
            else if (key == "bad_blocks")
                s.bad_blocks = static_cast<unsigned>(std::stoul(value));
            else if (key == "seed")
                s.seed = std::stoull(value);
            else if (key == "system_area")
                s.system_area = static_cast<uint32_t>(std::stoul(value));
            else if (key == "emmc_mib")
                s.emmc_mib = static_cast<uint32_t>(std::stoul(value));
        } catch (const std::exception&) {
            // A damaged settings line keeps the default; opening the image still checks it.
        }
    }
    return s;
}

namespace {

cx::hw::NandBoardConfig board_config(const ImageSettings& s)
{
    cx::hw::NandBoardConfig board;
    board.controller_generation = s.generation;
    board.fault_seed = s.seed;
    return board;
}

std::string loader_options(const std::string& format, cxloader::LoaderOptions& options)
{
    if (format == "blank")
        options.mode = cxloader::LoaderFormatMode::kBlank;
    else if (format == "id-only")
        options.mode = cxloader::LoaderFormatMode::kIdBlockOnly;
    else if (format == "no-flash-info")
        options.writeFlashInfo = false;
    else if (format != "formatted")
        return "unknown format '" + format + "' (formatted, id-only, blank, no-flash-info)";
    return {};
}

std::string format_fresh_image(
    const std::string& path, const ImageSettings& settings, const cxloader::LoaderOptions& options)
{
    auto opened = cx::hw::NandSystem::create(path, settings.chip, board_config(settings));
    if (!opened)
        return opened.error;
    if (settings.bad_blocks > 0) {
        std::string why = opened.system->faults().mark_factory_bad_random(settings.bad_blocks);
        if (!why.empty())
            return why;
    }
    cxloader::LoaderResult result = cxloader::LoaderFormatNand(*opened.system, options);
    if (!result.ok)
        return "boot loader: " + result.error;
    // The module ignores a system area beyond its storage, and writes of images there fail.
    const uint64_t capacity
        = (uint64_t)result.report.layout.totalLogicBlk * result.report.geometry.SecPerFtlBlock();
    if (result.report.layout.totalLogicBlk > 0 && settings.system_area > capacity)
        return "--system-area " + std::to_string(settings.system_area)
            + " is beyond the storage of " + std::to_string(capacity) + " sectors";
    return {};
}

// An eMMC board: the card with the loader's ID data, and the blank NAND chip beside it.
std::string make_fresh_emmc_board(const std::string& path, const ImageSettings& settings)
{
    if (std::string why = cxloader::LoaderMakeEmmcImage(path, settings.emmc_mib); !why.empty())
        return why;
    auto nand
        = cx::hw::NandSystem::create(blank_nand_path(path), settings.chip, board_config(settings));
    return nand ? std::string() : nand.error;
}

} // namespace

std::string make_image(const std::string& image, const ImageSettings& settings, bool replace)
{
    std::error_code ec;
    if (!replace && std::filesystem::exists(image, ec))
        return "exists already (--force replaces it)";
    cxloader::LoaderOptions options;
    if (std::string why = loader_options(settings.format, options); !why.empty())
        return why;

    // The new image is made beside the old one and put in its place only once it is whole, so
    // that a refused or failed make leaves an existing image as it was.
    const std::string fresh = image + ".making";
    std::string why = settings.emmc_mib > 0 ? make_fresh_emmc_board(fresh, settings)
                                            : format_fresh_image(fresh, settings, options);
    if (why.empty() && settings.emmc_mib > 0)
        std::filesystem::rename(blank_nand_path(fresh), blank_nand_path(image), ec);
    if (why.empty() && !ec)
        std::filesystem::rename(fresh, image, ec);
    if (why.empty() && ec)
        why = "cannot put the new image in place: " + ec.message();
    if (!why.empty()) {
        std::filesystem::remove(fresh, ec);
        std::filesystem::remove(blank_nand_path(fresh), ec);
        return why;
    }
    if (settings.emmc_mib == 0)
        std::filesystem::remove(blank_nand_path(image), ec);

    std::ofstream out(settings_path(image), std::ios::trunc);
    out << "chip=" << settings.chip << "\ngeneration=" << settings.generation
        << "\nformat=" << settings.format << "\nbad_blocks=" << settings.bad_blocks
        << "\nseed=" << settings.seed << "\nsystem_area=" << settings.system_area
        << "\nemmc_mib=" << settings.emmc_mib << "\n";
    if (!out)
        return "cannot write " + settings_path(image);
    BoardLedger::start_new(image);
    return {};
}

cx::hw::NandSystem::OpenResult open_image(const std::string& image)
{
    ImageSettings s = load_image_settings(image);
    return cx::hw::NandSystem::open(
        s.emmc_mib > 0 ? blank_nand_path(image) : image, board_config(s));
}

cx::hw::EmmcSystem::OpenResult open_card(const std::string& image)
{
    return cx::hw::EmmcSystem::open(image);
}

std::string check_image(const std::string& image)
{
    if (load_image_settings(image).emmc_mib > 0) {
        auto card = open_card(image);
        if (!card)
            return card.error;
    }
    auto nand = open_image(image);
    return nand ? std::string() : nand.error;
}

} // namespace cxboard
