// The wear map's picture (see wear_map.h).
#include "wear_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace cxboard {

namespace {

constexpr unsigned kColumns = 64; // cells per row of a plane's grid
constexpr unsigned kCell = 9, kGap = 1;
constexpr unsigned kMargin = 16, kTitle = 44, kPanelGap = 28, kLegendRow = 18;

struct Style {
    const char* category;
    double hue, saturation; // HSL; lightness carries the erase count
};
const Style kStyles[] = {
    {"free", 120, 45}, {"data", 215, 70}, {"exchange", 280, 60}, {"cache ring", 40, 90},
    {"FTL metadata", 175, 70}, {"system area", 330, 60}, {"loader", 20, 30}, {"bad", 0, 0},
    {"unreadable", 0, 100}, {"unknown", 60, 15},
    {"unused", 0, 0}, // no FTL block reaches it by the layer's address forms
};

const Style& style_of(const std::string& category)
{
    for (const Style& s : kStyles)
        if (category == s.category)
            return s;
    return kStyles[sizeof kStyles / sizeof kStyles[0] - 1];
}

// Lightness: a block never erased is pale, the most erased block of the map dark.
double lightness(const std::string& category, uint32_t erases, uint32_t most)
{
    if (category == "bad")
        return 15;
    if (category == "unused")
        return 96;
    if (category == "unreadable")
        return 45;
    const double share = most == 0 ? 0 : double(erases) / double(most);
    return 85 - 50 * share;
}

std::string fill(const std::string& category, uint32_t erases, uint32_t most)
{
    const Style& s = style_of(category);
    char text[64];
    std::snprintf(text, sizeof text, "hsl(%.0f,%.0f%%,%.0f%%)", s.hue, s.saturation,
        lightness(category, erases, most));
    return text;
}

std::string escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string map_category(const MapCell& cell)
{
    if (cell.role == "bad")
        return "bad";
    if (cell.ftl_block < 0)
        return "unused";
    if (cell.unreadable)
        return "unreadable";
    static const std::map<std::string, std::string> groups = {
        {"free", "free"},
        {"data", "data"},
        {"exchange", "exchange"},
        {"exchange source", "exchange"},
        {"cache", "cache ring"},
        {"metadata", "FTL metadata"},
        {"bad-block table", "FTL metadata"},
        {"system area", "system area"},
        {"loader", "loader"},
    };
    auto it = groups.find(cell.role);
    return it == groups.end() ? "unknown" : it->second;
}

std::string render_wear_map(const WearMap& map)
{
    // Blocks per (chip, plane), in block order.
    std::map<std::pair<unsigned, unsigned>, std::vector<const MapCell*>> grids;
    uint32_t most = 0;
    for (const MapCell& c : map.cells) {
        grids[{c.chip, c.plane}].push_back(&c);
        most = std::max(most, c.erases);
    }
    size_t longest = 0;
    for (auto& [key, cells] : grids) {
        std::sort(cells.begin(), cells.end(),
            [](const MapCell* a, const MapCell* b) { return a->block < b->block; });
        longest = std::max(longest, cells.size());
    }
    const unsigned rows = unsigned((longest + kColumns - 1) / kColumns);
    const unsigned grid_w = kColumns * (kCell + kGap), grid_h = rows * (kCell + kGap);
    const unsigned planes = std::max(1u, map.planes), chips = std::max(1u, map.chips);
    const unsigned panel_w = planes * grid_w + (planes - 1) * kPanelGap;
    const unsigned panel_h = grid_h + 20;
    const unsigned legend_y = kTitle + chips * (panel_h + kPanelGap);
    const unsigned width = std::max(2 * kMargin + panel_w, 560u);
    const unsigned height = legend_y + kLegendRow * 8 + kMargin;

    std::string svg;
    char line[512];
    std::snprintf(line, sizeof line,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" "
        "viewBox=\"0 0 %u %u\" font-family=\"sans-serif\" font-size=\"11\">\n"
        "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
        width, height, width, height);
    svg += line;
    char wa[32] = "none yet";
    if (map.write_amplification >= 0)
        std::snprintf(wa, sizeof wa, "%.2f", map.write_amplification);
    std::snprintf(line, sizeof line,
        "<text class=\"title\" x=\"%u\" y=\"22\" font-size=\"15\" font-weight=\"bold\">%s: "
        "%zu blocks, device time %.1f ms, write amplification %s</text>\n"
        "<text x=\"%u\" y=\"38\" fill=\"#555\">colour: the block's role; shade: its erase "
        "count (pale 0, dark %u)</text>\n",
        kMargin, escape(map.chip).c_str(), map.cells.size(), map.device_ms, wa, kMargin, most);
    svg += line;

    for (const auto& [key, cells] : grids) {
        const auto [chip, plane] = key;
        const unsigned x0 = kMargin + plane * (grid_w + kPanelGap);
        const unsigned y0 = kTitle + chip * (panel_h + kPanelGap);
        std::snprintf(line, sizeof line,
            "<text x=\"%u\" y=\"%u\" font-weight=\"bold\">chip select %u, plane %u</text>\n"
            "<g class=\"grid\" data-chip=\"%u\" data-plane=\"%u\">\n",
            x0, y0 + 12, chip, plane, chip, plane);
        svg += line;
        for (size_t i = 0; i < cells.size(); ++i) {
            const MapCell& c = *cells[i];
            const std::string category = map_category(c);
            const unsigned x = x0 + unsigned(i % kColumns) * (kCell + kGap);
            const unsigned y = y0 + 18 + unsigned(i / kColumns) * (kCell + kGap);
            std::snprintf(line, sizeof line,
                "<rect class=\"block\" x=\"%u\" y=\"%u\" width=\"%u\" height=\"%u\" "
                "fill=\"%s\" data-chip=\"%u\" data-plane=\"%u\" data-block=\"%u\" "
                "data-ftl-block=\"%lld\" data-role=\"%s\" data-category=\"%s\" "
                "data-erases=\"%u\"><title>block %u (chip select %u, plane %u): %s, %u "
                "erases</title></rect>\n",
                x, y, kCell, kCell, fill(category, c.erases, most).c_str(), c.chip, c.plane,
                c.block, static_cast<long long>(c.ftl_block), escape(c.role).c_str(),
                escape(category).c_str(), c.erases, c.block, c.chip, c.plane,
                escape(c.role).c_str(), c.erases);
            svg += line;
        }
        svg += "</g>\n";
    }

    // Legend: every colour group with its swatch at no wear, then the shade scale of data.
    svg += "<g class=\"legend\">\n";
    const size_t groups = sizeof kStyles / sizeof kStyles[0];
    for (size_t i = 0; i < groups; ++i) {
        const unsigned x = kMargin + unsigned(i % 4) * 150;
        const unsigned y = legend_y + unsigned(i / 4) * kLegendRow;
        std::snprintf(line, sizeof line,
            "<rect class=\"swatch\" x=\"%u\" y=\"%u\" width=\"12\" height=\"12\" fill=\"%s\" "
            "stroke=\"#888\" stroke-width=\"0.5\" data-category=\"%s\"/>"
            "<text x=\"%u\" y=\"%u\">%s</text>\n",
            x, y, fill(kStyles[i].category, 0, most).c_str(), kStyles[i].category, x + 18, y + 10,
            kStyles[i].category);
        svg += line;
    }
    const unsigned scale_y = legend_y + unsigned((groups + 3) / 4) * kLegendRow + 6;
    std::snprintf(line, sizeof line, "<text x=\"%u\" y=\"%u\">erases (data):</text>\n", kMargin,
        scale_y + 10);
    svg += line;
    const unsigned steps = std::min(most, 8u);
    for (unsigned s = 0; s <= steps; ++s) {
        const uint32_t erases = steps == 0 ? 0 : uint32_t(std::lround(double(most) * s / steps));
        std::snprintf(line, sizeof line,
            "<rect x=\"%u\" y=\"%u\" width=\"24\" height=\"12\" fill=\"%s\"/>"
            "<text x=\"%u\" y=\"%u\" font-size=\"9\">%u</text>\n",
            kMargin + 90 + s * 30, scale_y, fill("data", erases, most).c_str(),
            kMargin + 90 + s * 30, scale_y + 22, erases);
        svg += line;
    }
    svg += "</g>\n</svg>\n";
    return svg;
}

} // namespace cxboard
