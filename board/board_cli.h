// The pieces every cx41board subcommand shares: how it is registered, how it reports a failure,
// and the board's defaults.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace cxboard {

inline constexpr const char* kDefaultImage = "board-images/default.nand";
inline constexpr const char* kDefaultChip = "samsung-k9f2g08-da";

// Prints "cx41board: MESSAGE" on stderr and returns the exit code of a failed command (1).
int fail(const std::string& message);

// Each adds its subcommand(s) to `app`; the callback stores the command's exit code in `status`.
void add_image_commands(CLI::App& app, int& status);    // profiles, make
void add_boot_commands(CLI::App& app, int& status);     // boot, info
void add_serve_command(CLI::App& app, int& status);     // serve
void add_transfer_commands(CLI::App& app, int& status); // write, read
void add_torture_command(CLI::App& app, int& status);   // torture

} // namespace cxboard
