// One owner per image, with `serve` as the owner: while the board is served, every other kind of
// opener is refused at once with the serving process named, and the served data stay as the
// client wrote them; after a power cut of the server (SIGKILL) the image boots again, keeps the
// flushed data and checks clean. And `serve` says where it serves only once it does.
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <libnbd.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "served_board.h"

namespace {

constexpr size_t kBytes = 1 << 20;

std::string file_bytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes `data` at offset 0 and flushes, or reads it back; false on any libnbd failure.
bool nbd_transfer(const std::string& uri, std::string& data, bool write)
{
    struct nbd_handle* nbd = nbd_create();
    bool ok = nbd != nullptr && nbd_connect_uri(nbd, uri.c_str()) == 0;
    if (ok && write)
        ok = nbd_pwrite(nbd, data.data(), data.size(), 0, 0) == 0 && nbd_flush(nbd, 0) == 0;
    else if (ok)
        ok = nbd_pread(nbd, data.data(), data.size(), 0, 0) == 0;
    if (!ok)
        ADD_FAILURE() << nbd_get_error();
    if (nbd != nullptr) {
        nbd_shutdown(nbd, 0);
        nbd_close(nbd);
    }
    return ok;
}

TEST(ImageLock, EveryOtherOpenerIsRefusedWhileServeRunsAndTheServedDataStay)
{
    e2e::Workdir dir;
    const std::string image = dir.path("board.img");
    ASSERT_EQ(e2e::run_board("make " + image + " --chip samsung-k9f1g08-f1-small").status, 0);
    std::string data(kBytes, '\0');
    std::mt19937 rng(7);
    for (char& c : data)
        c = char(rng());
    std::ofstream(dir.path("data.bin"), std::ios::binary) << data.substr(0, 4096);

    e2e::ServedBoard served(image, dir.path("board.sock"));
    ASSERT_TRUE(served.start()) << served.log();
    ASSERT_TRUE(nbd_transfer(served.uri(), data, true));

    const std::string in_use = image + " is in use by process " + std::to_string(served.pid());
    const std::string openers[] = {
        "serve " + image + " --socket " + dir.path("second.sock"),
        "write " + image + " --sector 0 " + dir.path("data.bin"),
        "read " + image + " --sector 0 --count 8 " + dir.path("out.bin"),
        "make " + image + " --chip samsung-k9f1g08-f1-small --force",
        "info " + image,
        "boot " + image,
        "check " + image,
        "map " + image + " --out " + dir.path("map.svg"),
        "torture " + image + " --seed 1 --ops 20",
    };
    for (const std::string& args : openers) {
        e2e::ToolResult r = e2e::run_board(args);
        EXPECT_NE(r.status, 0) << args << ":\n" << r.output;
        EXPECT_NE(r.output.find(in_use), std::string::npos) << args << ":\n" << r.output;
    }

    std::string back(kBytes, '\0');
    ASSERT_TRUE(nbd_transfer(served.uri(), back, false));
    EXPECT_TRUE(back == data) << "the served data changed while others were refused";

    served.stop(SIGKILL);
    e2e::ToolResult read = e2e::run_board("read " + image + " --sector 0 --count "
        + std::to_string(kBytes / 512) + " " + dir.path("after.bin"));
    ASSERT_EQ(read.status, 0) << read.output;
    EXPECT_TRUE(file_bytes(dir.path("after.bin")) == data) << "flushed data lost at the cut";
    e2e::ToolResult check = e2e::run_board("check " + image);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("clean"), std::string::npos) << check.output;
}

} // namespace

namespace {

// A port another program listens on: nbdkit cannot bind it, and `serve` never says it serves.
TEST(ServeAnnouncement, ComesOnlyOnceTheServerListens)
{
    e2e::Workdir dir;
    const std::string image = dir.path("board.img");
    ASSERT_EQ(e2e::run_board("make " + image + " --chip samsung-k9f1g08-f1-small").status, 0);
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    e2e::ToolResult r
        = e2e::run_board("serve " + image + " --port " + std::to_string(ntohs(addr.sin_port)));
    ::close(taken);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("serving"), std::string::npos) << r.output;
}

} // namespace
