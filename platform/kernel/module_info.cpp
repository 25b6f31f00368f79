// The module's information block (description, alias, ...) and its entry, recorded by the
// MODULE_* and module_init macros at static initialisation, readable by tests and the board.
#include <map>
#include <mutex>
#include <string>

#include "kapi.h"
#include "kernel_control.h"

namespace {

struct ModuleRecord {
    std::mutex lock;
    std::multimap<std::string, std::string> info;
    int (*init)(void) = nullptr;
    void (*exit)(void) = nullptr;
};

ModuleRecord& record()
{
    static ModuleRecord* r = new ModuleRecord;
    return *r;
}

} // namespace

cx_module_record::cx_module_record(const char* key, const char* value)
{
    ModuleRecord& r = record();
    std::lock_guard guard(r.lock);
    r.info.emplace(key, value);
}

cx_module_entry::cx_module_entry(int (*init)(void), void (*exit)(void))
{
    ModuleRecord& r = record();
    std::lock_guard guard(r.lock);
    if (init != nullptr)
        r.init = init;
    if (exit != nullptr)
        r.exit = exit;
}

namespace cx::kernel {

std::optional<std::string> module_info(std::string_view key)
{
    ModuleRecord& r = record();
    std::lock_guard guard(r.lock);
    auto it = r.info.find(std::string(key));
    if (it == r.info.end())
        return std::nullopt;
    return it->second;
}

int load_module()
{
    int (*init)(void);
    {
        ModuleRecord& r = record();
        std::lock_guard guard(r.lock);
        init = r.init;
    }
    return init != nullptr ? init() : -ENOENT;
}

} // namespace cx::kernel
