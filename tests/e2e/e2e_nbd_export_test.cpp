// The NBD export itself, through libnbd: requests that cut sectors keep the bytes around them,
// parallel connections write and read back their own data, a flush makes data survive a SIGKILL
// of the server (a power cut of the board), and Ctrl-C shuts down cleanly with clients connected.
#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <libnbd.h>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nand_system.h"
#include "sector_spoil.h"
#include "served_board.h"

namespace {

constexpr uint64_t kSector = 512;

// One client connection; every failed call fails the test with libnbd's message.
class Client {
public:
    explicit Client(const std::string& uri) : nbd_(nbd_create())
    {
        // Requests that cut sectors are the server's to handle, not libnbd's to refuse.
        if (nbd_ != nullptr)
            nbd_set_strict_mode(nbd_, nbd_get_strict_mode(nbd_) & ~LIBNBD_STRICT_ALIGN);
        connected_ = nbd_ != nullptr && nbd_connect_uri(nbd_, uri.c_str()) == 0;
        EXPECT_TRUE(connected_) << nbd_get_error();
    }
    ~Client()
    {
        if (nbd_ != nullptr) {
            if (connected_)
                nbd_shutdown(nbd_, 0);
            nbd_close(nbd_);
        }
    }
    bool ok() const { return connected_; }
    uint64_t size() { return uint64_t(nbd_get_size(nbd_)); }
    bool write(const void* data, size_t n, uint64_t offset)
    {
        bool done = nbd_pwrite(nbd_, data, n, offset, 0) == 0;
        EXPECT_TRUE(done) << nbd_get_error();
        return done;
    }
    // A write that may fail without failing the test (the server is being killed).
    bool try_write(const void* data, size_t n, uint64_t offset)
    {
        return nbd_pwrite(nbd_, data, n, offset, 0) == 0;
    }
    bool read(void* data, size_t n, uint64_t offset)
    {
        bool done = nbd_pread(nbd_, data, n, offset, 0) == 0;
        EXPECT_TRUE(done) << nbd_get_error();
        return done;
    }
    struct nbd_handle* handle() { return nbd_; }
    bool flush()
    {
        bool done = nbd_flush(nbd_, 0) == 0;
        EXPECT_TRUE(done) << nbd_get_error();
        return done;
    }

private:
    struct nbd_handle* nbd_;
    bool connected_ = false;
};

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v)
        b = uint8_t(rng());
    return v;
}

// A read whose failure the test expects: the errno libnbd reports (0 when it succeeded).
int read_errno(struct nbd_handle* nbd, void* data, size_t n, uint64_t offset)
{
    return nbd_pread(nbd, data, n, offset, 0) == 0 ? 0 : nbd_get_errno();
}

class NbdExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        image_ = dir_.path("board.img");
        e2e::ToolResult made
            = e2e::run_board("make " + image_ + " --chip samsung-k9f1g08-f1-small");
        ASSERT_EQ(made.status, 0) << made.output;
    }
    e2e::Workdir dir_;
    std::string image_;
};

TEST_F(NbdExport, RequestsThatCutSectorsKeepTheBytesAroundThem)
{
    e2e::ServedBoard board(image_, dir_.path("board.sock"));
    ASSERT_TRUE(board.start()) << board.log();
    Client c(board.uri());
    ASSERT_TRUE(c.ok());
    std::vector<uint8_t> expected = random_bytes(8192, 7);
    ASSERT_TRUE(c.write(expected.data(), expected.size(), 0));
    // Pieces that start, end or lie inside sectors, and one across several sectors.
    struct Piece {
        uint64_t offset;
        size_t length;
    } pieces[] = {{3, 10}, {500, 30}, {1023, 1}, {1500, 3000}, {8191, 1}};
    unsigned seed = 100;
    for (const Piece& p : pieces) {
        std::vector<uint8_t> bytes = random_bytes(p.length, seed++);
        ASSERT_TRUE(c.write(bytes.data(), bytes.size(), p.offset));
        std::memcpy(expected.data() + p.offset, bytes.data(), p.length);
    }
    std::vector<uint8_t> got(expected.size());
    ASSERT_TRUE(c.read(got.data(), 17, 1495)); // an unaligned read, too
    EXPECT_EQ(0, std::memcmp(got.data(), expected.data() + 1495, 17));
    ASSERT_TRUE(c.read(got.data(), got.size(), 0));
    EXPECT_TRUE(got == expected);
}

TEST_F(NbdExport, ParallelConnectionsReadBackWhatEachWrote)
{
    e2e::ServedBoard board(image_, dir_.path("board.sock"));
    ASSERT_TRUE(board.start()) << board.log();
    constexpr int kClients = 4;
    constexpr size_t kRegion = 1 << 20;
    std::vector<std::vector<uint8_t>> data(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        data[i] = random_bytes(kRegion, 200 + i);
        threads.emplace_back([&, i] {
            Client c(board.uri());
            if (!c.ok())
                return;
            // Requests of many sizes, in an order of their own, interleaved with the others.
            std::mt19937 rng(i);
            for (size_t off = 0; off < kRegion;) {
                size_t n = std::min(kRegion - off, size_t(kSector) * (1 + rng() % 128));
                if (!c.write(data[i].data() + off, n, i * kRegion + off))
                    return;
                off += n;
            }
            c.flush();
        });
    }
    for (std::thread& t : threads)
        t.join();
    Client reader(board.uri());
    ASSERT_TRUE(reader.ok());
    std::vector<uint8_t> got(kRegion);
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(reader.read(got.data(), kRegion, i * kRegion));
        EXPECT_TRUE(got == data[i]) << "client " << i << "'s region differs";
    }
}

// Sector stamps for the writes after the flush: (version, sector) in every 8 bytes.
void stamp(std::vector<uint8_t>& buf, uint64_t first_sector, uint64_t version)
{
    for (size_t s = 0; s < buf.size() / kSector; ++s)
        for (size_t w = 0; w < kSector / 8; ++w) {
            uint64_t word = (version << 32) | (first_sector + s);
            std::memcpy(buf.data() + s * kSector + w * 8, &word, 8);
        }
}

TEST_F(NbdExport, DataFlushedBeforeASigkillSurvivesIt)
{
    constexpr size_t kFlushed = 2 << 20, kChunk = 64 << 10, kLater = 1 << 20;
    std::vector<uint8_t> flushed = random_bytes(kFlushed, 9);
    std::atomic<uint64_t> versions_acked{0};
    {
        e2e::ServedBoard board(image_, dir_.path("board.sock"));
        ASSERT_TRUE(board.start()) << board.log();
        Client c(board.uri());
        ASSERT_TRUE(c.ok());
        for (size_t off = 0; off < kFlushed; off += kChunk)
            ASSERT_TRUE(c.write(flushed.data() + off, kChunk, off));
        ASSERT_TRUE(c.flush());

        // Writes after the flush go on behind it, each pass a new version of the later region,
        // until the power goes in the middle of them.
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            Client w(board.uri());
            std::vector<uint8_t> buf(kChunk);
            for (uint64_t version = 1; !stop; ++version) {
                for (size_t off = 0; off < kLater && !stop; off += kChunk) {
                    stamp(buf, (kFlushed + off) / kSector, version);
                    // The kill ends this connection: a failed write is the expected end.
                    if (!w.ok() || !w.try_write(buf.data(), buf.size(), kFlushed + off))
                        return;
                }
                versions_acked = version;
            }
        });
        while (versions_acked < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(board.stop(SIGKILL), 128 + SIGKILL);
        stop = true;
        writer.join();
    }
    ::testing::Test::RecordProperty("versions", std::to_string(versions_acked.load()));

    e2e::ServedBoard again(image_, dir_.path("board.sock"));
    ASSERT_TRUE(again.start()) << again.log();
    auto c = std::make_unique<Client>(again.uri());
    ASSERT_TRUE(c->ok());
    std::vector<uint8_t> got(kFlushed);
    ASSERT_TRUE(c->read(got.data(), kFlushed, 0));
    EXPECT_TRUE(got == flushed) << "data flushed before the kill changed";
    c.reset();
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.log();
}

// Ctrl-C while a client is still connected, its last writes acknowledged but never flushed:
// the board still shuts down cleanly, and the writes are there at the next boot.
TEST_F(NbdExport, SigintWithAClientStillConnectedShutsDownCleanlyAndKeepsItsWrites)
{
    std::vector<uint8_t> data = random_bytes(256 << 10, 11);
    {
        e2e::ServedBoard board(image_, dir_.path("board.sock"));
        ASSERT_TRUE(board.start()) << board.log();
        Client c(board.uri());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.write(data.data(), data.size(), 3 << 20));
        EXPECT_EQ(board.stop(SIGINT), 0) << board.log();
    }
    e2e::ServedBoard again(image_, dir_.path("board.sock"));
    ASSERT_TRUE(again.start()) << again.log();
    {
        Client c(again.uri());
        ASSERT_TRUE(c.ok());
        std::vector<uint8_t> got(data.size());
        ASSERT_TRUE(c.read(got.data(), got.size(), 3 << 20));
        EXPECT_TRUE(got == data);
    }
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.log();
}

// A sector whose page no ECC can correct (spoiled in the image file between two boots): the
// client's read of it gets EIO, and the sectors around it read as written.
TEST_F(NbdExport, AnUnreadableSectorFailsItsReadWithEioAndItsNeighboursReadBack)
{
    const uint64_t first = 1000 * kSector, bytes = 64 * kSector;
    std::vector<uint8_t> data = random_bytes(bytes, 21);
    {
        e2e::ServedBoard board(image_, dir_.path("board.sock"));
        ASSERT_TRUE(board.start()) << board.log();
        Client c(board.uri());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.write(data.data(), bytes, first));
        ASSERT_TRUE(c.flush());
        ASSERT_EQ(board.stop(SIGINT), 0) << board.log();
    }
    {
        auto opened = cx::hw::NandSystem::open(image_);
        ASSERT_TRUE(opened) << opened.error;
        const uint8_t* sector20 = data.data() + 20 * kSector;
        ASSERT_GT(cxtest::SpoilSector(*opened.system, {sector20 + 16, 64}), 0u);
    }
    e2e::ServedBoard board(image_, dir_.path("board.sock"));
    ASSERT_TRUE(board.start()) << board.log();
    Client c(board.uri());
    ASSERT_TRUE(c.ok());
    std::vector<uint8_t> got(bytes);
    EXPECT_EQ(read_errno(c.handle(), got.data(), kSector, first + 20 * kSector), EIO);
    EXPECT_EQ(read_errno(c.handle(), got.data(), bytes, first), EIO);
    ASSERT_TRUE(c.read(got.data(), 16 * kSector, first));
    EXPECT_EQ(0, std::memcmp(got.data(), data.data(), 16 * kSector));
    ASSERT_TRUE(c.read(got.data(), 40 * kSector, first + 24 * kSector));
    EXPECT_EQ(0, std::memcmp(got.data(), data.data() + 24 * kSector, 40 * kSector));
}

} // namespace
