// The torture child and its pipes (boot_child.h). Messages are fixed-size records written whole;
// a short read means the other side is gone.
#include "torture/boot_child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "board.h"
#include "board_image.h"
#include "cxnand_report_keys.h"
#include "nand_faults.h"

namespace cxboard::torture {

namespace {

// Crosses the pipe as raw bytes, which works because both ends are the same program after a fork.
// The pads spell out the alignment gaps, putting op at offset 16. For writes op is the operation
// number stamped into the sectors; for arm_cut it is the position handed to power_loss_at.
struct Command {
    CommandKind kind;
    uint8_t pad[3];
    uint32_t lba;
    uint32_t count;
    uint32_t pad2;
    uint64_t op;
};

// Sent once per child, before any Answer. Like Answer it is copied bytewise between processes, so
// its fields must stay plain data: a pointer or a std::string would mean nothing on the other
// side.
struct Ready {
    int32_t rc;
    int32_t problems;
    uint32_t capacity, sectors_per_page, sectors_per_block, system_area;
    PoolState pool;
    uint32_t write_errors;
    char check[320];
    char error[480];
};

struct Answer {
    int32_t rc;
    uint32_t count;        // SectorId records that follow
    PoolState pool;        // after the command
    uint32_t write_errors; // the module's failed write-backs so far, after the command
    int32_t problems;      // the FTL self-check after the command (-1: not run)
    char check[320];       // its first problems
};

// Runs the FTL self-check into a fixed-size record field.
int self_check(const Board& board, char* text, size_t size)
{
    std::string first;
    const int n = board.ftl_self_check(first);
    // A longer text is cut to fit and stays terminated; the returned count of problems is
    // unaffected.
    std::snprintf(text, size, "%s", first.c_str());
    return n;
}

// Loops because a pipe may accept only part of the buffer. With SIGPIPE ignored by spawn(), a
// reader that is gone shows up here as an error and gives false.
bool write_all(int fd, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool read_all(int fd, void* data, size_t n)
{
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means end of file, when no process holds the write end open any more. A record cut
        // off in the middle therefore fails as a whole.
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

uint32_t report_number(const std::string& report, const char* key, uint32_t fallback)
{
    long long value = cxnand_report_number(report.c_str(), key, 10);
    return value < 0 ? fallback : uint32_t(value);
}

// The module's count of queued writes that failed in the write-back thread, read from the buffer
// report the way the base driver's sync reads it.
uint32_t write_errors(Board& board)
{
    long long value
        = cxnand_report_number(board.buffer_report().c_str(), CXNAND_KEY_WRITE_ERRORS, 16);
    return value < 0 ? 0 : uint32_t(value);
}

// Program and erase failures at the run's rate, and correctable bit flips on a share of the
// pages (two flipped bits in one sector's bytes: every BCH level the board uses corrects them).
void set_up_faults(Board& board, const ChildSettings& s)
{
    cx::hw::NandSystem& nand = board.nand();
    std::lock_guard guard(nand.lock());
    cx::hw::NandFaults& faults = nand.faults();
    faults.set_pairing_damage(s.pairing_damage);
    // Pairing damage is set above even at rate 0, because it also applies to power cuts; only the
    // random failures and bit flips depend on the rate.
    if (s.fault_rate <= 0)
        return;
    faults.set_failure_rates(s.fault_rate, s.fault_rate);
    const cx::hw::ChipProfile& p = nand.profile();
    // The same seed and boot pick the same places again. Multiplying the seed first keeps pairs
    // apart that a plain sum would merge, such as seed 1 with boot 5 and seed 2 with boot 4.
    std::mt19937_64 rng(s.seed * 0x9E3779B97F4A7C15ull + s.boot);
    uint64_t pages = uint64_t(p.total_pages()) * nand.chip_selects();
    // Between 1 and 256 flips: 65536 pages at a rate of 0.001 give 65 + 1 = 66.
    uint64_t flipped = std::min<uint64_t>(256, uint64_t(double(pages) * s.fault_rate) + 1);
    for (uint64_t i = 0; i < flipped; ++i) {
        cx::hw::BitFlipFault f;
        f.chip_select = unsigned(rng() % nand.chip_selects());
        f.block = uint32_t(rng() % p.blocks);
        f.page = uint32_t(rng() % p.pages_per_block);
        // Rounded to a sector start, so that both flips fall within one sector.
        f.first_byte = uint32_t(rng() % (p.page_size / kSectorBytes)) * kSectorBytes;
        f.byte_count = kSectorBytes;
        f.flips = 2;
        faults.add_bit_flips(f);
    }
}

// Leaves only through _exit, which skips destructors and the stdio buffers inherited from the
// parent. The code is 0 after a commanded shutdown, 2 when a pipe fails or closes, and 3 when the
// board does not start.
[[noreturn]] void child_main(const ChildSettings& s, int in, int out)
{
    if (!s.log.empty()) {
        // Appending lets several boots share one log. If the open fails, stderr stays the one
        // inherited from the parent.
        int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
    }
    BoardOptions options;
    options.time_scale = s.time_scale;
    if (s.unbuffered)
        options.pool_bytes = 0;
    auto started = Board::start(s.image, options);
    Ready ready{};
    if (!started) {
        ready.rc = -1;
        std::snprintf(ready.error, sizeof ready.error, "%s", started.error.c_str());
        write_all(out, &ready, sizeof ready);
        ::_exit(3);
    }
    Board& board = *started.board;
    // Comes after Board::start, so the start-up itself does not meet the faults set here.
    set_up_faults(board, s);
    std::string ftl = board.ftl_report();
    ready.capacity = board.capacity();
    ready.sectors_per_page = report_number(ftl, CXNAND_KEY_SEC_PER_PAGE, 1);
    ready.sectors_per_block = report_number(ftl, CXNAND_KEY_SEC_PER_BLK, 1);
    ready.system_area = board.system_area();
    ready.pool = board.pool_state();
    ready.write_errors = write_errors(board);
    ready.problems = self_check(board, ready.check, sizeof ready.check);
    if (!write_all(out, &ready, sizeof ready))
        ::_exit(2);

    std::vector<uint8_t> data;
    std::vector<SectorId> ids;
    Command c;
    while (read_all(in, &c, sizeof c)) {
        Answer a{};
        a.problems = -1;
        data.resize(size_t(c.count) * kSectorBytes);
        switch (c.kind) {
        case CommandKind::read:
            a.rc = board.read(c.lba, c.count, data.data());
            ids.resize(c.count);
            for (uint32_t i = 0; i < c.count; ++i) {
                std::span<uint8_t> one
                    = std::span<uint8_t>(data).subspan(size_t(i) * kSectorBytes, kSectorBytes);
                // A failed read is taken apart: each sector is read on its own, so that the
                // run learns which sectors the board cannot read.
                if (a.rc != 0 && board.read(c.lba + i, 1, one.data()) != 0)
                    ids[i] = unreadable_sector();
                else
                    ids[i] = identify(s.seed, c.lba + i, one);
            }
            // Set even when the read failed, so a record for each sector follows. rc keeps the
            // result of the whole read, even if every sector then reads singly.
            a.count = c.count;
            break;
        case CommandKind::write:
        case CommandKind::write_image:
            // All sectors of one write share op and differ in their sector number: lba 100 with
            // count 3 stamps 100, 101 and 102.
            for (uint32_t i = 0; i < c.count; ++i)
                make_stamp(s.seed, c.op, c.lba + i,
                    std::span<uint8_t>(data).subspan(size_t(i) * kSectorBytes, kSectorBytes));
            a.rc = c.kind == CommandKind::write ? board.write(c.lba, c.count, data.data())
                                                : board.write_image(c.lba, c.count, data.data());
            break;
        case CommandKind::sync:
            a.rc = board.sync();
            break;
        case CommandKind::arm_cut: {
            // Released at the end of this case, before the pool state and write errors are
            // gathered for the answer.
            std::lock_guard guard(board.nand().lock());
            a.rc = board.nand()
                       .faults()
                       .power_loss_at(cx::hw::PowerLossOn::program_or_erase, c.op)
                       .empty()
                ? 0
                : -1;
            break;
        }
        case CommandKind::shutdown:
            // The self-check has to run while the board is still up; the pool state is read after
            // the shutdown.
            if (s.unbuffered)
                a.problems = self_check(board, a.check, sizeof a.check);
            board.shutdown();
            a.pool = board.pool_state();
            write_all(out, &a, sizeof a);
            ::_exit(0);
        }
        a.pool = board.pool_state();
        a.write_errors = write_errors(board);
        // The sector records go straight after their Answer, the order in which
        // BootChild::answer() reads them.
        if (!write_all(out, &a, sizeof a)
            || (a.count > 0 && !write_all(out, ids.data(), sizeof(SectorId) * a.count)))
            ::_exit(2);
    }
    ::_exit(2); // the run is gone: the board's power goes with it
}

std::string status_text(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace

BootChild BootChild::spawn(const ChildSettings& settings, BootInfo& info, std::string& error)
{
    std::signal(SIGPIPE, SIG_IGN); // a child that died is seen as a failed write, not a signal
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return {};
    }
    // fork copies unwritten stdio buffers; emptying them first keeps the child from printing the
    // parent's pending text again.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return {};
    }
    // Each side closes the two ends it does not use. If the child kept down[1], it would never see
    // end of file after the parent's death; if the parent kept up[1], its reads would block for
    // ever once the child died.
    if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        child_main(settings, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    // From here the object owns the process and both descriptors, so the early returns below clean
    // up through its destructor.
    BootChild child;
    child.pid_ = pid;
    child.to_child_ = down[1];
    child.from_child_ = up[0];
    Ready ready{};
    if (!read_all(child.from_child_, &ready, sizeof ready)) {
        error = "the board died while booting (" + child.reap() + ")";
        return {};
    }
    // The child exits by itself after reporting a failed start, so reaping is enough and no kill
    // is needed.
    if (ready.rc != 0) {
        error = ready.error;
        child.reap();
        return {};
    }
    info.capacity = ready.capacity;
    info.sectors_per_page = ready.sectors_per_page;
    info.sectors_per_block = ready.sectors_per_block;
    info.system_area = ready.system_area;
    info.pool = ready.pool;
    info.problems = ready.problems;
    info.check = ready.check;
    child.pool_ = info.pool;
    child.write_errors_ = ready.write_errors;
    return child;
}

// The default member values apply first, so the swap leaves the source with pid and descriptors of
// -1 and nothing to clean up.
BootChild::BootChild(BootChild&& o) noexcept { *this = std::move(o); }

// Swapping hands the target's old child to `o`, whose destructor kills it. Assigning the result of
// spawn() over a live child thus ends the old one only after the new one has booted.
BootChild& BootChild::operator=(BootChild&& o) noexcept
{
    std::swap(pid_, o.pid_);
    std::swap(to_child_, o.to_child_);
    std::swap(from_child_, o.from_child_);
    last_count_ = o.last_count_;
    last_kind_ = o.last_kind_;
    pool_ = o.pool_;
    write_errors_ = o.write_errors_;
    problems_ = o.problems_;
    check_ = o.check_;
    return *this;
}

// Destroying an object whose child has not been reaped acts as a power cut, not a clean shutdown.
BootChild::~BootChild()
{
    if (pid_ > 0)
        kill();
    if (to_child_ >= 0)
        ::close(to_child_);
    if (from_child_ >= 0)
        ::close(from_child_);
}

bool BootChild::send(CommandKind kind, uint64_t op, uint32_t lba, uint32_t count)
{
    Command c{};
    c.kind = kind;
    c.op = op;
    c.lba = lba;
    c.count = count;
    last_kind_ = kind;
    last_count_ = count;
    // True means the command is in the pipe, not that the child has read or run it.
    return pid_ > 0 && write_all(to_child_, &c, sizeof c);
}

bool BootChild::answer(int& rc, std::vector<SectorId>* sectors)
{
    Answer a{};
    // On false the child is not reaped yet: alive() stays true until reap() or kill() is called.
    if (pid_ <= 0 || !read_all(from_child_, &a, sizeof a))
        return false;
    rc = a.rc;
    pool_ = a.pool;
    write_errors_ = a.write_errors;
    problems_ = a.problems;
    check_ = a.check;
    // The records are read even when the caller passes no vector; left in the pipe, they would be
    // taken for the start of the next Answer.
    if (a.count > 0) {
        std::vector<SectorId> ids(a.count);
        if (!read_all(from_child_, ids.data(), sizeof(SectorId) * a.count))
            return false;
        if (sectors != nullptr)
            *sectors = std::move(ids);
    }
    return true;
}

void BootChild::kill()
{
    // The guard matters: kill() with a pid of -1 would signal every process the caller may signal.
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
    reap();
}

// Blocks until the child ends, so call it after a shutdown command, a failed answer() or a kill. A
// child still waiting for commands would hold it for ever, since to_child_ stays open here.
std::string BootChild::reap()
{
    if (pid_ <= 0)
        return "gone";
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
    // Once reaped, the pid may be given to another process; clearing it keeps a later kill() from
    // hitting that one.
    pid_ = -1;
    return status_text(status);
}

} // namespace cxboard::torture
