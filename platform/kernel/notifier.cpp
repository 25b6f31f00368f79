// The reboot notifier chain: callbacks ordered by priority (highest first) and, within one
// priority, in the order they registered. kernel_restart runs them as the board's reboot does.
#include <mutex>

#include "kapi.h"
#include "kernel_control.h"

namespace {

struct RebootChain {
    std::mutex lock;
    notifier_block* head = nullptr;
};

RebootChain& chain()
{
    static RebootChain* c = new RebootChain;
    return *c;
}

} // namespace

int register_reboot_notifier(struct notifier_block* nb)
{
    RebootChain& c = chain();
    std::lock_guard guard(c.lock);
    notifier_block** p = &c.head;
    while (*p != nullptr && (*p)->priority >= nb->priority)
        p = &(*p)->next;
    nb->next = *p;
    *p = nb;
    return 0;
}

int unregister_reboot_notifier(struct notifier_block* nb)
{
    RebootChain& c = chain();
    std::lock_guard guard(c.lock);
    for (notifier_block** p = &c.head; *p != nullptr; p = &(*p)->next) {
        if (*p == nb) {
            *p = nb->next;
            return 0;
        }
    }
    return -ENOENT;
}

namespace cx::kernel {

int kernel_restart(unsigned long action)
{
    // Callbacks may take long (a module's shutdown), so the chain lock is not held while they run;
    // the chain is not changed during a reboot.
    notifier_block* nb;
    {
        RebootChain& c = chain();
        std::lock_guard guard(c.lock);
        nb = c.head;
    }
    int ran = 0;
    while (nb != nullptr) {
        notifier_block* next = nb->next;
        nb->notifier_call(nb, action, nullptr);
        ++ran;
        nb = next;
    }
    return ran;
}

} // namespace cx::kernel
