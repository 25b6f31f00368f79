// Making and opening board images. The chip comes from the flash file itself; the controller
// generation is a property of the board, so it is kept in a small text file beside the image and
// every boot uses the generation the image was formatted for.
#include "board_image.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "loader_image.h"

namespace cxboard {

namespace {

std::string settings_path(const std::string& image) { return image + ".board"; }

} // namespace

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
        if (key == "chip")
            s.chip = value;
        else if (key == "generation")
            s.generation = static_cast<unsigned>(std::stoul(value));
        else if (key == "format")
            s.format = value;
    }
    return s;
}

std::string make_image(const std::string& image, const ImageSettings& settings)
{
    cx::hw::NandBoardConfig board;
    board.controller_generation = settings.generation;
    auto opened = cx::hw::NandSystem::create(image, settings.chip, board);
    if (!opened)
        return opened.error;

    cxloader::LoaderOptions options;
    if (settings.format == "blank")
        options.mode = cxloader::LoaderFormatMode::kBlank;
    else if (settings.format == "id-only")
        options.mode = cxloader::LoaderFormatMode::kIdBlockOnly;
    else if (settings.format == "no-flash-info")
        options.writeFlashInfo = false;
    else if (settings.format != "formatted")
        return "unknown format '" + settings.format + "'";
    cxloader::LoaderResult result = cxloader::LoaderFormatNand(*opened.system, options);
    if (!result.ok)
        return "boot loader: " + result.error;

    std::ofstream out(settings_path(image), std::ios::trunc);
    out << "chip=" << settings.chip << "\ngeneration=" << settings.generation
        << "\nformat=" << settings.format << "\n";
    if (!out)
        return "cannot write " + settings_path(image);
    return {};
}

cx::hw::NandSystem::OpenResult open_image(const std::string& image)
{
    ImageSettings s = load_image_settings(image);
    cx::hw::NandBoardConfig board;
    board.controller_generation = s.generation;
    return cx::hw::NandSystem::open(image, board);
}

} // namespace cxboard
