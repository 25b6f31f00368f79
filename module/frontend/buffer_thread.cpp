// The write-back thread, the service's start-up and its end at reboot.
//
// The thread works in bursts: while there is work (a read handed to it, more than one queued
// write, or a lone write that has been held back long enough or that a sync waits for) it takes
// the token and executes one request at a time, reads first, for at most 100 writes or until its
// deadline (100 ticks after its last sleep), then sleeps 1 ms. A lone queued write is held back
// in sleeps of 100 ms, up to 20 of them, so that a successor can join it; a pending sync request
// ends the holding at once, so that a sync does not wait out the hold-back. After the last
// queued write it flushes the FTL's held-back page and re-arms delayed writing, so that an
// empty queue means everything acknowledged is on the flash.
//
// At reboot the hook stops accepting writes and stops the thread, which drains both queues under
// the token and the big kernel lock and shuts the storage down. A reader that holds the token at
// that moment is waited for: every write acknowledged before the reboot reaches the storage,
// whatever readers do. Reads still queued at its very end are handed back unexecuted; their
// readers then find the storage closed.
//
// A queued write that the storage fails has been acknowledged long ago: the thread logs it and
// counts it in cxnand_write_errors, which the base driver's next sync reports.
#include "frontend/cxnand_buffer.h"
#include "frontend/module_entry.h"
#include "frontend/storage_api.h"
#include "ftl/ftl.h"
#include "nand/nand_api.h"

#define BUFFER_BURST_MAX     99 // writes a burst may execute beyond which the thread sleeps
#define BUFFER_LINGER_MAX    19 // long sleeps on a lone write beyond which it is executed
#define BUFFER_LONG_SLEEP_MS 100
#define BUFFER_FIRST_TICKS   200
#define BUFFER_BURST_TICKS   100

u32 cxnand_thread_ended;

void cxnand_buffer_wake_up(void) { wake_up_all(&gcxnand_buffer.waitQueue); }

void cxnand_buffer_thread_wake_up(void)
{
    struct task_struct* thread = __atomic_load_n(&gcxnand_buffer.thread, __ATOMIC_ACQUIRE);
    if (thread != nullptr)
        wake_up_process(thread);
}

s32 do_cxnand_queue_request(struct BufferReq* req)
{
    switch (req->kind & 0xFF) {
    case BUFFER_REQ_WRITE: {
        if (req->kind & BUFFER_REQ_LONG)
            FlashWaitBusyScheduleEn = 0;
        s32 result = NandWrite(static_cast<u32>(req->sector), req->count, req->buf);
        FlashWaitBusyScheduleEn = 1;
        return result;
    }
    case BUFFER_REQ_IMAGE:
        return NandWriteImage(static_cast<u32>(req->sector), req->count, req->buf);
    case BUFFER_REQ_READ:
        return NandRead(static_cast<u32>(req->sector), req->count, req->buf);
    default:
        return -1;
    }
}

// Executes the head of readQueue: read, overlay, signal. Token held; queue lock held on entry and
// exit.
static void cxnand_thread_read(unsigned long* flags)
{
    struct BufferReq* req = cxnand_queue_take(&gcxnand_buffer.readQueue);
    spin_unlock_irqrestore(&cxnand_queue_lock, *flags);
    s32 result = do_cxnand_queue_request(req) != 0 ? -EIO : 0;
    spin_lock_irqsave(&cxnand_queue_lock, *flags);
    req->result = result;
    cxnand_read_buffer(req->sector, req->count, req->buf);
    if (req->done != nullptr)
        complete(req->done);
}

// Executes the head of writeQueue; after the last queued write the FTL's held-back page is
// logged before the write's pool space is given back. A failure is counted before the space is
// given back, so that a sync that sees the queue drained also sees the failure. Token held; queue
// lock held on entry and exit.
static void cxnand_thread_write(unsigned long* flags)
{
    struct BufferReq* req = cxnand_queue_take(&gcxnand_buffer.writeQueue);
    gcxnand_buffer.curWriteReq = req;
    spin_unlock_irqrestore(&cxnand_queue_lock, *flags);
    s32 result = do_cxnand_queue_request(req);
    cxnand_note_read_only();
    if (result != 0)
        printk("cxnand_buffer write error: sector = %x count = %x ret = %d\n",
            static_cast<u32>(req->sector), req->count, static_cast<int>(result));
    spin_lock_irqsave(&cxnand_queue_lock, *flags);
    if (result != 0)
        cxnand_write_errors++;
    bool last = gcxnand_buffer.writeQueue.count == 0;
    spin_unlock_irqrestore(&cxnand_queue_lock, *flags);
    // A held page the flush could not log is a write the storage failed: counted like one, so
    // that the sync waiting for this flush reports it.
    const bool flushFailed = last && !gUseEmmc && FtlDelayWriteCacheEn(0) != 0;
    if (last && !gUseEmmc)
        FtlDelayWriteCacheEn(1);
    spin_lock_irqsave(&cxnand_queue_lock, *flags);
    if (flushFailed)
        cxnand_write_errors++;
    gcxnand_buffer.curWriteReq = nullptr;
    cxnand_put_free_req(req);
}

// Whether the thread has a request to execute now (queue lock held).
static bool cxnand_thread_has_work(u32 burst, unsigned long deadline, u32 linger)
{
    struct CxnandBuffer* b = &gcxnand_buffer;
    if (burst > BUFFER_BURST_MAX || time_after(jiffies, deadline) || !cxnand_flag_load(&b->running))
        return false;
    if (b->readQueue.count != 0 || b->writeQueue.count > 1)
        return true;
    return b->writeQueue.count == 1
        && (linger > BUFFER_LINGER_MAX || cxnand_flag_load(&b->syncRequest) != 0
            || cxnand_flag_load(&cxnand_drain_waiters) != 0);
}

// Drains both queues and shuts the storage down. Entered without the queue lock. A reader that
// holds the token is waited for rather than given up on: giving up would lose every write still
// queued.
static void cxnand_thread_shutdown(void)
{
    struct CxnandBuffer* b = &gcxnand_buffer;
    unsigned long flags;
    lock_kernel();
    // Unbuffered, writers reach the storage under the writer mutex rather than the token (taken
    // first, in the writers' order).
    if (!cxnand_buffer_enable)
        mutex_lock(&b->lock);
    if (!try_wait_for_completion(&cxnand_ops_done)) {
        printk("cxnand_buffer_shutdown nand flash nor ready ,count = %d!!\n", 10);
        wait_for_completion(&cxnand_ops_done);
    }
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    printk("cxnand_buffer_shutdown pWriteQueue->count = %d!!\n", b->writeQueue.count);
    while (b->writeQueue.count > 0)
        cxnand_thread_write(&flags);
    printk("cxnand_buffer_shutdown pReadQueue->count = %d!!\n", b->readQueue.count);
    while (b->readQueue.count > 0)
        cxnand_thread_read(&flags);
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    NandDeInit();
    cxnand_storage_closed = 1;
    complete(&cxnand_ops_done);
    if (!cxnand_buffer_enable)
        mutex_unlock(&b->lock);
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    cxnand_thread_ended = 1;
    while (b->readQueue.count > 0) {
        struct BufferReq* req = cxnand_queue_take(&b->readQueue);
        req->kind = BUFFER_REQ_NONE;
        complete(req->done);
    }
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    unlock_kernel();
}

int cxnand_buffer_thread(void* data)
{
    struct CxnandBuffer* b = static_cast<struct CxnandBuffer*>(data);
    unsigned long flags;
    set_user_nice(current, -1);
    unsigned long deadline = jiffies + BUFFER_FIRST_TICKS;
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    u32 burst = 0;
    u32 linger = 0;
    while (!kthread_should_stop()) {
        if (!cxnand_thread_has_work(burst, deadline, linger)) {
            set_current_state(TASK_INTERRUPTIBLE);
            s32 queued = b->writeQueue.count;
            spin_unlock_irqrestore(&cxnand_queue_lock, flags);
            cxnand_buffer_wake_up();
            if (queued == 1) {
                msleep_interruptible(BUFFER_LONG_SLEEP_MS);
                linger++;
            } else {
                msleep_interruptible(1);
            }
            deadline = jiffies + BUFFER_BURST_TICKS;
            spin_lock_irqsave(&cxnand_queue_lock, flags);
            burst = 0;
            continue;
        }
        cxnand_buffer_wake_up();
        spin_unlock_irqrestore(&cxnand_queue_lock, flags);
        wait_for_completion(&cxnand_ops_done);
        spin_lock_irqsave(&cxnand_queue_lock, flags);
        if (b->readQueue.count != 0) {
            cxnand_thread_read(&flags);
        } else if (b->writeQueue.count != 0) {
            cxnand_thread_write(&flags);
            burst++;
        }
        cxnand_buffer_wake_up();
        linger = 0;
        spin_unlock_irqrestore(&cxnand_queue_lock, flags);
        complete(&cxnand_ops_done);
        spin_lock_irqsave(&cxnand_queue_lock, flags);
    }
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    cxnand_thread_shutdown();
    printk("cxnand_buffer_thread exit ... done\n");
    return 0;
}

s32 cxnand_buffer_init(u8* memStart, u32 memSize)
{
    struct CxnandBuffer* b = &gcxnand_buffer;
    cxnand_buffer_data_init();
    // A pool too small for two sectors could never hold a write: treated as no pool.
    cxnand_buffer_enable = memStart != nullptr && memSize >= 2 * 512;
    cxnand_flag_store(&b->running, 1);
    cxnand_flag_store(&b->syncRequest, 0);
    if (!cxnand_buffer_enable)
        memSize = 0; // no pool to account for
    b->memStart = memStart;
    b->memEnd = memStart + memSize;
    b->memCur = memStart;
    b->FreeSize = b->AlignSize = memSize;
    cxnand_storage_closed = 0;
    cxnand_write_errors = 0;
    cxnand_note_read_only();
    mutex_init(&b->lock);
    init_waitqueue_head(&b->waitQueue);
    init_completion(&cxnand_ops_done);
    complete(&cxnand_ops_done);
    b->rebootNotifier.notifier_call = cxnand_buffer_reboot;
    b->rebootNotifier.priority = 0;
    register_reboot_notifier(&b->rebootNotifier);
    struct task_struct* thread = kthread_run(cxnand_buffer_thread, b, "%s", "cxnand_buffer");
    if (thread == nullptr || IS_ERR(thread)) {
        // The load fails: a reboot must not find the hook of a service that never ran.
        unregister_reboot_notifier(&b->rebootNotifier);
        return -1;
    }
    __atomic_store_n(&b->thread, thread, __ATOMIC_RELEASE);
    return 0;
}

int cxnand_buffer_reboot(struct notifier_block* nb, unsigned long event, void* data)
{
    struct CxnandBuffer* b = &gcxnand_buffer;
    cxnand_slot_store(gp_cxnand_info, CXNAND_SCHED, 0);
    cxnand_flag_store(&b->running, 0);
    struct task_struct* thread = __atomic_exchange_n(&b->thread, nullptr, __ATOMIC_ACQ_REL);
    if (thread != nullptr) {
        int held = kernel_locked();
        if (held)
            unlock_kernel();
        kthread_stop(thread);
        if (held)
            lock_kernel();
    }
    printk("cxnand_buffer_reboot exit !!\n");
    return NOTIFY_DONE;
}
