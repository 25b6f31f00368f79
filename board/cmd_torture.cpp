// `torture`: power-cut torture of the board's storage with verification.
//
// IMAGE itself is never changed: each seed runs on its own copy (IMAGE.torture-SEED, with the
// board settings beside it), so that a run can be repeated from the same start with the same
// seed. With --jobs J, seeds S .. S+J-1 run at once in J processes; their lines carry their seed
// and the final line adds them up. A copy is removed after a clean run and kept, with its log,
// after a violation.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board_cli.h"
#include "board_image.h"
#include "image_lock.h"
#include "torture/torture_run.h"

namespace cxboard {

namespace {

// Bounds of the run's length: large enough for any run a machine finishes, small enough that
// no count wraps around.
constexpr uint64_t kMaxOps = 1'000'000'000'000ull;
// One year in seconds, 31,536,000.
constexpr double kMaxSeconds = 365.0 * 24 * 3600;

// Filled by the option parser and handed to torture_command. A zero in ops, seconds or span means
// that the option was not given, since none of the three accepts 0.
struct TortureArgs {
    std::string image;
    uint64_t seed = 1;
    uint64_t ops = 0;
    double seconds = 0;
    uint64_t cut_every = 200;
    uint32_t span = 0;
    double fault_rate = 0;
    bool pairing_damage = false;
    unsigned jobs = 1;
    double time_scale = 0.01;
    bool trace = false;
    bool replayable = false;
};

// Copies a flash file, leaving holes where the source has runs of zeros (an erased flash).
std::string sparse_copy(const std::string& from, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return from + ": " + std::strerror(errno);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return to + ": " + std::strerror(errno);
    }
    // Read in pieces of 64 KiB; a piece becomes a hole only when every byte of it is zero,
    // otherwise it is written in full.
    std::vector<char> buf(1 << 16);
    std::string error;
    off_t size = 0;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            error = from + ": " + std::strerror(errno);
            break;
        }
        if (n == 0)
            break;
        bool zero = std::all_of(buf.begin(), buf.begin() + n, [](char c) { return c == 0; });
        // Seeking past the piece is enough for zeros: the target was truncated on opening, so a
        // skipped range reads back as zeros. A short write counts as a failure.
        if (zero ? ::lseek(out, n, SEEK_CUR) < 0 : ::write(out, buf.data(), size_t(n)) != n) {
            error = to + ": " + std::strerror(errno);
            break;
        }
        size += n;
    }
    // Seeking alone does not lengthen a file. If a 128 KiB source has a zero second half, the copy
    // is only 64 KiB long until this sets its full length.
    if (error.empty() && ::ftruncate(out, size) != 0)
        error = to + ": " + std::strerror(errno);
    ::close(in);
    ::close(out);
    return error;
}

// Returns empty on success, otherwise the reason. The path is stored in work before anything is
// copied.
std::string work_copy(const std::string& image, uint64_t seed, std::string& work)
{
    work = image + ".torture-" + std::to_string(seed);
    if (std::string why = sparse_copy(image, work); !why.empty())
        return why;
    std::error_code ec;
    if (std::filesystem::exists(blank_nand_path(image), ec))
        if (std::string why = sparse_copy(blank_nand_path(image), blank_nand_path(work));
            !why.empty())
            return why;
    // Files with these names may remain from an earlier run of the same seed that ended in a
    // violation, hence the overwriting here and the removal of the old log below.
    std::filesystem::copy_file(settings_path(image), settings_path(work),
        std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::remove(work + ".log", ec);
    return {};
}

void remove_work_copy(const std::string& work)
{
    std::error_code ec;
    // The empty suffix is the flash copy itself. Files that do not exist are passed over, as the
    // error code overload does not throw.
    for (const char* suffix : {"", ".board", ".stats", ".log", ".nand"})
        std::filesystem::remove(work + suffix, ec);
}

// Runs one seed from copy to cleanup, either in the command's own process or in a forked job. Only
// jobs are labelled, because their output lines mix.
torture::RunTotals run_seed(const TortureArgs& a, uint64_t seed, bool labelled)
{
    torture::RunTotals totals;
    std::string work;
    if (std::string why = work_copy(a.image, seed, work); !why.empty()) {
        // Not a finding of the run: said on stderr, and no violation is reported.
        fail("seed " + std::to_string(seed) + ": cannot copy the image: " + why);
        // With first_violation left empty, torture_command prints no violation or replay line but
        // still exits with 1.
        totals.failed = true;
        return totals;
    }
    torture::RunSettings s;
    s.image = work;
    s.seed = seed;
    s.ops = a.ops;
    s.seconds = a.seconds;
    s.cut_every = a.cut_every;
    s.span = a.span;
    s.fault_rate = a.fault_rate;
    s.pairing_damage = a.pairing_damage;
    s.time_scale = a.time_scale;
    s.trace = a.trace;
    s.replayable = a.replayable;
    if (labelled)
        s.label = "[seed " + std::to_string(seed) + "] ";
    totals = torture::run_torture(s);
    if (!totals.failed)
        remove_work_copy(work);
    return totals;
}

// Each job sends its totals back as text: six counts, a failure flag, then the first violation.
torture::RunTotals run_jobs(const TortureArgs& a)
{
    // The parent's hold on one child: the process to wait for and the read end of its pipe.
    struct Job {
        pid_t pid;
        int fd;
    };
    std::vector<Job> jobs;
    for (unsigned j = 0; j < a.jobs; ++j) {
        int fds[2];
        // Starting stops here, but the jobs already running are still collected below; the
        // shortfall is then noticed by comparing jobs.size() with a.jobs.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            break;
        // Text still buffered at the fork would be copied into the child and could be printed
        // twice.
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // Cannot wrap around, as torture_command has checked the last seed. With seed 5 and 3
            // jobs, the children run 5, 6 and 7.
            torture::RunTotals t = run_seed(a, a.seed + j, true);
            // The violation goes last because it may contain spaces; the parent takes everything
            // after the seventh number as its text.
            std::string text = std::to_string(t.boots) + " " + std::to_string(t.cuts) + " "
                + std::to_string(t.ops) + " " + std::to_string(t.lost) + " "
                + std::to_string(t.corrupt) + " " + std::to_string(t.read_only_boots) + " "
                + (t.failed ? "1" : "0") + " " + t.first_violation;
            // The result needs no handling in the child: if nothing arrives, the parent's parse
            // fails and the job counts as failed.
            ssize_t ignored = ::write(fds[1], text.data(), text.size());
            (void)ignored;
            ::_exit(0);
        }
        ::close(fds[1]);
        if (pid > 0)
            jobs.push_back({pid, fds[0]});
        else
            ::close(fds[0]);
    }
    torture::RunTotals sum;
    for (const Job& job : jobs) {
        std::string text;
        char buf[4096];
        ssize_t n;
        // Reads until the pipe's end. The parent closed its own write end before forking the next
        // job, so no later job can hold this pipe open.
        while ((n = ::read(job.fd, buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        ::close(job.fd);
        // Waited for only after the pipe is drained, since a child blocked on a full pipe would
        // never exit. The verdict comes from the text, not from the exit status.
        int status = 0;
        ::waitpid(job.pid, &status, 0);
        torture::RunTotals t;
        unsigned long long v[7] = {};
        int used = 0;
        // %n is not counted in the result, so a full parse gives 7. For "1 0 50 0 0 0 1 sector 9",
        // used becomes 15, the offset of "sector 9".
        if (std::sscanf(text.c_str(), "%llu %llu %llu %llu %llu %llu %llu %n", &v[0], &v[1], &v[2],
                &v[3], &v[4], &v[5], &v[6], &used)
            == 7) {
            t.boots = v[0], t.cuts = v[1], t.ops = v[2], t.lost = v[3], t.corrupt = v[4];
            t.read_only_boots = v[5];
            t.failed = v[6] != 0;
            t.first_violation = text.substr(size_t(used));
        } else {
            // Reached when a child dies before writing, which leaves the text empty.
            t.failed = true;
            t.first_violation = "a torture job ended without its totals";
        }
        sum += t;
    }
    if (jobs.size() < a.jobs) {
        sum.failed = true;
        sum.first_violation = "could not start " + std::to_string(a.jobs) + " jobs";
    }
    return sum;
}

// Takes its arguments by value because it fills in the default length itself. Returns the exit
// status: 0 for a clean run, 1 for a failure, 2 for a seed range that is refused.
int torture_command(TortureArgs a)
{
    // Unsigned wraparound shows as a smaller sum: the largest seed with 2 jobs gives 0. The
    // option's minimum of 1 keeps jobs - 1 from wrapping.
    if (a.seed + (a.jobs - 1) < a.seed)
        return usage_error("--seed " + std::to_string(a.seed) + " with --jobs "
            + std::to_string(a.jobs) + " runs past the largest seed, "
            + std::to_string(UINT64_MAX));
    // Held for the whole run: the copies are taken from an image nobody else changes meanwhile.
    if (std::string why = lock_board(a.image); !why.empty())
        return fail(why);
    if (std::string why = check_image(a.image); !why.empty())
        return fail(a.image + ": " + why);
    // With --seconds alone, ops stays 0 and the time sets the length.
    if (a.ops == 0 && a.seconds <= 0)
        a.ops = 2000;
    torture::RunTotals t = a.jobs > 1 ? run_jobs(a) : run_seed(a, a.seed, false);
    if (t.failed && !t.first_violation.empty()) {
        std::printf("first violation: %s\n", t.first_violation.c_str());
        // The temporary strings behind the c_str() calls live until printf returns, so the
        // pointers stay valid.
        std::printf("replay: cx41board torture %s --seed <seed above> --ops %llu --cut-every %llu"
                    "%s%s%s%s\n",
            a.image.c_str(), (unsigned long long)t.ops, (unsigned long long)a.cut_every,
            a.fault_rate > 0 ? (" --fault-rate " + std::to_string(a.fault_rate)).c_str() : "",
            a.span > 0 ? (" --span " + std::to_string(a.span)).c_str() : "",
            a.replayable ? " --replayable" : "", a.pairing_damage ? " --pairing-damage" : "");
    }
    std::printf(
        "torture: %llu boots, %llu cuts, %llu ops, %llu lost, %llu corrupt, %llu read-only boots\n",
        (unsigned long long)t.boots, (unsigned long long)t.cuts, (unsigned long long)t.ops,
        (unsigned long long)t.lost, (unsigned long long)t.corrupt,
        (unsigned long long)t.read_only_boots);
    return t.failed ? 1 : 0;
}

} // namespace

void add_torture_command(CLI::App& app, int& status)
{
    // Shared with the callback, which runs during parsing, after this function has returned; the
    // options also write into these fields then.
    auto a = std::make_shared<TortureArgs>();
    CLI::App* cmd = app.add_subcommand("torture",
        "Random reads, writes, syncs, image writes, power cuts and flash faults, every sector "
        "checked after every boot");
    cmd->add_option("IMAGE", a->image, "Flash image to start from (left unchanged)")->required();
    add_whole_option(
        cmd, "--seed", a->seed, 0, UINT64_MAX, "Seed of the run (with --jobs: the first seed)")
        ->required();
    // Kept in a variable so that --seconds can exclude it.
    auto* ops = add_whole_option(
        cmd, "--ops", a->ops, 1, kMaxOps, "Operations over all boots (default 2000)");
    // The false makes the lower bound exclusive, so 0 seconds is refused.
    add_real_option(
        cmd, "--seconds", a->seconds, 0, kMaxSeconds, false, "Stop after this long instead")
        ->excludes(ops);
    add_whole_option(cmd, "--cut-every", a->cut_every, 1, kMaxOps,
        "Operations per boot, on average (default 200)");
    add_whole_option(cmd, "--span", a->span, 1, UINT32_MAX,
        "Keep the run in the first SECTORS of the storage (default: all of it)");
    add_real_option(cmd, "--fault-rate", a->fault_rate, 0, 1, true,
        "Probability of a program or erase failure; bit flips on that share of pages");
    add_whole_option(cmd, "--jobs", a->jobs, 1, 256, "Independent seeds run at once (default 1)");
    add_real_option(cmd, "--time-scale", a->time_scale, 0.0001, 1, true,
        "Platform time per real time inside the board, the write-back thread's waits (default "
        "0.01)");
    cmd->add_flag("--pairing-damage", a->pairing_damage,
        "A cut or failed upper-page program of an MLC or TLC chip damages its lower page (the FTL "
        "does not guard paired pages: losses are expected)");
    cmd->add_flag("--trace", a->trace, "Print every operation");
    cmd->add_flag("--replayable", a->replayable,
        "No write pool and every cut at a program or erase, so that the seed repeats exactly");
    cmd->callback([&status, a] { status = torture_command(*a); });
}

} // namespace cxboard
