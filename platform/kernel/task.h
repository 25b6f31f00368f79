// The task record behind `current` (internal to the kernel stand-in).
//
// A task sleeps by waiting on its own condition variable until its state is TASK_RUNNING again
// or its deadline passes. wake_up_process sets TASK_RUNNING under the task's lock, so a wake-up
// that comes between set_current_state and the sleep is never lost: the sleep then returns at
// once, as in the kernel.
//
// Run queue. The stand-in counts the tasks that could run now: every task from its first use
// (a host thread) or its start (a kernel thread) until it ends, less those blocked in a sleep, a
// completion wait or a contended mutex. cond_resched gives up the processor only while another
// task is counted, as the kernel's yields only when another task is waiting to run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct task_struct {
    std::mutex lock;
    std::condition_variable wake;
    long state = 0; // TASK_* (guarded by lock)
    std::atomic<bool> should_stop{false};
    bool is_kthread = false;
    int (*threadfn)(void*) = nullptr;
    void* data = nullptr;
    int result = 0;
    long nice = 0;
    std::string name;
    std::thread thread;
};

namespace cx::kernel::detail {
// Tasks that could run now (see above).
int runnable_tasks();
void task_started();
void task_ended();
// Marks the current task blocked for the scope's lifetime.
class BlockedScope {
public:
    BlockedScope();
    ~BlockedScope();
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;
};
// Sleeps the current task for `ns` platform nanoseconds in its current state; ends early when
// woken (state back to TASK_RUNNING) unless `uninterruptible`. Returns the nanoseconds left.
uint64_t task_sleep_ns(uint64_t ns, bool uninterruptible);
} // namespace cx::kernel::detail
