// The per-process cache of loader-formatted images (see image_cache.h).
#include "image_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "board.h"
#include "nand_system.h"

namespace cxtest {

namespace {

// Stands for any one field in a brace initialiser, to count the fields of an aggregate.
struct AnyField {
    // Declared without a body: the conversion is named only in unevaluated checks, so it is never
    // called.
    template <class T>
    operator T() const;
};
// Brace initialisation of an aggregate accepts fewer values than it has fields but not more, so
// the largest count that still passes is the number of fields.
template <class T, class... Fields>
concept BracedFrom = requires
{
    T{std::declval<Fields>()...};
};
template <class T, size_t... I>
constexpr bool HasFields(std::index_sequence<I...>)
{
    // The comma expression drops the index and leaves the type AnyField, so a sequence of 7
    // indices asks whether T can be braced with 7 values.
    return BracedFrom<T, decltype((void)I, AnyField{})...>;
}
// The loader options have exactly seven fields; each one is part of the key below.
static_assert(HasFields<cxloader::LoaderOptions>(std::make_index_sequence<7>{})
        && !HasFields<cxloader::LoaderOptions>(std::make_index_sequence<8>{}),
    "a loader option was added or removed: name it in the image cache key");

// Every field of LoaderOptions, so that two specs share an image only when the loader would
// write the same flash for both.
std::string CacheKey(const BoardSpec& spec)
{
    const cxloader::LoaderOptions& o = spec.loader;
    std::ostringstream key;
    // The labels keep neighbouring numbers apart: copies of 1 and 12 give "|a1|b12", 11 and 2 give
    // "|a11|b2", where bare digits would read 112 for both.
    key << spec.profile << "|gen" << spec.generation << "|mode" << int(o.mode) << "|bbt"
        << o.bbtFormatWord << "|a" << o.copyAPages << "|b" << o.copyBPages << "|info"
        << o.writeFlashInfo << "|erase" << o.eraseAll << "|sn" << o.serialNumber;
    return key.str();
}

struct CacheEntry {
    std::string path;
    cxloader::LoaderImageReport report;
    std::string error; // the loader's or the model's refusal, kept so it is not retried
};

class ImageCache {
public:
    ~ImageCache()
    {
        // A forked child inherits dir_ but has another pid, so its exit must not delete the folder
        // the parent still uses.
        if (owner_ != getpid() || dir_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Makes the image on the first request for a key and returns the stored entry afterwards,
    // failures included. The reference stays valid while later entries are added, because a
    // std::map does not move its elements.
    const CacheEntry& Get(const BoardSpec& spec)
    {
        const std::string key = CacheKey(spec);
        auto found = entries_.find(key);
        if (found != entries_.end())
            return found->second;
        CacheEntry& entry = entries_[key];
        // The new entry is already in the map, so the first image is image-1.img. Nothing is ever
        // erased, so the size gives each entry of the process its own number.
        entry.path = (Dir() / ("image-" + std::to_string(entries_.size()) + ".img")).string();
        cx::hw::NandBoardConfig board;
        board.controller_generation = spec.generation;
        auto opened = cx::hw::NandSystem::create(entry.path, spec.profile, board);
        if (!opened) {
            entry.error = "image for " + spec.profile + ": " + opened.error;
            return entry;
        }
        cxloader::LoaderResult formatted = cxloader::LoaderFormatNand(*opened.system, spec.loader);
        if (!formatted.ok)
            entry.error = "loader on " + spec.profile + ": " + formatted.error;
        entry.report = formatted.report;
        return entry;
    }

private:
    const std::filesystem::path& Dir()
    {
        // The folder is made on the first miss, and the process that makes it becomes the owner
        // that removes it.
        if (dir_.empty()) {
            dir_ = std::filesystem::temp_directory_path()
                / ("cx-image-cache-" + std::to_string(getpid()));
            std::filesystem::create_directories(dir_);
            owner_ = getpid();
        }
        return dir_;
    }

    std::filesystem::path dir_;
    pid_t owner_ = 0;
    std::map<std::string, CacheEntry> entries_;
};

ImageCache& Cache()
{
    static ImageCache cache;
    return cache;
}

// Closes the descriptor on every return path of CopySparseFile; -1 means nothing was opened.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::string CopySparseFile(const std::string& from, const std::string& to)
{
    Fd in, out;
    in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        return "open " + from + ": " + std::strerror(errno);
    struct stat st { };
    if (::fstat(in.fd, &st) != 0)
        return "stat " + from + ": " + std::strerror(errno);
    out.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0)
        return "create " + to + ": " + std::strerror(errno);
    // The truncated file is extended to full size before any data is written. Ranges the loop
    // skips, a hole at the end included, therefore read as zeros and the length matches the
    // source.
    if (::ftruncate(out.fd, st.st_size) != 0)
        return "size " + to + ": " + std::strerror(errno);
    std::vector<char> buf(1 << 20);
    off_t pos = 0;
    while (pos < st.st_size) {
        // Each round copies one data range. With data only from 1 MiB to 2 MiB of a 3 MiB file,
        // the first round jumps to 1 MiB and copies up to 2 MiB; the second gets ENXIO and stops.
        off_t data = ::lseek(in.fd, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // only a hole is left
            data = pos; // no hole support: copy everything
        }
        off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
        if (hole < 0)
            hole = st.st_size;
        for (off_t at = data; at < hole;) {
            const size_t want = size_t(std::min<off_t>(hole - at, off_t(buf.size())));
            const ssize_t got = ::pread(in.fd, buf.data(), want, at);
            if (got <= 0)
                return "read " + from + ": " + std::strerror(errno);
            // Writing at the offset just read keeps both files aligned without moving a file
            // position. A short write counts as an error.
            if (::pwrite(out.fd, buf.data(), size_t(got), at) != got)
                return "write " + to + ": " + std::strerror(errno);
            at += got;
        }
        pos = hole;
    }
    return "";
}

std::string CopyFormattedImage(
    const BoardSpec& spec, const std::string& path, cxloader::LoaderImageReport& report)
{
    const CacheEntry& entry = Cache().Get(spec);
    if (!entry.error.empty())
        return entry.error;
    // Reached only when the formatting succeeded; on a refusal the caller's report is left
    // untouched.
    report = entry.report;
    return CopySparseFile(entry.path, path);
}

FormattedImage::FormattedImage(const BoardSpec& spec, const std::string& stem)
{
    // The counter separates images within a process and the pid separates processes, since a
    // forked child starts with the parent's counter value.
    static std::atomic<unsigned> serial{0};
    path_ = (std::filesystem::temp_directory_path()
        / (stem + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".img"))
                .string();
    // A failure does not throw: it stays in error_, so callers must look at ok() before using the
    // image.
    error_ = CopyFormattedImage(spec, path_, report_);
}

FormattedImage::~FormattedImage()
{
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

} // namespace cxtest
