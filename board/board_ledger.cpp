// IMAGE.stats: one "key=value" line per counter, rewritten whole through a temporary file so that
// a power cut during the update leaves the old tally rather than half a file.
#include "board_ledger.h"

#include <cstdio>
#include <fstream>
#include <map>

namespace cxboard {

// Keeps a board's counters in a text file beside its image and adds to them boot by boot. Both
// updates, a boot started and a clean shutdown, load the whole ledger, change it in memory and
// save it whole. Loading and saving walk the same list of counters, while the two latency records
// read and write their own lines under separate prefixes.
std::string ledger_path(const std::string& image) { return image + ".stats"; }

BootTally& BootTally::operator+=(const BootTally& o)
{
    device_ns += o.device_ns;
    pages_programmed += o.pages_programmed;
    pages_read += o.pages_read;
    blocks_erased += o.blocks_erased;
    host_sectors_written += o.host_sectors_written;
    host_sectors_read += o.host_sectors_read;
    return *this;
}

namespace {

const std::string kLatencyPrefix = "latency_", kLastLatencyPrefix = "last_boot_latency_";

// Every counter of the ledger with its key, so that reading and writing name each once.
template <typename Ledger, typename Visit>
void each_counter(Ledger& l, Visit visit)
{
    // Ledger is deduced as const when saving and as non-const when loading, so one list serves
    // both. The keys are the file format: after renaming one, load finds no value for it in an
    // existing ledger and gives zero.
    visit("boots", l.boots);
    visit("clean_shutdowns", l.clean_shutdowns);
    visit("device_ns", l.total.device_ns);
    visit("pages_programmed", l.total.pages_programmed);
    visit("pages_read", l.total.pages_read);
    visit("blocks_erased", l.total.blocks_erased);
    visit("host_sectors_written", l.total.host_sectors_written);
    visit("host_sectors_read", l.total.host_sectors_read);
}

} // namespace

BoardLedger BoardLedger::load(const std::string& image)
{
    std::map<std::string, uint64_t> values;
    LatencyRecord latency, last_latency;
    std::ifstream in(ledger_path(image));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // A line taken by a latency record goes no further; the rest are tried as plain counters.
        if (latency.take_ledger_line(kLatencyPrefix, key, value)
            || last_latency.take_ledger_line(kLastLatencyPrefix, key, value))
            continue;
        // stoull throws on text that is no number or is too large; that line is dropped and the
        // others still count.
        try {
            values[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
        } catch (const std::exception&) { }
    }
    BoardLedger l;
    // The map's operator[] yields 0 for an absent key, so a missing file or line reads as zero,
    // and unknown keys are ignored.
    each_counter(l, [&](const char* key, uint64_t& v) { v = values[key]; });
    l.latency = latency;
    l.last_latency = last_latency;
    return l;
}

std::string BoardLedger::save(const std::string& image) const
{
    const std::string path = ledger_path(image), fresh = path + ".new";
    {
        std::ofstream out(fresh, std::ios::trunc);
        each_counter(
            *this, [&](const char* key, const uint64_t& v) { out << key << '=' << v << '\n'; });
        out << latency.ledger_lines(kLatencyPrefix)
            << last_latency.ledger_lines(kLastLatencyPrefix);
        // Closing flushes the buffer, so a write that fails only then still shows in the stream's
        // state before the rename replaces the old ledger.
        out.close();
        if (!out)
            return "cannot write " + fresh;
    }
    if (std::rename(fresh.c_str(), path.c_str()) != 0)
        return "cannot put " + path + " in place";
    return {};
}

std::string BoardLedger::start_new(const std::string& image) { return BoardLedger{}.save(image); }

void BoardLedger::note_boot(const std::string& image)
{
    BoardLedger l = load(image);
    ++l.boots;
    l.save(image);
}

void BoardLedger::note_clean_shutdown(
    const std::string& image, const BootTally& boot, const LatencyRecord& latency)
{
    BoardLedger l = load(image);
    ++l.clean_shutdowns;
    l.total += boot;
    l.latency += latency;
    // A boot without requests keeps the figures of the last one that made some.
    if (!latency.empty())
        l.last_latency = latency;
    l.save(image);
}

} // namespace cxboard
