// `serve`: the board's storage as an NBD export, through nbdkit and the board's plugin.
//
// The command takes the image's locks, checks the image and then becomes nbdkit (exec, same
// process id) with the lock descriptors kept open, so that the image stays owned by this
// process for the whole boot; the plugin takes them over (lock_fd=N) and, once nbdkit listens
// and the board has booted, prints where the export is and what to try. The nbdkit process is
// the board from then on, so that
// SIGINT and SIGTERM reach nbdkit, which ends the connections and runs the plugin's clean
// shutdown, and a SIGKILL of the printed process is exactly a power cut of the board. nbdkit is
// chosen over an NBD server of our own because it already does the protocol, many connections
// and an orderly end on signals; the plugin only adds the board.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "board_cli.h"
#include "board_image.h"
#include "image_lock.h"

namespace cxboard {

namespace {

struct ServeArgs {
    std::string image;
    std::string socket; // empty: IMAGE.sock, unless a port is given
    unsigned port = 0;
    double pace = 0;         // 0: unpaced
    std::string request_log; // empty: none
};

// The plugin beside this program (build tree), or in the installed library folder.
std::string find_plugin()
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const char* name = "nbdkit-cx41board-plugin.so";
    for (const std::filesystem::path& dir :
        {self.parent_path(), self.parent_path().parent_path() / "lib" / "cx41board"}) {
        if (std::filesystem::exists(dir / name, ec))
            return (dir / name).string();
    }
    return {};
}

// A socket file left by a server that is gone (nothing accepts on it) is removed; one that a
// server still answers on is refused.
std::string clear_stale_socket(const std::string& path)
{
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return {};
    if (!std::filesystem::is_socket(status))
        return path + ": exists and is no socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return path + ": socket path too long";
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        ::close(fd);
    if (live)
        return path + ": a server is already running on this socket";
    std::filesystem::remove(path, ec);
    return {};
}

int serve(ServeArgs a)
{
    if (std::string why = lock_board(a.image); !why.empty())
        return fail(why);
    if (std::string why = check_image(a.image); !why.empty())
        return fail(a.image + ": " + why);
    std::string plugin = find_plugin();
    if (plugin.empty())
        return fail("the board's nbdkit plugin (nbdkit-cx41board-plugin.so) is not installed "
                    "beside cx41board");
    std::error_code ec;
    std::string image = std::filesystem::absolute(a.image, ec).string();

    std::vector<std::string> argv = {"nbdkit", "--foreground"};
    std::string uri;
    if (a.port != 0) {
        argv.insert(argv.end(), {"--port", std::to_string(a.port), "--ipaddr", "127.0.0.1"});
        uri = "nbd://127.0.0.1:" + std::to_string(a.port);
    } else {
        if (a.socket.empty())
            a.socket = a.image + ".sock";
        if (std::string why = clear_stale_socket(a.socket); !why.empty())
            return fail(why);
        std::string socket = std::filesystem::absolute(a.socket, ec).string();
        if (socket.size() >= sizeof(sockaddr_un::sun_path))
            return fail(socket + ": a Unix socket path may have at most "
                + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
        argv.insert(argv.end(), {"--unix", socket});
        uri = "nbd+unix:///?socket=" + socket;
    }
    argv.insert(argv.end(), {plugin, "image=" + image, "uri=" + uri});
    if (a.pace > 0) {
        char scale[32];
        std::snprintf(scale, sizeof scale, "%.17g", a.pace);
        argv.push_back(std::string("pace=") + scale);
    }
    if (!a.request_log.empty())
        argv.push_back("requests=" + std::filesystem::absolute(a.request_log, ec).string());
    for (int fd : keep_locks_across_exec())
        argv.push_back("lock_fd=" + std::to_string(fd));
    // nbdkit puts its standard output on /dev/null; the announcement goes to a copy of ours.
    std::fflush(stdout);
    if (int out = ::dup(STDOUT_FILENO); out >= 0)
        argv.push_back("announce_fd=" + std::to_string(out));

    std::vector<char*> cargv;
    for (std::string& s : argv)
        cargv.push_back(s.data());
    cargv.push_back(nullptr);
    execvp("nbdkit", cargv.data());
    return fail(std::string("cannot run nbdkit: ") + std::strerror(errno));
}

} // namespace

void add_serve_command(CLI::App& app, int& status)
{
    auto args = std::make_shared<ServeArgs>();
    CLI::App* cmd = app.add_subcommand("serve",
        "Boot the board and export its storage over NBD (Ctrl-C or SIGTERM shuts down cleanly; "
        "SIGKILL is a power cut)");
    cmd->add_option("IMAGE", args->image, "Flash image file")->required();
    auto* socket = cmd->add_option(
        "--socket", args->socket, "Unix socket to serve on (default: IMAGE.sock)");
    add_whole_option(
        cmd, "--port", args->port, 1, 65535, "TCP port on 127.0.0.1 to serve on instead")
        ->excludes(socket);
    cmd->add_option("--pace", args->pace,
           "Complete every request no earlier than SCALE x the device time it took (1: the "
           "chip's own speed, 0.1: ten times faster); the platform's time runs at the same scale")
        ->check(CLI::Range(1e-6, 1e6));
    cmd->add_option("--request-log", args->request_log,
        "Write one line per request to FILE: kind, device latency ns, host latency ns, host ns "
        "until its work was done (before the pacing wait)");
    cmd->callback([&status, args] { status = serve(*args); });
}

} // namespace cxboard
