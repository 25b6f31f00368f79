// Paced serving as a user runs it: `serve --pace SCALE` completes no request earlier than SCALE
// x its device latency (reads, writes and flushes, from parallel connections, so that requests
// queue behind each other), and `info` then shows the latencies of that boot and of the image.
#include <fstream>
#include <gtest/gtest.h>
#include <libnbd.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "served_board.h"

namespace {

struct Logged {
    std::string kind;
    uint64_t device_ns, host_ns, work_ns;
};

std::vector<Logged> read_log(const std::string& path)
{
    std::vector<Logged> lines;
    std::ifstream in(path);
    Logged l;
    while (in >> l.kind >> l.device_ns >> l.host_ns >> l.work_ns)
        lines.push_back(l);
    return lines;
}

// Two connections at once, each writing, flushing and reading back its own 64 KiB pieces.
void drive(const std::string& uri, unsigned connection)
{
    struct nbd_handle* nbd = nbd_create();
    ASSERT_NE(nbd, nullptr);
    ASSERT_EQ(nbd_connect_uri(nbd, uri.c_str()), 0) << nbd_get_error();
    std::vector<uint8_t> data(65536, uint8_t(0x30 + connection)), back(data.size());
    for (unsigned i = 0; i < 6; ++i) {
        const uint64_t offset = (uint64_t(i) * 2 + connection) * data.size() + (1u << 20);
        EXPECT_EQ(nbd_pwrite(nbd, data.data(), data.size(), offset, 0), 0) << nbd_get_error();
        if (i % 3 == 2) {
            EXPECT_EQ(nbd_flush(nbd, 0), 0) << nbd_get_error();
        }
        EXPECT_EQ(nbd_pread(nbd, back.data(), back.size(), offset, 0), 0) << nbd_get_error();
        EXPECT_EQ(back, data);
    }
    nbd_shutdown(nbd, 0);
    nbd_close(nbd);
}

TEST(PacedServing, NoRequestCompletesBeforeScaleTimesItsDeviceLatency)
{
    e2e::Workdir dir;
    const std::string image = dir.path("paced.nand"), log = dir.path("requests.log");
    ASSERT_EQ(e2e::run_board("make " + image + " --chip samsung-k9f2g08-da-small").status, 0);
    const double scale = 0.5;
    e2e::ServedBoard served(image, dir.path("paced.sock"), {"--pace", "0.5", "--request-log", log});
    ASSERT_TRUE(served.start()) << served.log();
    std::thread first(drive, served.uri(), 0), second(drive, served.uri(), 1);
    first.join();
    second.join();
    ASSERT_EQ(served.stop(SIGTERM), 0) << served.log();

    const std::vector<Logged> lines = read_log(log);
    unsigned reads_with_device_time = 0, flushes = 0;
    uint64_t work_ns = 0, host_ns = 0;
    for (const Logged& l : lines) {
        SCOPED_TRACE(l.kind + " " + std::to_string(l.device_ns) + " " + std::to_string(l.host_ns));
        // The host clock is read after the wait ends: never below the paced latency.
        EXPECT_GE(double(l.host_ns) + 1.0, scale * double(l.device_ns));
        reads_with_device_time += l.kind == "read" && l.device_ns > 0;
        flushes += l.kind == "flush";
        work_ns += l.work_ns;
        host_ns += l.host_ns;
    }
    // The small chip's work takes the host less than half its device time: the paced requests
    // waited after their work was done, and the log shows it.
    EXPECT_LT(work_ns, host_ns);
    EXPECT_GE(lines.size(), 2u * 6 * 2);
    EXPECT_GE(reads_with_device_time, 1u);
    EXPECT_GE(flushes, 2u * 2);

    // The boot's latencies are in the image's ledger: info shows them since the image was made.
    const e2e::ToolResult info = e2e::run_board("info " + image);
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("device latency since made:"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("read p50 "), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("flush p50 "), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("wear (erase counts over "), std::string::npos) << info.output;

    // The same figures in JSON: microseconds of device time per kind, host time beside them.
    const e2e::ToolResult json = e2e::run_board("info " + image + " --json");
    ASSERT_EQ(json.status, 0) << json.output;
    const nlohmann::json j = nlohmann::json::parse(json.output);
    for (const char* key : {"latency", "host_latency"})
        for (const char* kind : {"read", "write", "flush"}) {
            SCOPED_TRACE(std::string(key) + "." + kind);
            const nlohmann::json& k = j.at(key).at(kind);
            ASSERT_TRUE(k.at("p50").is_number()) << k;
            EXPECT_LE(k["p50"].get<double>(), k.at("p90").get<double>());
            EXPECT_LE(k["p90"].get<double>(), k.at("p99").get<double>());
            EXPECT_LE(k["p99"].get<double>(), k.at("max").get<double>() * 1.02);
        }
    // Paced: the host's p50 of reads is no less than half (the scale) the device's.
    EXPECT_GE(j["host_latency"]["read"]["p50"].get<double>() * 1.05,
        scale * j["latency"]["read"]["p50"].get<double>());
    ASSERT_TRUE(j.at("wear_histogram").is_array());
    uint64_t blocks = 0;
    for (const auto& bin : j["wear_histogram"])
        blocks += bin.at("blocks").get<uint64_t>();
    EXPECT_EQ(blocks, 256u);
}

} // namespace
