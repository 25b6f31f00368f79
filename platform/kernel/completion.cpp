// Completions count: each complete() lets exactly one wait through, so a completion that starts
// completed works as a token handed between tasks.
#include <chrono>

#include "kapi.h"
#include "platform_clock.h"
#include "task.h"

void init_completion(struct completion* x)
{
    std::lock_guard guard(x->m);
    x->done = 0;
}

void complete(struct completion* x)
{
    std::lock_guard guard(x->m);
    // Saturates, since wrapping to 0 would discard every completion not yet taken.
    if (x->done != ~0u)
        ++x->done;
    x->cv.notify_one();
}

void complete_all(struct completion* x)
{
    std::lock_guard guard(x->m);
    // Half the range lets about two billion waits through, each still taking one, and leaves
    // complete() room to count up.
    x->done = ~0u / 2;
    x->cv.notify_all();
}

void wait_for_completion(struct completion* x)
{
    std::unique_lock guard(x->m);
    if (x->done == 0) {
        get_current();
        cx::kernel::detail::BlockedScope blocked;
        // Rechecked on each wake, as another waiter may have taken the count first.
        x->cv.wait(guard, [x] { return x->done > 0; });
    }
    --x->done;
}

unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout)
{
    uint64_t deadline = cx::kernel::detail::platform_ns() + uint64_t{timeout} * 10000000u;
    std::unique_lock guard(x->m);
    get_current();
    cx::kernel::detail::BlockedScope blocked;
    while (x->done == 0) {
        // Recomputed on each pass because the scale may change: if it rose, the old real deadline
        // comes before the platform one and the wait goes on.
        auto real_deadline = cx::kernel::detail::real_time_at(deadline);
        if (x->cv.wait_until(guard, real_deadline) == std::cv_status::timeout
            && cx::kernel::detail::platform_ns() >= deadline && x->done == 0)
            return 0;
    }
    --x->done;
    uint64_t now = cx::kernel::detail::platform_ns();
    unsigned long left
        = now >= deadline ? 0 : static_cast<unsigned long>((deadline - now) / 10000000u);
    // 0 is kept for a time-out, so success with under one tick left returns 1.
    return left == 0 ? 1 : left;
}

bool try_wait_for_completion(struct completion* x)
{
    std::lock_guard guard(x->m);
    if (x->done == 0)
        return false;
    --x->done;
    return true;
}

// Takes nothing from the count, so a later wait can still block if another task gets there first.
bool completion_done(struct completion* x)
{
    std::lock_guard guard(x->m);
    return x->done != 0;
}
