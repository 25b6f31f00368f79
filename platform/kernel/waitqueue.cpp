// Wait queues: a list of waiting tasks; waking the queue wakes each task with wake_up_process.
#include <mutex>

#include "kapi.h"

void init_waitqueue_head(wait_queue_head_t* q)
{
    std::lock_guard guard(q->m);
    q->first = nullptr;
}

// Links the caller's own record in at the front without copying it, so it must outlive its time on
// the queue.
void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait)
{
    std::lock_guard guard(q->m);
    wait->next = q->first;
    q->first = wait;
}

void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait)
{
    std::lock_guard guard(q->m);
    // Walking the links themselves lets the head be removed like any other entry; an absent record
    // changes nothing.
    for (wait_queue_t** p = &q->first; *p != nullptr; p = &(*p)->next) {
        if (*p == wait) {
            *p = wait->next;
            wait->next = nullptr;
            return;
        }
    }
}

void wake_up_all(wait_queue_head_t* q)
{
    // Held for the whole walk, so no entry is unlinked midway.
    std::lock_guard guard(q->m);
    for (wait_queue_t* w = q->first; w != nullptr; w = w->next)
        if (w->task != nullptr)
            wake_up_process(w->task);
}
