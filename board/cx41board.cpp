// cx41board: the simulated CX41xx board that users run.
//
//   cx41board profiles                      list the NAND chips a board can be fitted with
//   cx41board make IMAGE [--chip NAME] [--generation N] [--format KIND]
//                                           make a fresh flash image formatted by the boot loader
//   cx41board boot IMAGE [--log]            boot the board on IMAGE and report what it found
//   cx41board demo [--image IMAGE]          boot on the default image, made on first use
//
// Each boot is this process: the flash file persists between runs, the module starts with
// zeroed statics, and the process ending is the board's power going off.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board_image.h"
#include "chip_profile.h"
#include "kernel_control.h"
#include "nand_boot.h"

namespace {

constexpr const char* kDefaultImage = "board-images/default.nand";
constexpr const char* kDefaultChip = "samsung-k9f2g08-da";

void usage(FILE* out)
{
    std::fputs("usage: cx41board profiles\n"
               "       cx41board make IMAGE [--chip NAME] [--generation 2|3|4] [--format "
               "formatted|id-only|blank|no-flash-info]\n"
               "       cx41board boot IMAGE [--log]\n"
               "       cx41board demo [--image IMAGE] [--log]\n",
        out);
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "cx41board: %s\n", message.c_str());
    return 1;
}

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

bool parse_generation(const std::string& text, unsigned* out)
{
    if (text == "2" || text == "3" || text == "4") {
        *out = static_cast<unsigned>(text[0] - '0');
        return true;
    }
    return false;
}

int make(const std::vector<std::string>& args)
{
    if (args.empty())
        return usage(stderr), 2;
    cxboard::ImageSettings s;
    s.chip = kDefaultChip;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size())
            return fail("option " + a + " needs a value");
        const std::string& v = args[++i];
        if (a == "--chip") {
            if (cx::hw::find_chip_profile(v) == nullptr)
                return fail("unknown chip '" + v + "' (see: cx41board profiles)");
            s.chip = v;
        } else if (a == "--generation") {
            if (!parse_generation(v, &s.generation))
                return fail("generation must be 2, 3 or 4");
        } else if (a == "--format") {
            s.format = v;
        } else {
            return fail("unknown option " + a);
        }
    }
    std::string error = cxboard::make_image(args[0], s);
    if (!error.empty())
        return fail(args[0] + ": " + error);
    std::printf("made %s: chip %s, controller generation %u, %s\n", args[0].c_str(), s.chip.c_str(),
        s.generation, s.format.c_str());
    return 0;
}

int boot(const std::string& image, bool show_log)
{
    auto opened = cxboard::open_image(image);
    if (!opened)
        return fail(image + ": " + opened.error);
    std::printf("booting %s (chip %s)\n", image.c_str(),
        std::string(opened.system->profile().name).c_str());
    cxboard::NandBootReport report = cxboard::boot_nand_layer(*opened.system);
    if (show_log)
        for (const std::string& line : cx::kernel::log_lines())
            std::printf("[kernel] %s\n", line.c_str());
    if (report.flash_init != 0) {
        std::printf(
            "NAND layer: no usable flash or no ID block (FlashInit %d)\n", report.flash_init);
        return 1;
    }
    std::printf("NAND layer up:\n%s", report.summary.c_str());
    return 0;
}

int demo(const std::vector<std::string>& args)
{
    std::string image = kDefaultImage;
    bool show_log = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--image" && i + 1 < args.size())
            image = args[++i];
        else if (args[i] == "--log")
            show_log = true;
        else
            return fail("unknown option " + args[i]);
    }
    if (!std::filesystem::exists(image)) {
        std::filesystem::path dir = std::filesystem::path(image).parent_path();
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::create_directories(dir, ec);
        if (int rc = make({image, "--chip", kDefaultChip}); rc != 0)
            return rc;
    }
    return boot(image, show_log);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        usage(args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "profiles")
        return list_profiles();
    if (command == "make")
        return make(args);
    if (command == "boot") {
        if (args.empty())
            return usage(stderr), 2;
        bool log = args.size() > 1 && args[1] == "--log";
        return boot(args[0], log);
    }
    if (command == "demo")
        return demo(args);
    usage(stderr);
    return fail("unknown command '" + command + "'");
}
