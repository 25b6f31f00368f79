// The watcher behind SIGINT and SIGTERM of the served board (nbd_quit_watch.h). The signal
// handler only writes one byte into a pipe; everything else runs on the watcher thread.
#include "nbd_quit_watch.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace cxboard {

namespace {

// Shuts the board down on SIGINT or SIGTERM even while clients stay connected. The signal handler
// calls the handler it replaced and then writes to a pipe; the watcher thread blocked on that pipe
// runs the shutdown callback and waits up to kGrace for stop_quit_watch to announce the unload.
// Without that announcement it ends the process itself.
constexpr auto kGrace = std::chrono::seconds(3);
constexpr char kSignalled = 1, kUnloading = 2;

struct QuitWatch {
    int pipe[2] = {-1, -1};
    struct sigaction nbdkit_on_int {
    }, nbdkit_on_term{};
    std::function<void()> shut_down;
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool unloading = false;
};
QuitWatch g_watch;

void on_quit_signal(int sig, siginfo_t* info, void* context)
{
    // The write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const struct sigaction& theirs = sig == SIGINT ? g_watch.nbdkit_on_int : g_watch.nbdkit_on_term;
    if ((theirs.sa_flags & SA_SIGINFO) != 0 && theirs.sa_sigaction != nullptr)
        theirs.sa_sigaction(sig, info, context);
    else if (theirs.sa_handler != SIG_DFL && theirs.sa_handler != SIG_IGN)
        theirs.sa_handler(sig);
    ssize_t ignored = ::write(g_watch.pipe[1], &kSignalled, 1);
    (void)ignored;
    errno = saved;
}

void watch_for_quit()
{
    char c = 0;
    while (::read(g_watch.pipe[0], &c, 1) < 0 && errno == EINTR) { }
    if (c != kSignalled)
        return;
    g_watch.shut_down();
    std::unique_lock guard(g_watch.lock);
    // The predicate is tested before sleeping, so an unload announced while shut_down was still
    // running is not missed.
    if (g_watch.wake.wait_for(guard, kGrace, [] { return g_watch.unloading; }))
        return; // nbdkit ended by itself: every client had gone
    std::fprintf(
        stderr, "cx41board: the board is shut down; clients still connected are cut off\n");
    ::_exit(0);
}

} // namespace

bool start_quit_watch(std::function<void()> shut_down)
{
    if (::pipe2(g_watch.pipe, O_CLOEXEC) != 0)
        return false;
    g_watch.shut_down = std::move(shut_down);
    struct sigaction ours { };
    ours.sa_sigaction = on_quit_signal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    // The pipe and the callback are set before this, as a signal can arrive as soon as a handler
    // is installed.
    if (sigaction(SIGINT, &ours, &g_watch.nbdkit_on_int) != 0
        || sigaction(SIGTERM, &ours, &g_watch.nbdkit_on_term) != 0)
        return false;
    g_watch.thread = std::thread(watch_for_quit);
    return true;
}

void stop_quit_watch()
{
    // Nothing to undo when no watcher was started or it has already been joined.
    if (!g_watch.thread.joinable())
        return;
    sigaction(SIGINT, &g_watch.nbdkit_on_int, nullptr);
    sigaction(SIGTERM, &g_watch.nbdkit_on_term, nullptr);
    {
        std::lock_guard guard(g_watch.lock);
        g_watch.unloading = true;
    }
    g_watch.wake.notify_all();
    // Releases a watcher still blocked in read because no signal came; the notify above reaches
    // one already waiting out the grace period.
    ssize_t ignored = ::write(g_watch.pipe[1], &kUnloading, 1);
    (void)ignored;
    g_watch.thread.join();
}

} // namespace cxboard
