// The host lock behind the stand-in's spin locks.
//
// A board's spin lock is held for a few instructions, and its waiters spin rather than sleep.
// A plain host mutex puts a waiter to sleep at once, so that every release of a contended lock
// becomes a system call waking a thread on another processor: under many parallel requests
// the thread holding the storage spent most of its time waking others. This lock spins briefly
// first, as the board's waiters do, and only then sleeps; a release wakes only a sleeper.
#pragma once

#include <atomic>

namespace cx::kernel {

class HostSpinLock {
public:
    void lock()
    {
        for (int i = 0; i < kSpins; ++i) {
            int expected = kFree;
            if (state_.load(std::memory_order_relaxed) == kFree
                && state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire))
                return;
            pause();
        }
        // Sleeping: mark the lock so that its release wakes a sleeper.
        while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
            state_.wait(kHeldWithSleepers, std::memory_order_relaxed);
    }
    bool try_lock()
    {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire);
    }
    void unlock()
    {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers)
            state_.notify_one();
    }

private:
    static constexpr int kFree = 0, kHeld = 1, kHeldWithSleepers = 2;
    static constexpr int kSpins = 200;
    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<int> state_{kFree};
};

} // namespace cx::kernel
