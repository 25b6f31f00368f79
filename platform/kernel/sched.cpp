// Kernel threads, task states, sleeps and delays on the platform clock.
//
// Every host thread that calls into the module gets a task record on first use of `current`;
// kthread_run makes one for a new thread. Interruptible sleeps (schedule_timeout in
// TASK_INTERRUPTIBLE, msleep_interruptible) end early on wake_up_process, and also once
// kthread_stop has been asked, so that stopping a sleeping thread does not wait out its sleep.
// msleep and the delays sleep their whole time.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "kapi.h"
#include "platform_clock.h"
#include "task.h"

namespace {

thread_local task_struct* tls_current = nullptr;
thread_local std::unique_ptr<task_struct> tls_owned_task;

} // namespace

struct task_struct* get_current(void)
{
    if (tls_current == nullptr) {
        tls_owned_task = std::make_unique<task_struct>();
        tls_owned_task->name = "host";
        tls_current = tls_owned_task.get();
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

struct task_struct* kthread_run(int (*threadfn)(void* data), void* data, const char* namefmt, ...)
{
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
    t->thread = std::thread([t] {
        tls_current = t;
        t->result = t->threadfn(t->data);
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
    std::this_thread::yield();
    return 0;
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
