// The image locks (image_lock.h).
#include "image_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "board_image.h"

namespace cxboard {

namespace {

struct Held {
    int fd;
    dev_t dev;
    ino_t ino;
};

// The process's locks; never released before the process ends.
std::vector<Held>& held()
{
    static std::vector<Held>* list = new std::vector<Held>;
    return *list;
}
std::mutex g_held_lock;

bool holds(const struct stat& st)
{
    for (const Held& h : held())
        if (h.dev == st.st_dev && h.ino == st.st_ino)
            return true;
    return false;
}

// The process holding the flock lock on the file, as /proc/locks names it; 0 when not found.
long lock_holder(const struct stat& st)
{
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
        static_cast<unsigned long long>(st.st_ino));
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        if (words >> number >> kind >> mode >> access >> pid >> file && kind == "FLOCK"
            && file == id)
            return pid;
    }
    return 0;
}

} // namespace

std::string lock_board_file(const std::string& path)
{
    std::lock_guard guard(g_held_lock);
    // A make may put a new file in place between our open and our lock: lock what the name
    // names once the lock is held.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat named { };
        if (::stat(path.c_str(), &named) != 0)
            return {};
        if (holds(named))
            return {};
        // Non-blocking: a FIFO named as an image must not hang the open.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return path + ": cannot open: " + std::strerror(errno);
        struct stat st { };
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return path + ": " + std::strerror(errno);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err != EWOULDBLOCK)
                return path + ": cannot lock: " + std::strerror(err);
            long pid = lock_holder(st);
            return path + " is in use by "
                + (pid > 0 ? "process " + std::to_string(pid) : std::string("another process"));
        }
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev
            && named.st_ino == st.st_ino) {
            held().push_back({fd, st.st_dev, st.st_ino});
            return {};
        }
        ::close(fd); // replaced meanwhile: lock the new file
    }
    return path + ": keeps being replaced while it is locked";
}

std::string lock_board(const std::string& image)
{
    if (std::string why = lock_board_file(image); !why.empty())
        return why;
    return lock_board_file(blank_nand_path(image));
}

std::vector<int> keep_locks_across_exec()
{
    std::lock_guard guard(g_held_lock);
    std::vector<int> fds;
    for (const Held& h : held()) {
        int flags = ::fcntl(h.fd, F_GETFD);
        if (flags >= 0 && ::fcntl(h.fd, F_SETFD, flags & ~FD_CLOEXEC) == 0)
            fds.push_back(h.fd);
    }
    return fds;
}

std::string adopt_lock(int fd)
{
    std::lock_guard guard(g_held_lock);
    struct stat st { };
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return "descriptor " + std::to_string(fd) + " is not open";
    // Our own open file description already holds the lock, so this succeeds at once; one that
    // does not would be refused here.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return "descriptor " + std::to_string(fd) + " holds no lock of this process";
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (!holds(st))
        held().push_back({fd, st.st_dev, st.st_ino});
    return {};
}

} // namespace cxboard
