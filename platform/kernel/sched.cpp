// Kernel threads, task states, sleeps and delays on the platform clock.
//
// Every host thread that calls into the module gets a task record on first use of `current`;
// kthread_run makes one for a new thread. Interruptible sleeps (schedule_timeout in
// TASK_INTERRUPTIBLE, msleep_interruptible) end early on wake_up_process, and also once
// kthread_stop has been asked, so that stopping a sleeping thread does not wait out its sleep.
// msleep and the delays sleep their whole time. cond_resched yields only while another task could
// run (the run queue count in task.h), so a busy wait with nothing else to run costs no system
// call per poll.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "kapi.h"
#include "kernel_control.h"
#include "platform_clock.h"
#include "task.h"

namespace {

std::atomic<int> g_runnable{0};

// A host thread's own task: counted as runnable from its first use until the thread ends.
struct OwnedTask {
    std::unique_ptr<task_struct> task;
    ~OwnedTask()
    {
        if (task)
            cx::kernel::detail::task_ended();
    }
};

thread_local task_struct* tls_current = nullptr;
thread_local OwnedTask tls_owned_task;

} // namespace

namespace cx::kernel::detail {

int runnable_tasks() { return g_runnable.load(std::memory_order_relaxed); }
void task_started() { g_runnable.fetch_add(1, std::memory_order_relaxed); }
void task_ended() { g_runnable.fetch_sub(1, std::memory_order_relaxed); }
BlockedScope::BlockedScope() { task_ended(); }
BlockedScope::~BlockedScope() { task_started(); }

} // namespace cx::kernel::detail

struct task_struct* get_current(void)
{
    if (tls_current == nullptr) {
        tls_owned_task.task = std::make_unique<task_struct>();
        tls_owned_task.task->name = "host";
        tls_current = tls_owned_task.task.get();
        cx::kernel::detail::task_started();
    }
    return tls_current;
}

namespace cx::kernel::detail {

uint64_t task_sleep_ns(uint64_t ns, bool uninterruptible)
{
    task_struct* t = get_current();
    uint64_t deadline = platform_ns() + ns;
    auto real_deadline = real_time_at(deadline);
    std::unique_lock guard(t->lock);
    if (!uninterruptible && t->state == TASK_RUNNING)
        return ns;
    BlockedScope blocked;
    for (;;) {
        bool woken = !uninterruptible && (t->state == TASK_RUNNING || t->should_stop.load());
        if (woken)
            break;
        if (t->wake.wait_until(guard, real_deadline) == std::cv_status::timeout) {
            // The time scale may have changed while sleeping: recheck on the platform clock.
            uint64_t now = platform_ns();
            if (now >= deadline) {
                t->state = TASK_RUNNING;
                return 0;
            }
            real_deadline = real_time_at(deadline);
        }
    }
    t->state = TASK_RUNNING;
    uint64_t now = platform_ns();
    return now >= deadline ? 0 : deadline - now;
}

} // namespace cx::kernel::detail

using cx::kernel::detail::task_sleep_ns;

namespace {
std::atomic<bool> g_thread_creation_fails{false};
}

namespace cx::kernel {
void set_thread_creation_failing(bool failing) { g_thread_creation_fails.store(failing); }
} // namespace cx::kernel

struct task_struct* kthread_run(int (*threadfn)(void* data), void* data, const char* namefmt, ...)
{
    if (g_thread_creation_fails.load())
        return static_cast<struct task_struct*>(ERR_PTR(-ENOMEM));
    auto* t = new task_struct;
    char name[64];
    va_list args;
    va_start(args, namefmt);
    vsnprintf(name, sizeof name, namefmt, args);
    va_end(args);
    t->name = name;
    t->is_kthread = true;
    t->threadfn = threadfn;
    t->data = data;
    cx::kernel::detail::task_started();
    t->thread = std::thread([t] {
        tls_current = t;
        t->result = t->threadfn(t->data);
        cx::kernel::detail::task_ended();
    });
    return t;
}

int kthread_stop(struct task_struct* task)
{
    task->should_stop.store(true);
    wake_up_process(task);
    if (task->thread.joinable())
        task->thread.join();
    int result = task->result;
    delete task;
    return result;
}

bool kthread_should_stop(void) { return get_current()->should_stop.load(); }

int wake_up_process(struct task_struct* task)
{
    std::lock_guard guard(task->lock);
    bool was_sleeping = task->state != TASK_RUNNING;
    task->state = TASK_RUNNING;
    task->wake.notify_all();
    return was_sleeping ? 1 : 0;
}

void set_current_state(long state)
{
    task_struct* t = get_current();
    std::lock_guard guard(t->lock);
    t->state = state;
}

void set_user_nice(struct task_struct* task, long nice) { task->nice = nice; }

const char* task_name(const struct task_struct* task) { return task->name.c_str(); }

long schedule_timeout(long timeout)
{
    if (timeout <= 0) {
        set_current_state(TASK_RUNNING);
        return 0;
    }
    task_struct* t = get_current();
    bool uninterruptible;
    {
        std::lock_guard guard(t->lock);
        uninterruptible = t->state == TASK_UNINTERRUPTIBLE;
    }
    uint64_t left = task_sleep_ns(static_cast<uint64_t>(timeout) * 10000000u, uninterruptible);
    return static_cast<long>((left + 9999999u) / 10000000u);
}

void schedule(void)
{
    // Without a timeout a sleeping task waits for its wake-up; a running one just yields.
    task_struct* t = get_current();
    {
        std::lock_guard guard(t->lock);
        if (t->state == TASK_RUNNING) {
            std::this_thread::yield();
            return;
        }
    }
    while (task_sleep_ns(uint64_t{3600} * 1000000000u, false) == 0) { }
}

int cond_resched(void)
{
    get_current(); // counts this thread's task before looking at the others
    if (cx::kernel::detail::runnable_tasks() <= 1)
        return 0;
    std::this_thread::yield();
    return 1;
}

void msleep(unsigned int msecs)
{
    set_current_state(TASK_UNINTERRUPTIBLE);
    task_sleep_ns(uint64_t{msecs} * 1000000u, true);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    set_current_state(TASK_INTERRUPTIBLE);
    uint64_t left = task_sleep_ns(uint64_t{msecs} * 1000000u, false);
    return static_cast<unsigned long>((left + 999999u) / 1000000u);
}

// Delays wait on the platform clock; short ones spin rather than pay a sleep's wake-up latency.
static void delay_ns(uint64_t ns)
{
    uint64_t deadline = cx::kernel::detail::platform_ns() + ns;
    auto real_deadline = cx::kernel::detail::real_time_at(deadline);
    if (real_deadline - std::chrono::steady_clock::now() > std::chrono::microseconds(200))
        std::this_thread::sleep_until(real_deadline);
    while (cx::kernel::detail::platform_ns() < deadline)
        std::this_thread::yield();
}

void udelay(unsigned long usecs) { delay_ns(uint64_t{usecs} * 1000u); }
void mdelay(unsigned long msecs) { delay_ns(uint64_t{msecs} * 1000000u); }
void ndelay(unsigned long nsecs) { delay_ns(nsecs); }
