// Mutexes, spin locks and the big kernel lock as real host locks. The irqsave forms of the spin
// lock also disable "interrupts" on the calling thread (see irq.cpp), so that an interrupt a model
// raises from inside the locked region runs after the outermost restore, never inside it.
#include <mutex>

#include "kapi.h"
#include "task.h"

void mutex_init(struct mutex* lock) { }
// A contended mutex blocks its task (it leaves the run queue count until it gets the lock).
void mutex_lock(struct mutex* lock)
{
    if (lock->m.try_lock())
        return;
    get_current();
    cx::kernel::detail::BlockedScope blocked;
    lock->m.lock();
}
int mutex_lock_interruptible(struct mutex* lock)
{
    mutex_lock(lock);
    return 0;
}
int mutex_trylock(struct mutex* lock) { return lock->m.try_lock() ? 1 : 0; }
void mutex_unlock(struct mutex* lock) { lock->m.unlock(); }

void spin_lock_init(spinlock_t* lock) { }
void spin_lock(spinlock_t* lock) { lock->m.lock(); }
void spin_unlock(spinlock_t* lock) { lock->m.unlock(); }

void cx_spin_lock_irqsave(spinlock_t* lock, unsigned long* flags)
{
    local_irq_disable();
    lock->m.lock();
    *flags = 1;
}

void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags)
{
    lock->m.unlock();
    local_irq_enable();
}

namespace {
std::recursive_mutex& big_kernel_lock()
{
    static std::recursive_mutex* bkl = new std::recursive_mutex;
    return *bkl;
}
} // namespace

namespace {
thread_local int tls_bkl_depth = 0; // how often this task holds the big lock
} // namespace

void lock_kernel(void)
{
    big_kernel_lock().lock();
    ++tls_bkl_depth;
}

void unlock_kernel(void)
{
    --tls_bkl_depth;
    big_kernel_lock().unlock();
}

int kernel_locked(void) { return tls_bkl_depth > 0 ? 1 : 0; }
