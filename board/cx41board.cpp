// cx41board: the simulated CX41xx board that users run. `cx41board --help` lists the commands
// and `cx41board COMMAND --help` explains each.
//
// Each boot is this process: the flash file persists between runs, the module starts with
// zeroed statics, and the process ending is the board's power going off.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_cli.h"
#include "kernel_control.h"

namespace cxboard {

int fail(const std::string& message)
{
    std::fprintf(stderr, "cx41board: %s\n", message.c_str());
    return 1;
}

int usage_error(const std::string& message)
{
    fail(message);
    return 2;
}

CLI::Option* add_real_option(CLI::App* cmd, const std::string& name, double& target, double min,
    double max, bool min_inclusive, const std::string& description)
{
    return cmd->add_option(name, description)
        ->check(CLI::Validator(
            [=](std::string& text) { return check_real(text, min, max, min_inclusive); },
            real_range_words(min, max, min_inclusive)))
        ->each([&target](const std::string& text) { target = *parse_real(text); });
}

} // namespace cxboard

int main(int argc, char** argv)
{
    if (const char* echo = std::getenv("CX_KLOG"); echo != nullptr && std::string(echo) == "1")
        cx::kernel::set_log_echo(true);

    CLI::App app{"The simulated CX41xx board: make, boot, read and write, torture and serve its "
                 "storage.",
        "cx41board"};
    app.require_subcommand(1);
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "cx41board: " + std::string(e.what()) + "\nRun with --help for more information.\n";
    });
    int status = 0;
    cxboard::add_image_commands(app, status);
    cxboard::add_boot_commands(app, status);
    cxboard::add_transfer_commands(app, status);
    cxboard::add_serve_command(app, status);
    cxboard::add_torture_command(app, status);
    cxboard::add_check_command(app, status);
    cxboard::add_map_command(app, status);

    // A first word that names no command gets its own message rather than the parser's.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string word = argv[1];
        const auto commands = app.get_subcommands([&](CLI::App* c) { return c->check_name(word); });
        if (commands.empty())
            return cxboard::fail("unknown command '" + word + "' (see cx41board --help)");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    return status;
}
