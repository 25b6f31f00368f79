// The kernel log: printk output is kept line by line so tests can assert on exact texts, and is
// echoed to stderr when asked. A call without a final '\n' leaves its text pending; the next call
// continues that line, as the kernel's log does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unistd.h>

#include "kapi.h"
#include "kernel_control.h"

namespace {

// Old lines are dropped past this count so a long torture run cannot exhaust memory.
constexpr size_t kMaxLogLines = 200000;

// One lock guards the finished lines, the unfinished tail and the echo switch, so the characters
// of one text stay together when several threads log at once.
struct KernelLog {
    std::mutex lock;
    std::deque<std::string> lines;
    std::string pending;
    // The environment is read once, when the record is built; a later change needs set_log_echo.
    bool echo = std::getenv("CX_KLOG") != nullptr && std::getenv("CX_KLOG")[0] == '1';
};

KernelLog& klog()
{
    static KernelLog* log = new KernelLog; // never destroyed: threads may log during exit
    return *log;
}

// Takes a leading "<n>" level off a text.
const char* skip_level(const char* text)
{
    // The tests run left to right and stop at the terminator, so a text shorter than three
    // characters is not read past its end. "<4>disk" becomes "disk"; "<8>disk" stays whole.
    if (text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>')
        return text + 3;
    return text;
}

void append_text(const char* text)
{
    KernelLog& log = klog();
    std::lock_guard guard(log.lock);
    // With nothing pending, "a\nb" finishes the line "a" and leaves "b" for the next call to
    // extend.
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '\n') {
            log.pending.push_back(*p);
            continue;
        }
        // Echoing comes before the move below, which gives the text away. The lock is still held,
        // so echoed lines come out in log order.
        if (log.echo) {
            std::string out = "[kernel] " + log.pending + "\n";
            ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
            (void)ignored;
        }
        log.lines.push_back(std::move(log.pending));
        // A moved-from string has unspecified contents, so it is emptied before the next line
        // starts.
        log.pending.clear();
        // Each pass adds one line, so dropping one is enough to hold the limit.
        if (log.lines.size() > kMaxLogLines)
            log.lines.pop_front();
    }
}

} // namespace

int vprintk(const char* fmt, va_list args)
{
    char stack_buf[1024];
    va_list copy;
    // Formatting uses up an argument list; the copy keeps args fresh for a second pass when the
    // text is too long.
    va_copy(copy, args);
    int n = vsnprintf(stack_buf, sizeof stack_buf, fmt, copy);
    va_end(copy);
    if (n < 0)
        return n;
    // n leaves out the terminator: 1023 characters still fit, 1024 take the heap path.
    if (static_cast<size_t>(n) < sizeof stack_buf) {
        append_text(skip_level(stack_buf));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, args);
        append_text(skip_level(big.c_str()));
    }
    // The count includes a level that was stripped: "<6>hi\n" returns 6 though the log keeps "hi".
    return n;
}

int printk(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vprintk(fmt, args);
    va_end(args);
    return n;
}

// One row as the kernel formats it: hex groups, then (with ascii) padding to the ascii column
// and the printable characters, '.' for the others.
static std::string hex_dump_row(const u8* row, size_t len, int rowsize, int groupsize, bool ascii)
{
    std::string line;
    char tmp[24];
    if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
        groupsize = 1;
    // A row that does not divide into whole groups is shown bytewise, such as a 10-byte tail with
    // groups of 4.
    if (len % static_cast<size_t>(groupsize) != 0)
        groupsize = 1;
    size_t ascii_column;
    if (groupsize == 1) {
        for (size_t j = 0; j < len; ++j) {
            snprintf(tmp, sizeof tmp, "%s%02x", j ? " " : "", row[j]);
            line += tmp;
        }
        // For 16 bytes this is 50: the hex takes 47 characters and padding to 49 leaves two
        // spaces.
        ascii_column = 3 * static_cast<size_t>(rowsize) + 2;
    } else {
        size_t groups = len / static_cast<size_t>(groupsize);
        for (size_t j = 0; j < groups; ++j) {
            u64 v = 0;
            // Copying avoids an unaligned read. The group prints as a number in host byte order,
            // so bytes 01 02 03 04 show as 04030201 on a little-endian host.
            memcpy(&v, row + j * static_cast<size_t>(groupsize), static_cast<size_t>(groupsize));
            snprintf(tmp, sizeof tmp, "%s%0*llx", j ? " " : "", groupsize * 2,
                static_cast<unsigned long long>(v));
            line += tmp;
        }
        ascii_column
            = static_cast<size_t>(rowsize) * 2 + static_cast<size_t>(rowsize / groupsize) + 1;
    }
    if (!ascii)
        return line;
    while (line.size() < ascii_column - 1)
        line.push_back(' ');
    for (size_t j = 0; j < len; ++j) {
        u8 c = row[j];
        line.push_back((c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.');
    }
    return line;
}

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
    int groupsize, const void* buf, size_t len, bool ascii)
{
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    const u8* bytes = static_cast<const u8*>(buf);
    for (size_t i = 0; i < len; i += static_cast<size_t>(rowsize)) {
        size_t linelen
            = len - i < static_cast<size_t>(rowsize) ? len - i : static_cast<size_t>(rowsize);
        std::string row = hex_dump_row(bytes + i, linelen, rowsize, groupsize, ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            // The level has to come first in the text, or vprintk would not strip it.
            printk("%s%s%p: %s\n", level, prefix_str, static_cast<const void*>(bytes + i),
                row.c_str());
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8zx: %s\n", level, prefix_str, i, row.c_str());
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, row.c_str());
            break;
        }
    }
}

void dump_stack(void) { printk("[stack dump]\n"); }

void panic(const char* fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // The message goes to stderr as well, because the captured log is lost when the process
    // aborts.
    printk("Kernel panic - not syncing: %s\n", text);
    fprintf(stderr, "Kernel panic - not syncing: %s\n", text);
    std::abort();
}

namespace cx::kernel {

std::vector<std::string> log_lines()
{
    KernelLog& log = klog();
    std::lock_guard guard(log.lock);
    std::vector<std::string> out(log.lines.begin(), log.lines.end());
    // Unfinished text counts as a last line, so callers also see output that still lacks its
    // newline.
    if (!log.pending.empty())
        out.push_back(log.pending);
    return out;
}

void clear_log()
{
    KernelLog& log = klog();
    std::lock_guard guard(log.lock);
    log.lines.clear();
    log.pending.clear();
}

void set_log_echo(bool on)
{
    KernelLog& log = klog();
    std::lock_guard guard(log.lock);
    log.echo = on;
}

// Counts matching lines, not occurrences: two hits in one line add 1. The search runs on a
// snapshot, without holding the log's lock.
size_t log_count(std::string_view text)
{
    size_t n = 0;
    for (const std::string& line : log_lines())
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}

bool log_contains(std::string_view text) { return log_count(text) != 0; }

} // namespace cx::kernel
