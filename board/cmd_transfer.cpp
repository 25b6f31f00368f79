// `write` and `read`: one boot each that moves a file to or from the board's sectors through the
// module's operations record, then shuts the board down cleanly.
//
// A file whose length is no whole number of sectors is written with the rest of its last sector
// kept as the storage held it (read, patched, written back), so that nothing beyond the file's
// bytes changes. Image writes (`--image`) are the boot loader's download: they go to the system
// area that the image was made with and start on an FTL page, as the module's image writer needs.
//
// A read that the storage cannot deliver (an uncorrectable page) fails the command: the sectors
// before the first one that cannot be read are written out, and the message names that sector.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "board_cli.h"
#include "board_image.h"
#include "cxnand_report_keys.h"

namespace cxboard {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kChunkSectors = 2048; // 1 MiB per step of a long transfer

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

// secPerPage from the FTL report (the unit image writes must start on); 0 when not reported.
uint32_t sectors_per_ftl_page(Board& board)
{
    long long page = cxnand_report_number(board.ftl_report().c_str(), CXNAND_KEY_SEC_PER_PAGE, 10);
    return page < 0 ? 0 : uint32_t(page);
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

std::string check_range(const Board& board, uint64_t sector, uint64_t count)
{
    if (sector + count > board.capacity())
        return "sectors " + std::to_string(sector) + ".." + std::to_string(sector + count - 1)
            + " lie beyond the storage's " + std::to_string(board.capacity()) + " sectors";
    return {};
}

std::string check_image_write(
    Board& board, const std::string& image, uint64_t sector, uint64_t count)
{
    uint32_t system_area = load_image_settings(image).system_area;
    if (sector + count > system_area)
        return "image writes go to the system area, sectors 0.." + std::to_string(system_area)
            + " (exclusive) for this image (cx41board make --system-area)";
    uint32_t page = sectors_per_ftl_page(board);
    if (page != 0 && sector % page != 0)
        return "an image write starts on an FTL page (" + std::to_string(page) + " sectors)";
    return {};
}

int write_file(const TransferArgs& a)
{
    std::ifstream in(a.file, std::ios::binary);
    if (!in)
        return fail(a.file + ": cannot open");
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    if (data.empty())
        return fail(a.file + ": empty file, nothing to write");
    const uint64_t sectors = (data.size() + kSector - 1) / kSector;

    auto started = Board::start(a.image);
    if (!started)
        return fail(started.error);
    Board& board = *started.board;
    std::string why = check_range(board, a.sector, sectors);
    if (why.empty() && a.image_write)
        why = check_image_write(board, a.image, a.sector, sectors);
    if (why.empty() && !a.image_write && a.sector < board.system_area())
        why = "sectors 0.." + std::to_string(board.system_area())
            + " (exclusive) are the system area: ordinary writes there are refused (write images"
              " with --image)";
    if (!why.empty()) {
        board.shutdown();
        return fail(a.image + ": " + why);
    }
    if (data.size() % kSector != 0) {
        std::vector<uint8_t> last(kSector);
        if (int rc = board.read(uint32_t(a.sector + sectors - 1), 1, last.data()); rc != 0) {
            board.shutdown();
            return fail(a.image + ": reading the last sector failed (" + std::to_string(rc) + ")");
        }
        size_t kept = data.size() % kSector;
        data.insert(data.end(), last.begin() + long(kept), last.end());
    }

    Progress progress("written", sectors);
    for (uint64_t done = 0; done < sectors;) {
        uint32_t n = uint32_t(std::min<uint64_t>(kChunkSectors, sectors - done));
        const uint8_t* p = data.data() + done * kSector;
        uint32_t at = uint32_t(a.sector + done);
        int rc = a.image_write ? board.write_image(at, n, p) : board.write(at, n, p);
        if (rc != 0) {
            board.shutdown();
            return fail(a.image + ": write at sector " + std::to_string(at) + " failed ("
                + std::to_string(rc) + ")");
        }
        done += n;
        progress.advance(done);
    }
    board.shutdown();
    std::printf("wrote %llu sectors at sector %u of %s%s\n", (unsigned long long)sectors, a.sector,
        a.image.c_str(), a.image_write ? " (image write)" : "");
    return 0;
}

int read_file(const TransferArgs& a)
{
    if (a.count == 0)
        return fail(a.image + ": --count must be at least 1");
    auto started = Board::start(a.image);
    if (!started)
        return fail(started.error);
    Board& board = *started.board;
    if (std::string why = check_range(board, a.sector, a.count); !why.empty()) {
        board.shutdown();
        return fail(a.image + ": " + why);
    }
    FILE* out = a.file.empty() ? stdout : std::fopen(a.file.c_str(), "wb");
    if (out == nullptr) {
        board.shutdown();
        return fail(a.file + ": cannot create");
    }
    std::vector<uint8_t> buf(size_t(kChunkSectors) * kSector);
    Progress progress("read", a.count);
    int status = 0;
    for (uint32_t done = 0; done < a.count;) {
        uint32_t n = std::min(kChunkSectors, a.count - done);
        if (int rc = board.read(a.sector + done, n, buf.data()); rc != 0) {
            uint32_t good = first_unreadable(board, a.sector + done, n);
            if (good > 0 && good < n && board.read(a.sector + done, good, buf.data()) == 0)
                std::fwrite(buf.data(), kSector, good, out);
            status = fail(a.image + ": sector " + std::to_string(a.sector + done + good)
                + " cannot be read (" + std::to_string(rc) + ": " + std::strerror(-rc) + ")");
            break;
        }
        if (std::fwrite(buf.data(), kSector, n, out) != n) {
            status = fail(
                (a.file.empty() ? std::string("standard output") : a.file) + ": write failed");
            break;
        }
        done += n;
        progress.advance(done);
    }
    if (out != stdout && std::fclose(out) != 0 && status == 0)
        status = fail(a.file + ": write failed");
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
    write_cmd->add_option("--sector", w->sector, "First sector to write")->required();
    write_cmd->add_flag("--image", w->image_write,
        "An image write into the system area (the boot loader's download)");
    write_cmd->callback([&status, w] { status = write_file(*w); });

    auto r = std::make_shared<TransferArgs>();
    CLI::App* read_cmd = app.add_subcommand(
        "read", "Read sectors of the board's storage into a file or standard output");
    read_cmd->add_option("IMAGE", r->image, "Flash image file")->required();
    read_cmd->add_option(
        "FILE", r->file, "File to write the sectors to (default: standard output)");
    read_cmd->add_option("--sector", r->sector, "First sector to read")->required();
    read_cmd->add_option("--count", r->count, "Number of sectors")->required();
    read_cmd->callback([&status, r] { status = read_file(*r); });
}

} // namespace cxboard
