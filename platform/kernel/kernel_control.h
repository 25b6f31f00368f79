// What the tests and the board see of the kernel stand-in: the captured log, the platform clock's
// speed, the reboot, the module's information block and entry, and the kernel arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cx::kernel {

// ---- log ----
std::vector<std::string> log_lines();
void clear_log();
// Whether each finished log line is also written to stderr (off by default; CX_KLOG=1 sets it).
void set_log_echo(bool on);
bool log_contains(std::string_view text);
size_t log_count(std::string_view text);

// ---- platform clock ----
// Platform time runs at 1/scale of real time: at 0.01 a 100 ms sleep takes 1 ms. Default 1.
void set_time_scale(double scale);
double time_scale();
uint64_t platform_now_ns();

// ---- reboot ----
// Runs the reboot notifier chain with `action`, as the board's reboot does. Returns how many
// callbacks ran.
int kernel_restart(unsigned long action);

// ---- clocks ----
// While set, clk_get(name) fails with ERR_PTR(-ENOENT), as for a clock the board lacks.
void set_clock_missing(std::string_view name, bool missing);
// How many clk_enable calls of the named clock are not yet undone by clk_disable (0 for a clock
// nobody took).
int clock_enable_count(std::string_view name);

// ---- failures of kernel services ----
// While set, kthread_run fails with ERR_PTR(-ENOMEM), as when the kernel can make no thread.
void set_thread_creation_failing(bool failing);
// While set, __get_free_pages of exactly 2^order pages fails (null), as when no free block of that
// size is left; other sizes are served as usual.
void set_page_order_failing(unsigned order, bool failing);

// ---- module ----
std::optional<std::string> module_info(std::string_view key);
// Runs the module's entry (module_init). Returns its result, or -ENOENT with no entry linked.
int load_module();

// ---- kernel arena ----
size_t arena_bytes_in_use();

} // namespace cx::kernel
