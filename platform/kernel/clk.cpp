// Clocks by name: rates and enable counts remembered for the process. A test can make a named
// clock missing, so that clk_get fails for it as on a board whose clock tree lacks it.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "kapi.h"
#include "kernel_control.h"

struct clk {
    std::string name;
    unsigned long rate = 0;
    int enabled = 0;
};

namespace {

struct ClockTable {
    std::mutex lock;
    std::map<std::string, clk*> clocks;
    std::set<std::string, std::less<>> missing;
};

ClockTable& clocks()
{
    static ClockTable* t = new ClockTable;
    return *t;
}

} // namespace

struct clk* clk_get(struct device* dev, const char* id)
{
    if (id == nullptr)
        return static_cast<struct clk*>(ERR_PTR(-ENOENT));
    ClockTable& t = clocks();
    std::lock_guard guard(t.lock);
    if (t.missing.count(id) != 0)
        return static_cast<struct clk*>(ERR_PTR(-ENOENT));
    clk*& c = t.clocks[id];
    if (c == nullptr) {
        c = new clk;
        c->name = id;
    }
    return c;
}

void clk_put(struct clk* c) { }

int clk_enable(struct clk* c)
{
    std::lock_guard guard(clocks().lock);
    ++c->enabled;
    return 0;
}

void clk_disable(struct clk* c)
{
    std::lock_guard guard(clocks().lock);
    if (c->enabled > 0)
        --c->enabled;
}

int clk_set_rate(struct clk* c, unsigned long rate)
{
    std::lock_guard guard(clocks().lock);
    c->rate = rate;
    return 0;
}

unsigned long clk_get_rate(struct clk* c)
{
    std::lock_guard guard(clocks().lock);
    return c->rate;
}

namespace cx::kernel {

void set_clock_missing(std::string_view name, bool missing)
{
    ClockTable& t = clocks();
    std::lock_guard guard(t.lock);
    if (missing)
        t.missing.insert(std::string(name));
    else
        t.missing.erase(std::string(name));
}

int clock_enable_count(std::string_view name)
{
    ClockTable& t = clocks();
    std::lock_guard guard(t.lock);
    auto it = t.clocks.find(std::string(name));
    return it == t.clocks.end() ? 0 : it->second->enabled;
}

} // namespace cx::kernel
