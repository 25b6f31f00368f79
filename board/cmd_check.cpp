// `check`: a consistency check of a NAND board's storage that leaves the image as it was.
//
// The board boots read-only (board.h): the image and its card are mapped privately, so the
// module starts exactly as it would (a clean start-up, or the full scan and repairs after a power
// cut) while nothing it programs or erases, nor the hardware's own bookkeeping, reaches the
// files. On that boot the check runs the FTL's self-check (every block with exactly one owner,
// the free queue, the map entries), the per-block view (block_view.h) with a read of every page,
// and a read of every logical sector through the module. Each problem is one line; a summary
// ends the report. Exit 0 when clean, 1 when problems were found (a board that does not boot is
// one), 2 when the check could not run (usage, an image another process holds, an eMMC board).
//
// The board is never shut down: a shutdown would only save tables into the private copy, and an
// FTL in a damaged state is better left alone. The process ends where the check ends.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "block_view.h"
#include "board.h"
#include "board_cli.h"
#include "board_image.h"
#include "device_clock.h"
#include "ftl/ftl_self_check.h"

namespace cxboard {

namespace {

constexpr int kMaxFtlProblems = 256;
constexpr uint32_t kReadChunk = 256; // sectors per logical read

struct CheckArgs {
    std::string image;
    bool json = false;
};

struct Problem {
    uint32_t block; // 0 when the problem names no block
    std::string what;
};

// A block holding pages no read could correct, where that is no problem (an old or cut page the
// FTL has left behind): told in the JSON report only.
struct UnreadableNote {
    uint32_t block, pages;
    std::string role;
};

struct CheckReport {
    std::vector<Problem> problems;
    std::vector<UnreadableNote> unreadable;
    std::map<std::string, uint32_t> roles; // blocks per role
    uint64_t startup_programs = 0, startup_erases = 0;
    uint32_t blocks = 0;
};

void check_ftl(CheckReport& r)
{
    std::vector<FtlCheckProblem> found(kMaxFtlProblems);
    int n = FtlSelfCheck(found.data(), kMaxFtlProblems);
    for (int i = 0; i < n && i < kMaxFtlProblems; ++i)
        r.problems.push_back({found[size_t(i)].blk, found[size_t(i)].what});
    if (n > kMaxFtlProblems)
        r.problems.push_back(
            {0, "and " + std::to_string(n - kMaxFtlProblems) + " more problems of the FTL"});
}

void check_blocks(CheckReport& r)
{
    BlockView view = read_block_view(true);
    r.blocks = uint32_t(view.blocks.size());
    for (const BlockInfo& b : view.blocks) {
        ++r.roles[block_role_name(b.role)];
        if (b.unreadable_pages > 0 && role_holds_live_pages(b.role))
            r.problems.push_back({b.block,
                std::to_string(b.unreadable_pages) + " of its "
                    + std::to_string(view.pages_per_block) + " pages cannot be read (a "
                    + block_role_name(b.role) + " block)"});
        else if (b.unreadable_pages > 0)
            r.unreadable.push_back({b.block, b.unreadable_pages, block_role_name(b.role)});
    }
}

// Every logical sector read through the module; a failing piece is narrowed to its sectors.
void check_sectors(Board& board, CheckReport& r)
{
    std::vector<uint8_t> buf(size_t(kReadChunk) * 512);
    const uint32_t capacity = board.capacity();
    uint32_t bad_first = 0, bad_count = 0;
    auto flush_bad = [&] {
        if (bad_count > 0)
            r.problems.push_back({0,
                "sectors " + std::to_string(bad_first) + ".."
                    + std::to_string(bad_first + bad_count - 1) + " cannot be read"});
        bad_count = 0;
    };
    for (uint32_t lba = 0; lba < capacity; lba += kReadChunk) {
        const uint32_t n = std::min(kReadChunk, capacity - lba);
        if (board.read(lba, n, buf.data()) == 0) {
            flush_bad();
            continue;
        }
        for (uint32_t s = lba; s < lba + n; ++s) {
            if (board.read(s, 1, buf.data()) == 0) {
                flush_bad();
            } else if (bad_count++ == 0) {
                bad_first = s;
            }
        }
    }
    flush_bad();
}

void print_text(const std::string& image, const CheckReport& r)
{
    for (const Problem& p : r.problems) {
        if (p.block != 0)
            std::printf("block %u: %s\n", p.block, p.what.c_str());
        else
            std::printf("%s\n", p.what.c_str());
    }
    if (r.startup_programs + r.startup_erases > 0)
        std::printf("start-up repairs: %llu pages programmed, %llu blocks erased (in memory only;"
                    " the next boot does them on the flash)\n",
            (unsigned long long)r.startup_programs, (unsigned long long)r.startup_erases);
    std::string roles;
    for (const auto& [name, count] : r.roles)
        roles += (roles.empty() ? "" : ", ") + std::to_string(count) + " " + name;
    if (r.problems.empty())
        std::printf("check %s: clean (%u blocks: %s)\n", image.c_str(), r.blocks, roles.c_str());
    else
        std::printf("check %s: %zu problem%s\n", image.c_str(), r.problems.size(),
            r.problems.size() == 1 ? "" : "s");
}

void print_json(const std::string& image, const CheckReport& r)
{
    nlohmann::json problems = nlohmann::json::array();
    for (const Problem& p : r.problems)
        problems.push_back({{"block", p.block}, {"what", p.what}});
    nlohmann::json unreadable = nlohmann::json::array();
    for (const UnreadableNote& n : r.unreadable)
        unreadable.push_back({{"block", n.block}, {"role", n.role}, {"pages", n.pages}});
    nlohmann::json out = {{"image", image}, {"clean", r.problems.empty()}, {"problems", problems},
        {"blocks", r.blocks}, {"roles", r.roles}, {"unreadable_pages_left_behind", unreadable},
        {"startup_repairs",
            {{"pages_programmed", r.startup_programs}, {"blocks_erased", r.startup_erases}}}};
    std::printf("%s\n", out.dump(2).c_str());
}

int check(const CheckArgs& a)
{
    std::string refused;
    auto started
        = start_look(a.image, "an eMMC board; check looks at a NAND board's flash", refused);
    if (!refused.empty())
        return usage_error(refused);
    CheckReport report;
    if (!started) {
        report.problems.push_back({0, "the board does not boot: " + started.error});
    } else {
        Board& board = *started.board;
        {
            std::lock_guard guard(board.nand().lock());
            report.startup_programs = board.nand().counters().ops.programs;
            report.startup_erases = board.nand().counters().ops.erases;
        }
        check_ftl(report);
        check_blocks(report);
        check_sectors(board, report);
    }
    if (a.json)
        print_json(a.image, report);
    else
        print_text(a.image, report);
    end_look(report.problems.empty() ? 0 : 1);
}

} // namespace

void add_check_command(CLI::App& app, int& status)
{
    auto a = std::make_shared<CheckArgs>();
    CLI::App* cmd = app.add_subcommand("check",
        "Check the storage's consistency on a read-only boot (the image is left as it was); exit "
        "0 clean, 1 problems found, 2 usage");
    cmd->add_option("IMAGE", a->image, "Flash image file")->required();
    cmd->add_flag("--json", a->json, "One JSON object on standard output");
    cmd->callback([&status, a] { status = check(*a); });
}

} // namespace cxboard
