// Making and opening board images. The chip comes from the flash file itself; the controller
// generation and the fault seed are properties of the board, so they are kept in a small text
// file beside the image and every boot uses the settings the image was made with.
#include "board_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "board_ledger.h"
#include "image_lock.h"
#include "loader_emmc.h"
#include "loader_image.h"
#include "nand_faults.h"

namespace cxboard {

std::string blank_nand_path(const std::string& image) { return image + ".nand"; }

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

namespace {

// A new file and the name it is to have.
struct Placement {
    std::string fresh, target;
};

// Puts every fresh file in its place, or none: each file being replaced is first linked to a
// backup name, so that a rename failing half-way can put the old ones back.
std::string put_in_place(const std::vector<Placement>& files)
{
    std::error_code ec;
    std::vector<bool> backed_up(files.size(), false);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string backup = files[i].target + ".old";
        std::filesystem::remove(backup, ec);
        backed_up[i] = ::link(files[i].target.c_str(), backup.c_str()) == 0;
    }
    std::string why;
    size_t done = 0;
    for (; done < files.size(); ++done) {
        if (std::rename(files[done].fresh.c_str(), files[done].target.c_str()) != 0) {
            why = "cannot put " + files[done].target + " in place: " + std::strerror(errno);
            break;
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string backup = files[i].target + ".old";
        if (!why.empty() && i < done) {
            if (backed_up[i])
                std::rename(backup.c_str(), files[i].target.c_str());
            else
                std::filesystem::remove(files[i].target, ec);
        }
        if (backed_up[i])
            std::filesystem::remove(backup, ec);
        if (!why.empty())
            std::filesystem::remove(files[i].fresh, ec);
    }
    return why;
}

std::string write_text_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    return out ? std::string() : "cannot write " + path;
}

} // namespace

std::string make_image(const std::string& image, const ImageSettings& settings, bool replace)
{
    std::error_code ec;
    if (std::string why = check_settings(settings); !why.empty())
        return why;
    if (!replace && std::filesystem::exists(image, ec))
        return "exists already (--force replaces it)";
    cxloader::LoaderOptions options;
    if (std::string why = loader_options(settings.format, options); !why.empty())
        return why;
    if (std::string why = lock_board(image); !why.empty())
        return why;

    // The new board is made beside the old one under IMAGE.making and put in place only once
    // every file of it is whole.
    const std::string fresh = image + ".making";
    const bool emmc = settings.emmc_mib > 0;
    std::string why = emmc ? make_fresh_emmc_board(fresh, settings)
                           : format_fresh_image(fresh, settings, options);
    if (why.empty())
        why = write_text_file(settings_path(fresh), settings_text(settings));
    if (why.empty())
        why = BoardLedger::start_new(fresh);
    // Held from now on, so that no other process opens the new image before this one ends.
    if (why.empty())
        why = lock_board(fresh);
    if (why.empty()) {
        std::vector<Placement> files = {
            {settings_path(fresh), settings_path(image)}, {ledger_path(fresh), ledger_path(image)}};
        if (emmc)
            files.push_back({blank_nand_path(fresh), blank_nand_path(image)});
        files.push_back({fresh, image});
        why = put_in_place(files);
    }
    if (!why.empty()) {
        for (const std::string& f :
            {fresh, settings_path(fresh), ledger_path(fresh), blank_nand_path(fresh)})
            std::filesystem::remove(f, ec);
        return why;
    }
    if (!emmc)
        std::filesystem::remove(blank_nand_path(image), ec);
    return {};
}

cx::hw::NandSystem::OpenResult open_image(
    const std::string& image, const ImageSettings& settings, bool read_only)
{
    cx::hw::NandBoardConfig board = board_config(settings);
    board.read_only = read_only;
    return cx::hw::NandSystem::open(settings.emmc_mib > 0 ? blank_nand_path(image) : image, board);
}

cx::hw::EmmcSystem::OpenResult open_card(const std::string& image, bool read_only)
{
    cx::hw::EmmcBoardConfig board;
    board.read_only = read_only;
    return cx::hw::EmmcSystem::open(image, board);
}

std::string check_image(const std::string& image)
{
    SettingsRead settings = read_image_settings(image);
    if (!settings)
        return settings.error;
    if (settings.settings.emmc_mib > 0) {
        auto card = open_card(image, true);
        if (!card)
            return card.error;
    }
    auto nand = open_image(image, settings.settings, true);
    return nand ? std::string() : nand.error;
}

} // namespace cxboard
