// Completions, locks, interrupts and the reboot chain.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "iomem_bus.h"
#include "kapi.h"
#include "kernel_control.h"

namespace {

// Sets a second thread or a raised interrupt against the test thread and checks what gets through
// and in which order; the reboot and clock tests need no opponent. Where one side must block, the
// test gives it a few milliseconds, then releases it and joins. Interrupt and reboot handlers
// record into file-level variables, and they are unregistered at the end of their test because
// registration outlives the test's locals.
TEST(Completion, CountsCompletionsAndHandsAStartedTokenBetweenThreads)
{
    completion token;
    init_completion(&token);
    complete(&token); // the access token starts completed

    ASSERT_TRUE(try_wait_for_completion(&token));  // thread A holds it
    EXPECT_FALSE(try_wait_for_completion(&token)); // nobody else gets it

    std::atomic<int> order{0};
    int seen_by_b = -1;
    std::thread b([&] {
        wait_for_completion(&token);
        seen_by_b = order.load();
        complete(&token);
    });
    msleep(5);
    order = 1;
    complete(&token); // A hands it over
    b.join();
    EXPECT_EQ(seen_by_b, 1);
    EXPECT_TRUE(try_wait_for_completion(&token)); // back, exactly once
    EXPECT_FALSE(try_wait_for_completion(&token));

    // Completions add up: both waits return without blocking, and the third finds none left and
    // times out with 0.
    complete(&token);
    complete(&token);
    wait_for_completion(&token);
    wait_for_completion(&token);
    EXPECT_EQ(wait_for_completion_timeout(&token, 1), 0u);
}

TEST(SpinLock, IrqsaveExcludesAnotherThread)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    long counter = 0; // deliberately not atomic: the lock must protect it
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            unsigned long flags;
            spin_lock_irqsave(&lock, flags);
            long v = counter;
            // Yielding between the read and the write, once in 256 rounds, widens the window in
            // which an unprotected counter would lose an increment. Intact, it ends at 2 x 20000 =
            // 40000.
            if ((i & 255) == 0)
                std::this_thread::yield();
            counter = v + 1;
            spin_unlock_irqrestore(&lock, flags);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

std::atomic<int> g_irq_calls{0};
std::atomic<bool> g_irq_in_interrupt{false};

irqreturn_t count_irq(int irq, void* dev)
{
    ++g_irq_calls;
    g_irq_in_interrupt = in_interrupt();
    return IRQ_HANDLED;
}

TEST(Interrupts, RaisedLineRunsTheHandlerAndWaitsForAnIrqsaveRegion)
{
    g_irq_calls = 0;
    ASSERT_EQ(request_threaded_irq(57, count_irq, nullptr, 0, "test", nullptr), 0);
    EXPECT_EQ(request_threaded_irq(57, count_irq, nullptr, 0, "again", nullptr), -EBUSY);
    cx::kernel::raise_irq(57);
    EXPECT_EQ(g_irq_calls, 1);
    EXPECT_TRUE(g_irq_in_interrupt);
    EXPECT_FALSE(in_interrupt());

    spinlock_t lock;
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    cx::kernel::raise_irq(57);
    EXPECT_EQ(g_irq_calls, 1); // held back while interrupts are off
    // Restoring the flags delivers the held interrupt before the call returns, so the count is
    // already 2 on the next line.
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_EQ(g_irq_calls, 2);
    free_irq(57, nullptr);
}

std::vector<int> g_reboot_order;

int note_a(notifier_block*, unsigned long, void*)
{
    g_reboot_order.push_back(1);
    return NOTIFY_DONE;
}
int note_b(notifier_block*, unsigned long, void*)
{
    g_reboot_order.push_back(2);
    return NOTIFY_DONE;
}
int note_c(notifier_block*, unsigned long, void*)
{
    g_reboot_order.push_back(3);
    return NOTIFY_DONE;
}

TEST(RebootNotifier, RunsByPriorityThenRegistrationOrder)
{
    // The third field is the priority: c with 10 runs first, while a and b tie at 0 and keep their
    // order of registration, giving 3, 1, 2.
    notifier_block a{note_a, nullptr, 0}, b{note_b, nullptr, 0}, c{note_c, nullptr, 10};
    register_reboot_notifier(&a);
    register_reboot_notifier(&b);
    register_reboot_notifier(&c);
    EXPECT_EQ(cx::kernel::kernel_restart(SYS_RESTART), 3);
    EXPECT_EQ(g_reboot_order, (std::vector<int>{3, 1, 2}));
    unregister_reboot_notifier(&a);
    unregister_reboot_notifier(&b);
    unregister_reboot_notifier(&c);
    EXPECT_EQ(cx::kernel::kernel_restart(SYS_RESTART), 0);
}

TEST(BigKernelLock, SameTaskMayTakeItAgain)
{
    EXPECT_EQ(kernel_locked(), 0);
    lock_kernel();
    lock_kernel();
    EXPECT_EQ(kernel_locked(), 1);
    std::atomic<bool> other_got_it{false};
    std::thread t([&] {
        lock_kernel();
        other_got_it = true;
        unlock_kernel();
    });
    msleep(5);
    EXPECT_FALSE(other_got_it);
    // The lock counts its depth: after two takes this release still leaves it held. Only the
    // second one lets the other thread in, so the join has to come after it.
    unlock_kernel();
    EXPECT_EQ(kernel_locked(), 1);
    unlock_kernel();
    EXPECT_EQ(kernel_locked(), 0);
    t.join();
    EXPECT_TRUE(other_got_it);
}

TEST(Clocks, RememberRatesByName)
{
    clk* c = clk_get(nullptr, "emmc");
    EXPECT_EQ(clk_set_rate(c, 50000000), 0);
    EXPECT_EQ(clk_enable(c), 0);
    // A second lookup of the same name must see the rate set through the first handle.
    EXPECT_EQ(clk_get_rate(clk_get(nullptr, "emmc")), 50000000u);
}

} // namespace
