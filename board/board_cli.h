// The pieces every cx41board subcommand shares: how it is registered, how it reports a failure,
// and the board's defaults.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "strict_number.h"

namespace cxboard {

inline constexpr const char* kDefaultImage = "board-images/default.nand";
inline constexpr const char* kDefaultChip = "samsung-k9f2g08-da";

// Prints "cx41board: MESSAGE" on stderr and returns the exit code of a failed command (1).
int fail(const std::string& message);

// Prints "cx41board: MESSAGE" on stderr and returns the exit code of a usage error (2).
int usage_error(const std::string& message);

// A numeric option read strictly (strict_number.h): anything but a plain number in [min, max]
// is refused by the parser with the option's name and its range in words.
template <typename T>
CLI::Option* add_whole_option(CLI::App* cmd, const std::string& name, T& target, uint64_t min,
    uint64_t max, const std::string& description)
{
    return cmd->add_option(name, description)
        ->check(
            CLI::Validator([min, max](std::string& text) { return check_whole(text, min, max); },
                whole_range_words(min, max)))
        ->each([&target](const std::string& text) { target = T(*parse_whole(text)); });
}

// Likewise for a real number in [min, max], or (min, max] without min_inclusive.
CLI::Option* add_real_option(CLI::App* cmd, const std::string& name, double& target, double min,
    double max, bool min_inclusive, const std::string& description);

// Each adds its subcommand(s) to `app`; the callback stores the command's exit code in `status`.
void add_image_commands(CLI::App& app, int& status);    // profiles, make
void add_boot_commands(CLI::App& app, int& status);     // boot, info
void add_serve_command(CLI::App& app, int& status);     // serve
void add_transfer_commands(CLI::App& app, int& status); // write, read
void add_torture_command(CLI::App& app, int& status);   // torture
void add_check_command(CLI::App& app, int& status);     // check
void add_map_command(CLI::App& app, int& status);       // map

} // namespace cxboard
