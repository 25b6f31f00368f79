// Reading and writing IMAGE.board (board_settings.h). Every key has one entry in the table below,
// which both directions use.
#include "board_settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <sys/stat.h>

#include "chip_profile.h"
#include "strict_number.h"

namespace cxboard {

// Turns board settings into "key=value" text and back, and checks that they fit together. One
// table of keys holds a reader and a writer for each setting, so parsing, the search for missing
// keys and the output all follow it. Reading is strict: an unknown, repeated, missing or
// out-of-range setting ends it with an error naming the file. The cross-checks run last, on the
// complete settings, and make_image runs the same ones before it creates anything.
std::string settings_path(const std::string& image) { return image + ".board"; }

namespace {

// loader_options in board_image.cpp tells these same names apart, so a new format needs an entry
// in both places.
constexpr std::array<const char*, 4> kFormats = {"formatted", "id-only", "blank", "no-flash-info"};

// One setting of the file: its key and the two conversions between its text and its field.
struct Key {
    const char* name;
    // Stores `text` into the settings; empty, or why the value is refused.
    std::function<std::string(ImageSettings&, const std::string&)> read;
    std::function<std::string(const ImageSettings&)> write;
};

// Builds the entry of a whole-number setting from a pointer to its field. The range has to fit T,
// because the cast in the reader would cut a larger value without notice.
template <typename T>
Key whole_key(const char* name, T ImageSettings::*field, uint64_t min, uint64_t max)
{
    // The lambdas capture by value since they live on in the static table after this call's
    // parameters are gone.
    return {name,
        [=](ImageSettings& s, const std::string& text) {
            // The check comes first so that the parse result dereferenced below holds a value.
            if (std::string why = check_whole(text, min, max); !why.empty())
                return why;
            s.*field = T(*parse_whole(text));
            return std::string();
        },
        [=](const ImageSettings& s) { return std::to_string(s.*field); }};
}

// The order here is the order of the lines in the file, and an entry's position is also its index
// in the reader's `seen` array, whose size must match.
const std::array<Key, 7>& keys()
{
    static const std::array<Key, 7> table = {
        Key{"chip",
            [](ImageSettings& s, const std::string& text) {
                // Stored even when refused; the reader then returns an error, so the settings
                // count only when there is none.
                s.chip = text;
                return cx::hw::find_chip_profile(text) ? std::string() : "names no known chip";
            },
            [](const ImageSettings& s) { return s.chip; }},
        whole_key("generation", &ImageSettings::generation, 2, 4),
        Key{"format",
            [](ImageSettings& s, const std::string& text) {
                s.format = text;
                return std::find(kFormats.begin(), kFormats.end(), text) != kFormats.end()
                    ? std::string()
                    : "is none of formatted, id-only, blank, no-flash-info";
            },
            [](const ImageSettings& s) { return s.format; }},
        whole_key("bad_blocks", &ImageSettings::bad_blocks, 0, 65535),
        whole_key("seed", &ImageSettings::seed, 0, std::numeric_limits<uint64_t>::max()),
        whole_key(
            "system_area", &ImageSettings::system_area, 0, std::numeric_limits<uint32_t>::max()),
        whole_key("emmc_mib", &ImageSettings::emmc_mib, 0, kMaxEmmcMib),
    };
    return table;
}

} // namespace

std::string check_settings(const ImageSettings& s)
{
    // Looked up first because the bad-block limit below depends on the chip's block count.
    const cx::hw::ChipProfile* chip = cx::hw::find_chip_profile(s.chip);
    if (chip == nullptr)
        return "chip '" + s.chip + "' names no known chip";
    if (s.generation < 2 || s.generation > 4)
        return "generation " + std::to_string(s.generation) + " is not 2, 3 or 4";
    if (std::find(kFormats.begin(), kFormats.end(), s.format) == kFormats.end())
        return "format '" + s.format + "' is none of formatted, id-only, blank, no-flash-info";
    // At least one block must stay good: with a chip of 1024 blocks, 1023 bad ones pass and 1024
    // are refused. The table's own limit of 65535 knows nothing of the chip.
    if (s.bad_blocks >= chip->blocks)
        return "bad_blocks " + std::to_string(s.bad_blocks) + " leaves no good block of the "
            + std::to_string(chip->blocks) + " of " + s.chip;
    if (s.emmc_mib > kMaxEmmcMib)
        return "emmc_mib " + std::to_string(s.emmc_mib) + " is beyond "
            + std::to_string(kMaxEmmcMib);
    return {};
}

SettingsRead read_image_settings(const std::string& image)
{
    const std::string path = settings_path(image);
    SettingsRead r;
    // The image is tested before its settings file, so a mistyped image name gets the hint to make
    // one instead of a complaint about settings.
    if (struct stat st{}; ::stat(image.c_str(), &st) != 0) {
        r.error = image + ": " + std::strerror(errno) + " (cx41board make " + image
            + " makes an image)";
        return r;
    }
    std::ifstream in(path);
    if (!in) {
        r.error = path + ": cannot read the board settings of " + image + " ("
            + std::strerror(errno)
            + "); cx41board make writes them (--force makes the image afresh)";
        return r;
    }
    std::array<bool, 7> seen{};
    std::string line;
    // Blank lines are skipped but still counted, so the number in a message matches the line in an
    // editor.
    for (unsigned number = 1; std::getline(in, line); ++number) {
        if (line.empty())
            continue;
        const std::string where = path + " line " + std::to_string(number) + ": ";
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const auto& table = keys();
        auto k
            = std::find_if(table.begin(), table.end(), [&](const Key& e) { return key == e.name; });
        // The test for '=' is needed beside the lookup: for a bare "chip", substr(0, npos) gives
        // the whole line, which does match a key.
        if (eq == std::string::npos || k == table.end()) {
            r.error = where + "'" + line + "' is no board setting";
            return r;
        }
        const size_t index = size_t(k - table.begin());
        if (seen[index]) {
            r.error = where + key + " is given twice";
            return r;
        }
        seen[index] = true;
        // The value is everything after the first '=', so a further '=' belongs to it.
        if (std::string why = k->read(r.settings, line.substr(eq + 1)); !why.empty()) {
            r.error = where + key + " " + why;
            return r;
        }
    }
    // No setting falls back to a default: a file lacking even one line is refused, with the first
    // absent key in table order named.
    for (size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i]) {
            r.error = path + ": the setting " + std::string(keys()[i].name) + " is missing";
            return r;
        }
    }
    if (std::string why = check_settings(r.settings); !why.empty())
        r.error = path + ": " + why;
    return r;
}

std::string settings_text(const ImageSettings& s)
{
    std::ostringstream out;
    // Writes every key, defaults included, since the reader accepts no file with one missing.
    for (const Key& k : keys())
        out << k.name << '=' << k.write(s) << '\n';
    return out.str();
}

} // namespace cxboard
