// `write` and `read`: one boot each that moves a file to or from the board's sectors through the
// module's operations record, then shuts the board down cleanly.
//
// Everything that can be refused is refused before the boot, so that a refused command leaves
// the image byte for byte as it was: the file (no directory, none of the board's own files), the
// settings, and the range, which a read-only probe boot (board_probe.h) checks against the
// storage. The file is then moved in pieces of 1 MiB, never read whole into memory: a regular
// file's length is checked first; a pipe or device is read up to the end of the storage and
// refused when it goes on beyond it.
//
// A file whose length is no whole number of sectors is written with the rest of its last sector
// kept as the storage held it (read, patched, written back), so that nothing beyond the file's
// bytes changes. Image writes (`--image`) are the boot loader's download: they go to the system
// area that the image was made with and start on an FTL page, as the module's image writer needs.
//
// A read that the storage cannot deliver (an uncorrectable page) fails the command: the sectors
// before the first one that cannot be read are written out, and the message names that sector.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "board_cli.h"
#include "board_files.h"
#include "board_image.h"
#include "board_probe.h"
#include "image_lock.h"

namespace cxboard {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kChunkSectors = 2048; // 1 MiB per step of a long transfer

// Filled by the command-line parser before a callback runs. `count` is used by read alone and
// `image_write` by write alone.
struct TransferArgs {
    std::string image;
    uint32_t sector = 0;
    uint32_t count = 0;
    std::string file;
    bool image_write = false;
};

// Progress on stderr, a line per tenth, for transfers of 8 MiB and more.
class Progress {
public:
    Progress(const char* verb, uint64_t total_sectors) : verb_(verb), total_(total_sectors) { }
    // `done` is the running total in sectors, not the size of the last step. With 20480 sectors
    // and steps of 2048, the first call gives tenth 1 and prints 1 of 10 MiB. A step that stays
    // within the same tenth prints nothing.
    void advance(uint64_t done)
    {
        if (total_ < 16384)
            return;
        unsigned tenth = unsigned(done * 10 / total_);
        if (tenth == shown_)
            return;
        shown_ = tenth;
        std::fprintf(stderr, "%s %llu of %llu MiB\n", verb_, (unsigned long long)(done / 2048),
            (unsigned long long)(total_ / 2048));
    }

private:
    const char* verb_;
    uint64_t total_;
    unsigned shown_ = 0;
};

// A descriptor closed on every way out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) { }
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string own_file_refusal(const std::string& image, const std::string& file, const char* role)
{
    std::string own = board_file_named_by(image, file);
    if (own.empty())
        return {};
    return file + ": is " + own + ", one of the board's own files; it cannot be the " + role;
}

// The first sector of [sector, sector + count) that cannot be read on its own (count when every
// one can), after a read of the whole range failed.
uint32_t first_unreadable(Board& board, uint32_t sector, uint32_t count)
{
    uint8_t one[kSector];
    for (uint32_t i = 0; i < count; ++i)
        if (board.read(sector + i, 1, one) != 0)
            return i;
    return count;
}

// Writes all of [data, data + size) to fd; false on a failure (errno says why).
bool write_out(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t w = ::write(fd, data, size);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        size -= size_t(w);
    }
    return true;
}

// Locks the board, reads its settings and probes it: empty, or why the command cannot go on.
std::string prepare(const std::string& image, BoardFacts& facts)
{
    if (std::string why = lock_board(image); !why.empty())
        return why;
    if (SettingsRead s = read_image_settings(image); !s)
        return s.error;
    ProbeResult probe = probe_board(image);
    if (!probe)
        return probe.error;
    facts = probe.facts;
    return {};
}

std::string check_range(const BoardFacts& facts, uint64_t sector, uint64_t count)
{
    if (sector + count > facts.capacity)
        return "sectors " + std::to_string(sector) + ".." + std::to_string(sector + count - 1)
            + " lie beyond the storage's " + std::to_string(facts.capacity) + " sectors";
    return {};
}

// The write's target range: [sector, sector + sectors) when the length is known, otherwise at
// least its first sector.
std::string check_write(const TransferArgs& a, const BoardFacts& facts, uint64_t sectors)
{
    if (std::string why = check_range(facts, a.sector, std::max<uint64_t>(sectors, 1));
        !why.empty())
        return why;
    if (a.image_write) {
        if (a.sector + std::max<uint64_t>(sectors, 1) > facts.system_area)
            return "image writes go to the system area, sectors 0.."
                + std::to_string(facts.system_area)
                + " (exclusive) for this image (cx41board make --system-area)";
        if (facts.sectors_per_page != 0 && a.sector % facts.sectors_per_page != 0)
            return "an image write starts on an FTL page (" + std::to_string(facts.sectors_per_page)
                + " sectors)";
    } else if (a.sector < facts.system_area) {
        return "sectors 0.." + std::to_string(facts.system_area)
            + " (exclusive) are the system area: ordinary writes there are refused (write images"
              " with --image)";
    }
    return {};
}

// Reads up to `size` bytes, fewer only at the end of the file. -1 on a read error.
ssize_t read_piece(int fd, uint8_t* data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += size_t(n);
    }
    return ssize_t(got);
}

int write_file(const TransferArgs& a)
{
    if (std::string why = own_file_refusal(a.image, a.file, "input"); !why.empty())
        return fail(why);
    Fd in(::open(a.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st { };
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0)
        return fail(a.file + ": cannot open: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return fail(a.file + ": is a directory, not a file to write");
    const bool regular = S_ISREG(st.st_mode);
    if (regular && st.st_size == 0)
        return fail(a.file + ": empty file, nothing to write");
    // Known for a regular file; for a pipe or device, found out while streaming.
    const uint64_t sectors = regular ? (uint64_t(st.st_size) + kSector - 1) / kSector : 0;

    BoardFacts facts;
    if (std::string why = prepare(a.image, facts); !why.empty())
        return fail(why);
    if (std::string why = check_write(a, facts, sectors); !why.empty())
        return fail(a.image + ": " + why);

    auto started = Board::start(a.image);
    if (!started)
        return fail(started.error);
    Board& board = *started.board;
    const uint64_t room = (a.image_write ? facts.system_area : facts.capacity) - a.sector;
    Progress progress("written", regular ? sectors : room);
    std::vector<uint8_t> data(size_t(kChunkSectors) * kSector);
    uint64_t done = 0;
    std::string why;
    for (;;) {
        ssize_t got = read_piece(in.get(), data.data(), data.size());
        if (got < 0) {
            why = a.file + ": read failed: " + std::strerror(errno);
            break;
        }
        if (got == 0)
            break;
        const uint32_t n = uint32_t((size_t(got) + kSector - 1) / kSector);
        if (done + n > room) {
            why = a.file + ": goes on beyond the end of the "
                + std::string(a.image_write ? "system area" : "storage") + " ("
                + std::to_string(room) + " sectors from sector " + std::to_string(a.sector)
                + "); the sectors up to it are written";
            break;
        }
        const uint32_t at = uint32_t(a.sector + done);
        if (size_t(got) % kSector != 0) {
            // The rest of the last sector stays as the storage holds it.
            std::vector<uint8_t> last(kSector);
            if (int rc = board.read(at + n - 1, 1, last.data()); rc != 0) {
                why = a.image + ": reading sector " + std::to_string(at + n - 1) + " failed ("
                    + std::to_string(rc) + ")";
                break;
            }
            const size_t kept = size_t(got) % kSector;
            std::memcpy(data.data() + size_t(got), last.data() + kept, kSector - kept);
        }
        const int rc = a.image_write ? board.write_image(at, n, data.data())
                                     : board.write(at, n, data.data());
        if (rc != 0) {
            why = a.image + ": write at sector " + std::to_string(at) + " failed ("
                + std::to_string(rc) + ")";
            break;
        }
        done += n;
        progress.advance(done);
        if (size_t(got) < data.size())
            break; // the end of the file
    }
    // The writes were acknowledged once queued: only the sync says whether they reached the
    // flash (the FTL may refuse one, or find no block for it).
    if (int rc = board.sync(); rc != 0 && done > 0)
        why = a.image + ": the write did not reach the flash (" + std::to_string(rc) + ": "
            + std::strerror(-rc) + ")" + (why.empty() ? "" : "; " + why);
    board.shutdown();
    if (!why.empty())
        return fail(why);
    if (done == 0)
        return fail(a.file + ": empty, nothing to write");
    std::printf("wrote %llu sectors at sector %u of %s%s\n", (unsigned long long)done, a.sector,
        a.image.c_str(), a.image_write ? " (image write)" : "");
    return 0;
}

int read_file(const TransferArgs& a)
{
    if (!a.file.empty()) {
        if (std::string why = own_file_refusal(a.image, a.file, "output"); !why.empty())
            return fail(why);
    } else if (std::string own = board_file_of_fd(a.image, STDOUT_FILENO); !own.empty()) {
        return fail("standard output is " + own + ", one of the board's own files");
    }
    BoardFacts facts;
    if (std::string why = prepare(a.image, facts); !why.empty())
        return fail(why);
    if (std::string why = check_range(facts, a.sector, a.count); !why.empty())
        return fail(a.image + ": " + why);

    // Opened without truncating, so that a name made to point at a board file meanwhile is
    // still refused before anything is written to it.
    Fd file(a.file.empty() ? -1 : ::open(a.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const int out = a.file.empty() ? STDOUT_FILENO : file.get();
    const std::string out_name = a.file.empty() ? std::string("standard output") : a.file;
    if (out < 0)
        return fail(a.file + ": cannot create: " + std::strerror(errno));
    if (std::string own = board_file_of_fd(a.image, out); !own.empty())
        return fail(out_name + ": is " + own + ", one of the board's own files");
    struct stat st { };
    if (!a.file.empty() && ::fstat(out, &st) == 0 && S_ISREG(st.st_mode)
        && ::ftruncate(out, 0) != 0)
        return fail(a.file + ": cannot truncate: " + std::strerror(errno));

    auto started = Board::start(a.image);
    if (!started)
        return fail(started.error);
    Board& board = *started.board;
    std::vector<uint8_t> buf(size_t(kChunkSectors) * kSector);
    Progress progress("read", a.count);
    int status = 0;
    for (uint32_t done = 0; done < a.count;) {
        uint32_t n = std::min(kChunkSectors, a.count - done);
        if (int rc = board.read(a.sector + done, n, buf.data()); rc != 0) {
            uint32_t good = first_unreadable(board, a.sector + done, n);
            if (good > 0 && good < n && board.read(a.sector + done, good, buf.data()) == 0)
                write_out(out, buf.data(), size_t(good) * kSector);
            status = fail(a.image + ": sector " + std::to_string(a.sector + done + good)
                + " cannot be read (" + std::to_string(rc) + ": " + std::strerror(-rc) + ")");
            break;
        }
        if (!write_out(out, buf.data(), size_t(n) * kSector)) {
            status = fail(out_name + ": write failed: " + std::strerror(errno));
            break;
        }
        done += n;
        progress.advance(done);
    }
    board.shutdown();
    return status;
}

} // namespace

void add_transfer_commands(CLI::App& app, int& status)
{
    auto w = std::make_shared<TransferArgs>();
    CLI::App* write_cmd = app.add_subcommand(
        "write", "Write a file to the board's storage at a sector (one boot, clean shutdown)");
    write_cmd->add_option("IMAGE", w->image, "Flash image file")->required();
    write_cmd->add_option("FILE", w->file, "File to write")->required();
    add_whole_option(write_cmd, "--sector", w->sector, 0, UINT32_MAX, "First sector to write")
        ->required();
    write_cmd->add_flag("--image", w->image_write,
        "An image write into the system area (the boot loader's download)");
    write_cmd->callback([&status, w] { status = write_file(*w); });

    auto r = std::make_shared<TransferArgs>();
    CLI::App* read_cmd = app.add_subcommand(
        "read", "Read sectors of the board's storage into a file or standard output");
    read_cmd->add_option("IMAGE", r->image, "Flash image file")->required();
    read_cmd->add_option(
        "FILE", r->file, "File to write the sectors to (default: standard output)");
    add_whole_option(read_cmd, "--sector", r->sector, 0, UINT32_MAX, "First sector to read")
        ->required();
    add_whole_option(read_cmd, "--count", r->count, 1, UINT32_MAX, "Number of sectors")->required();
    read_cmd->callback([&status, r] { status = read_file(*r); });
}

} // namespace cxboard
