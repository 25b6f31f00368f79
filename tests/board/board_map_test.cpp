// `cx41board map` as a user runs it: on a board with data written, the SVG has one cell per
// physical block of every chip select, the FTL blocks' roles as `check` counts them, a legend and
// a title naming the chip, the device time and the write amplification; an SVG renderer draws
// it; and drawing it leaves the image as it was.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "board_run.h"

namespace {

using boardtest::CommandResult;
using boardtest::file_bytes;

CommandResult board(const std::string& args) { return boardtest::run(args); }

CommandResult shell(const std::string& command) { return boardtest::run_command(command); }

class WearMap : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path()
            / ("cx41board-map-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
    static inline int counter_ = 0;
};

TEST_P(WearMap, OneCellPerPhysicalBlockWithTheRolesOfTheCheck)
{
    const std::string image = path("map.nand"), svg = path("map.svg"), data = path("data");
    ASSERT_EQ(board("make " + image + " --chip " + GetParam()).status, 0);
    std::ofstream(data, std::ios::binary) << std::string(3 << 20, 'x');
    for (const char* sector : {"8192", "9216"})
        ASSERT_EQ(board("write " + image + " --sector " + sector + " " + data).status, 0);
    // The device time since made (info's own boot included) is what the map's title names.
    const CommandResult info = board("info " + image + " --json");
    ASSERT_EQ(info.status, 0) << info.output;
    const double device_ms = nlohmann::json::parse(info.out)["since_made"]["device_time_ms"];
    const std::string before = file_bytes(image);

    const CommandResult drawn = board("map " + image + " --out " + svg);
    ASSERT_EQ(drawn.status, 0) << drawn.output;
    EXPECT_EQ(file_bytes(image), before) << "the map's boot changed the image";

    const CommandResult parsed = shell("python3 " + std::string(WEAR_MAP_CHECK) + " " + svg);
    ASSERT_EQ(parsed.status, 0) << parsed.output;
    const nlohmann::json map = nlohmann::json::parse(parsed.out);
    const CommandResult profiles = board("profiles");
    // "<name> ... <blocks> blocks x <n> chip select(s)"
    unsigned blocks = 0, chips = 0;
    std::istringstream lines(profiles.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(std::string(GetParam()) + " ", 0) == 0)
            std::sscanf(
                line.c_str() + line.find("pages/block,") + 12, "%u blocks x %u", &blocks, &chips);
    ASSERT_GT(blocks * chips, 0u) << profiles.output;
    EXPECT_EQ(map["cells"], blocks * chips);
    EXPECT_EQ(map["unique_places"], blocks * chips);
    EXPECT_EQ(map["roles"].count("none"), 0u) << "every physical block belongs to an FTL block";
    EXPECT_EQ(map["legend"].size(), 11u);
    EXPECT_GT(map["erases_max"].get<unsigned>(), 0u);
    const std::string title = map["title"];
    EXPECT_NE(title.find(GetParam()), std::string::npos) << title;
    // The board's device time, without the map's own look at every page.
    char expected[64];
    std::snprintf(expected, sizeof expected, "device time %.1f ms", device_ms);
    EXPECT_NE(title.find(expected), std::string::npos) << title << " (expected " << expected << ")";
    EXPECT_NE(title.find("write amplification 1."), std::string::npos) << title;

    const CommandResult checked = board("check " + image + " --json");
    ASSERT_EQ(checked.status, 0) << checked.output;
    const nlohmann::json check = nlohmann::json::parse(checked.out);
    EXPECT_EQ(map["roles"], check["roles"]) << checked.output;

    const CommandResult rendered = shell("rsvg-convert -o " + path("map.png") + " " + svg);
    ASSERT_EQ(rendered.status, 0) << rendered.output;
    EXPECT_GT(std::filesystem::file_size(path("map.png")), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Chips, WearMap,
    ::testing::Values("samsung-k9f2g08-da-small", "micron-mt29f4g08-dc-small"),
    [](const auto& info) {
        std::string name = info.param;
        for (char& c : name)
            if (c == '-')
                c = '_';
        return name;
    });

} // namespace
