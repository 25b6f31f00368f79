// cx41board's nbdkit plugin: the board's storage as an NBD export.
//
// nbdkit loads this shared object (`nbdkit PLUGIN image=IMAGE`) and the nbdkit process becomes
// the board: the plugin boots the board once nbdkit has settled into its final process
// (after_fork, so the module's write-back thread lives in the serving process), serves every
// connection from that one boot, and shuts the board down cleanly from nbdkit's cleanup, which
// nbdkit runs on SIGINT and SIGTERM once the connections have finished their requests. A SIGKILL
// ends the process with no cleanup at all: the board's power is cut, and what the module had not
// yet written to the flash is lost, as on the board.
//
// nbdkit itself ends on SIGINT and SIGTERM only once every client has disconnected, so the
// plugin also answers those signals itself (nbd_quit_watch.h): the board shuts down even while
// clients stay connected.
//
// Requests run in parallel (many connections, many requests each); the block device below takes
// them as a block layer's. NBD flush (and FUA, which nbdkit turns into a flush) is the board's
// sync: it returns once every write acknowledged before it is on the flash. As that holds for
// every connection alike, several connections may share the export (multi-conn).
//
// The storage is made of 512-byte sectors; clients are told so, but a request that does not
// start and end on sector boundaries is still served, by reading the partial sectors and writing
// them back whole. Such a request holds off every other request meanwhile, so that no write
// can slip in between its read and its write.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "image_lock.h"
#include "nbd_quit_watch.h"
#include "strict_number.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

constexpr uint64_t kSector = 512;

struct Served {
    std::string image;
    cxboard::BoardOptions options; // pace=SCALE, requests=FILE
    std::string uri;               // where nbdkit listens, as `serve` names it
    int announce_fd = -1;          // `serve`'s standard output (nbdkit's is /dev/null); -1: none
    std::vector<int> lock_fds;     // the image's locks, inherited from `serve` through its exec
    std::unique_ptr<cxboard::Board> board;
    std::shared_mutex whole_sectors; // shared by aligned requests, exclusive for partial ones
};

Served& served()
{
    static Served* s = new Served; // outlives nbdkit's unload: the module may still hold it
    return *s;
}

int cx_config(const char* key, const char* value)
{
    if (std::strcmp(key, "image") == 0) {
        char* path = nbdkit_absolute_path(value);
        if (path == nullptr)
            return -1;
        served().image = path;
        free(path);
        return 0;
    }
    if (std::strcmp(key, "uri") == 0) {
        served().uri = value;
        return 0;
    }
    if (std::strcmp(key, "lock_fd") == 0 || std::strcmp(key, "announce_fd") == 0) {
        std::optional<uint64_t> fd = cxboard::parse_whole(value);
        if (!fd || *fd > 65535) {
            nbdkit_error("%s=%s: not a descriptor number", key, value);
            return -1;
        }
        if (key[0] == 'l')
            served().lock_fds.push_back(int(*fd));
        else
            served().announce_fd = int(*fd);
        return 0;
    }
    if (std::strcmp(key, "pace") == 0) {
        char* end = nullptr;
        const double scale = std::strtod(value, &end);
        if (end == value || *end != 0 || !(scale > 0) || scale > 1e6) {
            nbdkit_error("pace=%s: not a positive scale", value);
            return -1;
        }
        served().options.pace = scale;
        return 0;
    }
    if (std::strcmp(key, "requests") == 0) {
        char* path = nbdkit_absolute_path(value);
        if (path == nullptr)
            return -1;
        served().options.request_log = path;
        free(path);
        return 0;
    }
    nbdkit_error("unknown parameter '%s' (the plugin takes image=IMAGE, pace=SCALE, "
                 "requests=FILE, uri=URI, announce_fd=N and lock_fd=N)",
        key);
    return -1;
}

int cx_config_complete()
{
    if (served().image.empty()) {
        nbdkit_error("no image given (image=IMAGE)");
        return -1;
    }
    return 0;
}

void cx_unload() { cxboard::stop_quit_watch(); }

// nbdkit calls this once it listens; the announcement comes only now, so that nobody is told
// of an export that a taken port or a board that does not boot never let start.
void announce()
{
    const std::string& uri = served().uri;
    const int fd = served().announce_fd;
    if (fd < 0 || uri.empty())
        return;
    dprintf(
        fd, "serving %s (process %d) on %s\n", served().image.c_str(), int(getpid()), uri.c_str());
    dprintf(fd, "try:  nbdinfo '%s'\n", uri.c_str());
    dprintf(
        fd, "      nbdcopy '%s' copy.img    (Ctrl-C shuts the board down cleanly)\n", uri.c_str());
    ::close(fd);
    served().announce_fd = -1;
}

int cx_after_fork()
{
    for (int fd : served().lock_fds) {
        if (std::string why = cxboard::adopt_lock(fd); !why.empty()) {
            nbdkit_error("%s: %s", served().image.c_str(), why.c_str());
            return -1;
        }
    }
    auto started = cxboard::Board::start(served().image, served().options);
    if (!started) {
        nbdkit_error("%s", started.error.c_str());
        return -1;
    }
    served().board = std::move(started.board);
    if (!cxboard::start_quit_watch([] { served().board->shutdown(); })) {
        nbdkit_error("cannot watch for SIGINT and SIGTERM: %s", std::strerror(errno));
        return -1;
    }
    announce();
    return 0;
}

void cx_cleanup()
{
    if (served().board != nullptr)
        served().board->shutdown();
}

void* cx_open(int readonly) { return &served(); }

int64_t cx_get_size(void*) { return int64_t(served().board->capacity()) * int64_t(kSector); }

int cx_block_size(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum)
{
    *minimum = kSector;
    *preferred = 4096;
    *maximum = 0xFFFFFFFF;
    return 0;
}

int cx_can_multi_conn(void*) { return 1; }
int cx_can_flush(void*) { return 1; }
int cx_can_fua(void*) { return NBDKIT_FUA_EMULATE; }

// Passes the board's error on to the client: EINVAL (beyond the end), EPERM (the system area),
// EROFS (a worn-out board takes no more writes; the NBD protocol carries it as EPERM), ESHUTDOWN
// (the board is shutting down), else EIO (the storage failed: an unreadable sector, a flush after
// a write that failed).
int failed(const char* what, int rc, uint64_t offset, uint32_t count)
{
    nbdkit_error("%s of %u bytes at %llu: error %d", what, count,
        static_cast<unsigned long long>(offset), rc);
    const int passed[] = {EINVAL, EPERM, EROFS, ESHUTDOWN};
    int error = EIO;
    for (int e : passed)
        if (rc == -e)
            error = e;
    nbdkit_set_error(error);
    return -1;
}

bool aligned(uint64_t offset, uint32_t count)
{
    return offset % kSector == 0 && count % kSector == 0;
}

// The whole sectors covering [offset, offset + count).
struct SectorSpan {
    uint32_t first, count;
};
SectorSpan covering(uint64_t offset, uint32_t count)
{
    uint64_t first = offset / kSector, end = (offset + count + kSector - 1) / kSector;
    return {uint32_t(first), uint32_t(end - first)};
}

int cx_pread(void*, void* buf, uint32_t count, uint64_t offset, uint32_t)
{
    cxboard::Board& board = *served().board;
    if (aligned(offset, count)) {
        std::shared_lock guard(served().whole_sectors);
        int rc = board.read(uint32_t(offset / kSector), count / uint32_t(kSector), buf);
        return rc == 0 ? 0 : failed("read", rc, offset, count);
    }
    SectorSpan span = covering(offset, count);
    std::vector<uint8_t> whole(size_t(span.count) * kSector);
    std::shared_lock guard(served().whole_sectors);
    int rc = board.read(span.first, span.count, whole.data());
    if (rc != 0)
        return failed("read", rc, offset, count);
    std::memcpy(buf, whole.data() + (offset - span.first * kSector), count);
    return 0;
}

int cx_pwrite(void*, const void* buf, uint32_t count, uint64_t offset, uint32_t)
{
    cxboard::Board& board = *served().board;
    if (aligned(offset, count)) {
        std::shared_lock guard(served().whole_sectors);
        int rc = board.write(uint32_t(offset / kSector), count / uint32_t(kSector), buf);
        return rc == 0 ? 0 : failed("write", rc, offset, count);
    }
    SectorSpan span = covering(offset, count);
    std::vector<uint8_t> whole(size_t(span.count) * kSector);
    std::unique_lock guard(served().whole_sectors);
    int rc = board.read(span.first, span.count, whole.data());
    if (rc == 0) {
        std::memcpy(whole.data() + (offset - span.first * kSector), buf, count);
        rc = board.write(span.first, span.count, whole.data());
    }
    return rc == 0 ? 0 : failed("write", rc, offset, count);
}

int cx_flush(void*, uint32_t)
{
    int rc = served().board->sync();
    return rc == 0 ? 0 : failed("flush", rc, 0, 0);
}

nbdkit_plugin plugin = [] {
    nbdkit_plugin p{};
    p.name = "cx41board";
    p.longname = "the simulated CX41xx board's storage";
    p.description = "Exports the storage of a cx41board image through the module cx41xxnand.";
    p.config = cx_config;
    p.config_complete = cx_config_complete;
    p.config_help = "image=IMAGE     (required) the board's flash image (cx41board make)\n"
                    "pace=SCALE      complete every request at SCALE x its device latency\n"
                    "requests=FILE   one line per request: kind, device ns, host ns\n"
                    "uri=URI         where the export is, said on announce_fd=N once it listens\n"
                    "lock_fd=N       a lock on the image inherited from cx41board serve";
    p.magic_config_key = "image";
    p.after_fork = cx_after_fork;
    p.cleanup = cx_cleanup;
    p.unload = cx_unload;
    p.open = cx_open;
    p.get_size = cx_get_size;
    p.block_size = cx_block_size;
    p.can_multi_conn = cx_can_multi_conn;
    p.can_flush = cx_can_flush;
    p.can_fua = cx_can_fua;
    p.pread = cx_pread;
    p.pwrite = cx_pwrite;
    p.flush = cx_flush;
    p.errno_is_preserved = 0;
    return p;
}();

} // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
