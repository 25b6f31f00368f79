// The service record's bookkeeping: the three record queues and the pool ring.
//
// The pool is filled at memCur and freed in allocation order. AlignSize is the free space from
// memCur to memEnd, FreeSize all free space; the difference is the free space at memStart, which
// a slice that does not fit behind memCur takes, giving up the fragment behind memCur until the
// ring passes it. Releasing the oldest slice frees up to its end: the free space is then the gap
// from memCur to that end when the live data wrap past memEnd, else the rest of the ring behind
// memCur plus the start of the ring up to that end.
#include <cstring>

#include "frontend/cxnand_buffer.h"

struct CxnandBuffer gcxnand_buffer;
u32 cxnand_buffer_enable;
struct completion cxnand_ops_done;
DEFINE_SPINLOCK(cxnand_queue_lock);

void cxnand_queue_append(struct BufferQueue* q, struct BufferReq* req)
{
    req->next = nullptr;
    if (q->count == 0)
        q->head = req;
    else
        q->tail->next = req;
    q->tail = req;
    q->count++;
}

struct BufferReq* cxnand_queue_take(struct BufferQueue* q)
{
    if (q->count == 0)
        return nullptr;
    struct BufferReq* req = q->head;
    q->head = req->next;
    q->count--;
    req->next = nullptr;
    return req;
}

void cxnand_buffer_data_init(void)
{
    struct CxnandBuffer* b = &gcxnand_buffer;
    b->running = 0;
    b->syncRequest = 0;
    b->memStart = b->memEnd = b->memCur = nullptr;
    b->FreeSize = b->AlignSize = 0;
    b->curWriteReq = nullptr;
    b->readQueue = {};
    b->writeQueue = {};
    b->thread = nullptr;
    memset(b->req, 0, sizeof b->req);
    for (u32 i = 0; i + 1 < BUFFER_REQ_COUNT; i++)
        b->req[i].next = &b->req[i + 1];
    b->freeQueue.count = BUFFER_REQ_COUNT;
    b->freeQueue.head = &b->req[0];
    b->freeQueue.tail = &b->req[BUFFER_REQ_COUNT - 1];
}

s32 cxnand_buffer_largest(void)
{
    s32 align = static_cast<s32>(gcxnand_buffer.AlignSize);
    s32 front = static_cast<s32>(gcxnand_buffer.FreeSize - gcxnand_buffer.AlignSize);
    return align > front ? align : front;
}

u8* cxnand_buffer_mem_out(u32 bytes)
{
    struct CxnandBuffer* b = &gcxnand_buffer;
    if (b->AlignSize >= bytes) {
        u8* slice = b->memCur;
        b->memCur += bytes;
        b->AlignSize -= bytes;
        b->FreeSize -= bytes;
        return slice;
    }
    if (b->FreeSize - b->AlignSize >= bytes) {
        b->AlignSize = b->FreeSize = (b->FreeSize - b->AlignSize) - bytes;
        b->memCur = b->memStart + bytes;
        return b->memStart;
    }
    printk("cxnand_buffer_mem_out error mem->FreeSize = %lx , pmem->AlignSize = %lx ,need size = "
           "%x\n",
        static_cast<unsigned long>(b->FreeSize), static_cast<unsigned long>(b->AlignSize), bytes);
    return nullptr;
}

void cxnand_buffer_mem_release(struct BufferReq* req)
{
    struct CxnandBuffer* b = &gcxnand_buffer;
    if (req->buf == nullptr)
        return;
    u8* end = req->buf + req->count * 512;
    if (end > b->memCur) {
        b->AlignSize = b->FreeSize = static_cast<u32>(end - b->memCur);
    } else {
        b->AlignSize = static_cast<u32>(b->memEnd - b->memCur);
        b->FreeSize = b->AlignSize + static_cast<u32>(end - b->memStart);
    }
    req->buf = nullptr;
}

void cxnand_put_free_req(struct BufferReq* req)
{
    cxnand_buffer_mem_release(req);
    req->kind = BUFFER_REQ_NONE;
    req->done = nullptr;
    cxnand_queue_append(&gcxnand_buffer.freeQueue, req);
}

// Sleeps 1 ms on waitQueue after waking the thread: the wait for space or a record.
void cxnand_wait_for_space(void)
{
    DECLARE_WAITQUEUE(wait, current);
    set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&gcxnand_buffer.waitQueue, &wait);
    cxnand_buffer_thread_wake_up();
    msleep_interruptible(1);
    remove_wait_queue(&gcxnand_buffer.waitQueue, &wait);
}

struct BufferReq* cxnand_get_free_req(u32 bytes)
{
    unsigned long flags;
    for (;;) {
        spin_lock_irqsave(&cxnand_queue_lock, flags);
        if (gcxnand_buffer.freeQueue.count > 0
            && cxnand_buffer_largest() >= static_cast<s32>(bytes)) {
            struct BufferReq* req = cxnand_queue_take(&gcxnand_buffer.freeQueue);
            req->buf = nullptr;
            if (bytes != 0)
                req->buf = cxnand_buffer_mem_out(bytes);
            spin_unlock_irqrestore(&cxnand_queue_lock, flags);
            return req;
        }
        bool stopped = bytes != 0 && cxnand_flag_load(&gcxnand_buffer.running) == 0;
        spin_unlock_irqrestore(&cxnand_queue_lock, flags);
        if (stopped)
            return nullptr;
        cxnand_wait_for_space();
    }
}
