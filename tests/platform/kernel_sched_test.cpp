// Kernel threads, sleeps and the platform clock: the behaviours the write-back thread relies on.
#include <atomic>
#include <gtest/gtest.h>

#include "kapi.h"
#include "kernel_control.h"

namespace {

// Starts small thread bodies with kthread_run and watches them from the test thread through
// atomics in a probe on the test's stack. A body raises a flag or count before it sleeps; the test
// polls for that, then wakes or stops the thread and checks what the sleep returned. kthread_stop
// has to come before the test returns, since the thread still points into the probe. Other tests
// sleep on the test thread itself, one of them under a changed global time scale.
constexpr unsigned kOneHourMs = 3600u * 1000u;

struct SleepProbe {
    std::atomic<bool> asleep{false};
    std::atomic<unsigned long> left{0};
    std::atomic<int> rounds{0};
};

int sleep_until_stopped(void* arg)
{
    auto* probe = static_cast<SleepProbe*>(arg);
    while (!kthread_should_stop()) {
        probe->asleep = true;
        probe->left = msleep_interruptible(kOneHourMs);
        // Counted after left is stored, so whoever sees the new round also sees that sleep's
        // remaining milliseconds.
        ++probe->rounds;
    }
    return 42;
}

void wait_asleep(SleepProbe& probe)
{
    while (!probe.asleep)
        cond_resched();
    msleep(5); // let it reach the sleep itself
}

TEST(KernelThread, StopEndsAnInterruptibleSleepAndReturnsTheThreadResult)
{
    SleepProbe probe;
    task_struct* t = kthread_run(sleep_until_stopped, &probe, "cxnand_%s", "test");
    ASSERT_NE(t, nullptr);
    wait_asleep(probe);
    EXPECT_EQ(kthread_stop(t), 42);
    EXPECT_GT(probe.left.load(), 0u); // woken, not timed out
}

TEST(KernelThread, WakeUpProcessEndsTheSleepEarly)
{
    SleepProbe probe;
    task_struct* t = kthread_run(sleep_until_stopped, &probe, "sleeper");
    wait_asleep(probe);
    probe.asleep = false;
    uint64_t before = cx::kernel::platform_now_ns();
    EXPECT_EQ(wake_up_process(t), 1);
    while (probe.rounds.load() == 0)
        cond_resched();
    // Less than a minute of the hour may be used up: more than 3600000 - 60000 = 3540000 ms must
    // remain.
    EXPECT_GT(probe.left.load(), kOneHourMs - 60000u);
    EXPECT_LT(cx::kernel::platform_now_ns() - before, uint64_t{60} * 1000000000u);
    kthread_stop(t);
}

TEST(KernelThread, WakeUpBeforeTheSleepIsNotLost)
{
    // set_current_state, then a wake-up, then schedule_timeout: the sleep returns at once.
    set_current_state(TASK_INTERRUPTIBLE);
    // Puts the task back to running, so the sleep below has nothing to wait for and hands back all
    // 360000 ticks, an hour at HZ 100.
    wake_up_process(current);
    EXPECT_EQ(schedule_timeout(360000), 360000);
}

TEST(KernelThread, ScheduleTimeoutRunsOutInTheSleepingState)
{
    set_current_state(TASK_INTERRUPTIBLE);
    EXPECT_EQ(schedule_timeout(2), 0);
}

TEST(PlatformClock, TimeScaleSpeedsSleepsAndJiffiesFollow)
{
    cx::kernel::set_time_scale(0.001);
    unsigned long j0 = jiffies;
    uint64_t t0 = cx::kernel::platform_now_ns();
    msleep(2000); // 2 ms of real time at this scale
    unsigned long j1 = jiffies;
    uint64_t t1 = cx::kernel::platform_now_ns();
    mdelay(100);
    uint64_t t2 = cx::kernel::platform_now_ns();
    // The scale is global, so it goes back to real time before the checks. At 10 ms per tick, 2000
    // ms make the 200 jiffies expected below.
    cx::kernel::set_time_scale(1.0);
    EXPECT_GE(t1 - t0, uint64_t{2000} * 1000000u);
    EXPECT_GE(j1 - j0, 200u);
    EXPECT_GE(t2 - t1, uint64_t{100} * 1000000u);
    EXPECT_EQ(msecs_to_jiffies(2000), 200u);
    EXPECT_EQ(HZ, 100);
}

int spin_until_stopped(void* arg)
{
    auto* probe = static_cast<SleepProbe*>(arg);
    ++probe->rounds;
    while (!kthread_should_stop() && !probe->asleep) { }
    while (!kthread_should_stop())
        msleep_interruptible(kOneHourMs);
    return 0;
}

TEST(KernelThread, CondReschedYieldsOnlyWhileAnotherTaskCanRun)
{
    EXPECT_EQ(cond_resched(), 0); // alone: no yield
    SleepProbe probe;
    task_struct* t = kthread_run(spin_until_stopped, &probe, "spinner");
    while (probe.rounds.load() == 0) { }
    EXPECT_EQ(cond_resched(), 1); // the spinning thread waits to run
    probe.asleep = true;          // now it sleeps: nothing else to run
    // The thread needs a moment to leave its spin and reach the sleep, so poll for up to 1000
    // rounds.
    for (int i = 0; i < 1000 && cond_resched() != 0; i++)
        msleep(1);
    EXPECT_EQ(cond_resched(), 0);
    kthread_stop(t);
}

struct WaitQueueProbe {
    wait_queue_head_t queue;
    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};
};

int wait_on_queue(void* arg)
{
    auto* p = static_cast<WaitQueueProbe*>(arg);
    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(&p->queue, &wait);
    set_current_state(TASK_INTERRUPTIBLE);
    // Raised only once the task is queued and marked sleeping: a wake-up that arrives before
    // schedule_timeout then still ends it at once.
    p->waiting = true;
    schedule_timeout(360000);
    // The entry lives on this stack and must leave the queue before the function returns.
    remove_wait_queue(&p->queue, &wait);
    p->done = true;
    return 0;
}

TEST(WaitQueue, WakeUpAllWakesTheQueuedTask)
{
    WaitQueueProbe probe;
    init_waitqueue_head(&probe.queue);
    task_struct* t = kthread_run(wait_on_queue, &probe, "waiter");
    while (!probe.waiting)
        cond_resched();
    msleep(5);
    wake_up_all(&probe.queue);
    while (!probe.done)
        cond_resched();
    kthread_stop(t);
    EXPECT_TRUE(probe.done);
}

} // namespace
