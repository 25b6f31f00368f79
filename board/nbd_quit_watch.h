// Shutdown of the served board on SIGINT or SIGTERM while clients stay connected.
//
// nbdkit ends on SIGINT and SIGTERM only once every client has disconnected, so a client that
// stays connected (an nbd device, an idle shell) would hold the board's shutdown for ever. The
// plugin therefore also answers those signals itself: its handler runs nbdkit's own handler
// first, then wakes a watcher thread that shuts the board down (in-flight requests finish
// first, later ones fail) and, should clients still hold nbdkit after a grace period, ends the
// process.
//
// The watcher thread lives in the plugin's shared object, so it must be gone, and nbdkit's own
// signal handlers back in place, before nbdkit unloads the plugin, or a late signal or the
// thread's return would jump into unmapped code: stop_quit_watch() from the plugin's unload.
#pragma once

#include <functional>

namespace cxboard {

// Chains the plugin's handler behind nbdkit's for SIGINT and SIGTERM and starts the watcher;
// shut_down runs on the watcher thread after the first such signal. Returns false (errno set)
// when the pipe or a handler could not be set up. Called once, from nbdkit's after_fork.
bool start_quit_watch(std::function<void()> shut_down);

// Puts nbdkit's handlers back and ends the watcher; does nothing when no watch was started.
void stop_quit_watch();

} // namespace cxboard
