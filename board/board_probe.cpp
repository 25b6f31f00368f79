// The read-only probe boot (board_probe.h). The child sends its facts, or its error text, over
// a pipe and ends without a shutdown: nothing it did reached the files anyway.
#include "board_probe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board.h"
#include "cxnand_report_keys.h"

namespace cxboard {

// Boots a board read-only in a forked child and brings its figures back over a pipe as one tagged
// message: 'F' and the raw bytes of BoardFacts, or 'E' and the error text. The parent reads to the
// end of the pipe, reaps the child and only then judges the message; one of another shape counts
// as a failed probe. The FTL page size is taken from the module's report, with a negative result
// turned into 0.
uint32_t sectors_per_ftl_page(const std::string& ftl_report)
{
    long long page = cxnand_report_number(ftl_report.c_str(), CXNAND_KEY_SEC_PER_PAGE, 10);
    return page < 0 ? 0 : uint32_t(page);
}

namespace {

void write_all(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    // write may take only part of the data, so the loop goes on from where it stopped. On an error
    // it gives up silently, and the parent recognises the cut-off facts by their length.
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= size_t(n);
    }
}

[[noreturn]] void probe_child(const std::string& image, int out)
{
    BoardOptions options;
    options.read_only = true;
    options.pool_bytes = 0;
    auto started = Board::start(image, options);
    if (!started) {
        write_all(out, "E", 1);
        write_all(out, started.error.data(), started.error.size());
        ::_exit(0);
    }
    BoardFacts facts;
    facts.capacity = started.board->capacity();
    facts.system_area = started.board->system_area();
    // An eMMC board skips this and keeps the default of 0, meaning no FTL page.
    if (started.board->emmc() == nullptr)
        facts.sectors_per_page = sectors_per_ftl_page(started.board->ftl_report());
    write_all(out, "F", 1);
    // The raw struct can cross the pipe because both ends are the same program, forked, with the
    // same layout.
    write_all(out, &facts, sizeof facts);
    ::_exit(0);
}

} // namespace

ProbeResult probe_board(const std::string& image)
{
    ProbeResult r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.error = std::string("cannot start the probe boot: ") + std::strerror(errno);
        return r;
    }
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        probe_child(image, fds[1]);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Read returns 0 only once every write end is closed, which is why the parent closes its own
    // first. After a failed fork no writer is left, so the loop ends at once.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    // Reaped after the pipe is drained: a child blocked on a full pipe could never exit if the
    // parent waited first.
    if (pid > 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (pid < 0)
        r.error = std::string("cannot start the probe boot: ") + std::strerror(errno);
    else if (!text.empty() && text[0] == 'E')
        r.error = text.substr(1);
    else if (text.size() == 1 + sizeof(BoardFacts) && text[0] == 'F')
        std::memcpy(&r.facts, text.data() + 1, sizeof(BoardFacts));
    else
        r.error = image + ": the board's probe boot ended without a word"
            + (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")"
                                   : " (exit " + std::to_string(WEXITSTATUS(status)) + ")");
    return r;
}

} // namespace cxboard
