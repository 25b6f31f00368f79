// The request operations given to the base driver: queued writes, reads with the pending writes
// laid over them, and the sync request.
//
// A buffered write either extends the queued tail write (contiguous sectors, same kind, its data
// ending exactly at memCur, at most 256 sectors in all, no wrap to memStart) or becomes a new
// request; the data are copied and the request changed under the queue lock, so the thread never
// takes a half-extended tail. A write larger than half the pool goes in pieces (see
// cxnand_buffer.h). Writes arriving after the reboot hook are dropped and still reported as done,
// with a pool or without.
//
// A read first looks for a pending write that covers it whole; otherwise it reads the storage
// under the token and lays the pending writes over the result. A reader into kernel memory that
// finds the token busy hands its read to the thread instead of waiting; once the thread has ended
// it reads directly under the token, where it finds the storage closed.
//
// Results: a read the storage failed returns -EIO (the pending writes are still laid over the
// rest); writes are refused at once with -EROFS while the FTL is read-only and with -ESHUTDOWN
// after the reboot hook. A queued write's own failure comes later, at the next sync (see
// cxnand_buffer.h).
#include <cstring>

#include "frontend/cxnand_buffer.h"
#include "frontend/storage_api.h"
#include "ftl/ftl.h"

u32 cxnand_drain_waiters;
u32 cxnand_storage_closed;
u32 cxnand_write_errors;
u32 cxnand_read_only;

void cxnand_note_read_only(void)
{
    cxnand_flag_store(&cxnand_read_only, !gUseEmmc && FtlReadOnly() != 0 ? 1 : 0);
}

// ---- overlay of pending writes (queue lock held) ----

static void cxnand_overlay_one(const struct BufferReq* w, s32 sector, u32 count, u8* buf)
{
    s32 wEnd = w->sector + static_cast<s32>(w->count);
    s32 end = sector + static_cast<s32>(count);
    if (w->sector < sector && wEnd > sector) {
        u32 n = static_cast<u32>(wEnd - sector);
        if (n > count)
            n = count;
        memcpy(buf, w->buf + static_cast<u32>(sector - w->sector) * 512, n * 512);
    } else if (sector <= w->sector && w->sector < end) {
        u32 n = static_cast<u32>(end - w->sector);
        if (n > w->count)
            n = w->count;
        memcpy(buf + static_cast<u32>(w->sector - sector) * 512, w->buf, n * 512);
    }
}

void cxnand_read_buffer(s32 sector, u32 count, u8* buf)
{
    if (gcxnand_buffer.curWriteReq != nullptr)
        cxnand_overlay_one(gcxnand_buffer.curWriteReq, sector, count, buf);
    if (gcxnand_buffer.writeQueue.count == 0)
        return;
    for (struct BufferReq* w = gcxnand_buffer.writeQueue.head; w != nullptr; w = w->next)
        cxnand_overlay_one(w, sector, count, buf);
}

static bool cxnand_covers(const struct BufferReq* w, s32 sector, u32 count)
{
    return w->sector <= sector
        && w->sector + static_cast<s32>(w->count) >= sector + static_cast<s32>(count);
}

s32 cxnand_pre_read_buffer(s32 sector, u32 count, u8* buf)
{
    bool covered = gcxnand_buffer.curWriteReq != nullptr
        && cxnand_covers(gcxnand_buffer.curWriteReq, sector, count);
    if (gcxnand_buffer.writeQueue.count > 0)
        for (struct BufferReq* w = gcxnand_buffer.writeQueue.head; !covered && w != nullptr;
             w = w->next)
            covered = cxnand_covers(w, sector, count);
    if (!covered)
        return 0;
    cxnand_read_buffer(sector, count, buf);
    return 1;
}

// ---- writes ----

void cxnand_queue_write_sync(s32 n)
{
    unsigned long flags;
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    s32 count = gcxnand_buffer.writeQueue.count;
    s32 target = count > n ? count - n : 1;
    while (gcxnand_buffer.writeQueue.count > target && !cxnand_thread_ended) {
        spin_unlock_irqrestore(&cxnand_queue_lock, flags);
        cxnand_buffer_thread_wake_up();
        msleep(1);
        spin_lock_irqsave(&cxnand_queue_lock, flags);
    }
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
}

void cxnand_queue_drain(void)
{
    unsigned long flags;
    __atomic_add_fetch(&cxnand_drain_waiters, 1, __ATOMIC_ACQ_REL);
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    while ((gcxnand_buffer.writeQueue.count > 0 || gcxnand_buffer.curWriteReq != nullptr)
        && !cxnand_thread_ended) {
        spin_unlock_irqrestore(&cxnand_queue_lock, flags);
        cxnand_buffer_thread_wake_up();
        msleep(1);
        spin_lock_irqsave(&cxnand_queue_lock, flags);
    }
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    __atomic_sub_fetch(&cxnand_drain_waiters, 1, __ATOMIC_ACQ_REL);
}

// Whether the write may join the queued tail: contiguous, same kind, its data ending at memCur
// and the merged request at most BUFFER_MERGE_MAX sectors (queue lock held).
static bool cxnand_tail_joins(const struct BufferReq* tail, u32 sector, u32 count, u32 kind)
{
    return gcxnand_buffer.writeQueue.count > 0 && tail == gcxnand_buffer.writeQueue.tail
        && static_cast<u32>(tail->sector) + tail->count == sector && (tail->kind & 0xFF) == kind
        && tail->buf + tail->count * 512 == gcxnand_buffer.memCur
        && tail->count + count <= BUFFER_MERGE_MAX;
}

// Extends the queued tail with the write when it may join. Entered and left with the queue lock
// held; may release it while waiting for space. Returns whether the write was merged.
static bool cxnand_merge_tail(u32 sector, u32 count, const u8* data, u32 kind, unsigned long* flags)
{
    struct CxnandBuffer* b = &gcxnand_buffer;
    u32 bytes = count * 512;
    struct BufferReq* tail = b->writeQueue.tail;
    if (!cxnand_tail_joins(tail, sector, count, kind))
        return false;
    while (cxnand_buffer_largest() < static_cast<s32>(bytes)) {
        spin_unlock_irqrestore(&cxnand_queue_lock, *flags);
        cxnand_wait_for_space();
        spin_lock_irqsave(&cxnand_queue_lock, *flags);
        if (cxnand_flag_load(&b->running) == 0)
            return false;
    }
    if (!cxnand_tail_joins(tail, sector, count, kind) || b->AlignSize < bytes)
        return false;
    b->memCur += bytes;
    if (b->memCur >= b->memEnd)
        b->memCur = b->memStart;
    b->AlignSize -= bytes;
    b->FreeSize -= bytes;
    memcpy(tail->buf + tail->count * 512, data, bytes);
    tail->count += count;
    return true;
}

// Queues one piece of a buffered write (writer mutex held). Returns whether it was queued (not
// once the reboot hook has stopped the service).
static bool cxnand_queue_piece(u32 sector, u32 count, const u8* data, u32 kind)
{
    unsigned long flags;
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    if (cxnand_flag_load(&gcxnand_buffer.running) == 0) {
        spin_unlock_irqrestore(&cxnand_queue_lock, flags);
        return false;
    }
    if (cxnand_merge_tail(sector, count, data, kind, &flags)) {
        spin_unlock_irqrestore(&cxnand_queue_lock, flags);
        return true;
    }
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);

    struct BufferReq* req = cxnand_get_free_req(count * 512);
    if (req == nullptr)
        return false; // the reboot hook has stopped the service: the write is dropped
    bool queued = false;
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    if (cxnand_flag_load(&gcxnand_buffer.running) == 0) {
        cxnand_put_free_req(req);
    } else {
        queued = true;
        req->sector = static_cast<s32>(sector);
        req->count = count;
        req->kind = kind | (count > BUFFER_LONG_WRITE ? BUFFER_REQ_LONG : 0);
        req->done = nullptr;
        memcpy(req->buf, data, count * 512);
        cxnand_queue_append(&gcxnand_buffer.writeQueue, req);
    }
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    return queued;
}

u32 cxnand_largest_piece(u32 poolBytes) { return poolBytes / 2 / 512; }

// A write straight to the storage in the caller (writer mutex held): 0, -ESHUTDOWN, -EROFS when
// the FTL was read-only before it (nothing written), or -EIO when the storage failed it (each of
// its sectors then holds old or new data).
static s32 cxnand_write_now(u32 sector, u32 count, void* buf, u32 image)
{
    if (cxnand_storage_closed)
        return -ESHUTDOWN;
    cxnand_note_read_only();
    if (cxnand_flag_load(&cxnand_read_only) != 0)
        return -EROFS;
    s32 result = image != 0 ? NandWriteImage(sector, count, buf) : NandWrite(sector, count, buf);
    cxnand_note_read_only();
    return result != 0 ? -EIO : 0;
}

s32 cxnand_queue_write(u32 sector, u32 count, void* buf, u32 image)
{
    if (!cxnand_buffer_enable) {
        // Unbuffered, a write after the reboot hook is refused as a buffered one is: the storage
        // is being (or has been) shut down.
        mutex_lock(&gcxnand_buffer.lock);
        s32 result = -ESHUTDOWN;
        if (cxnand_flag_load(&gcxnand_buffer.running) != 0)
            result = cxnand_write_now(sector, count, buf, image);
        mutex_unlock(&gcxnand_buffer.lock);
        return result;
    }
    if (cxnand_flag_load(&gcxnand_buffer.running) == 0)
        return -ESHUTDOWN;
    // The FTL takes no more writes: refused before anything is acknowledged.
    if (cxnand_flag_load(&cxnand_read_only) != 0)
        return -EROFS;
    cxnand_buffer_thread_wake_up();
    mutex_lock(&gcxnand_buffer.lock);
    unsigned long flags;
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    bool syncOwed = cxnand_flag_load(&gcxnand_buffer.syncRequest) != 0;
    cxnand_flag_store(&gcxnand_buffer.syncRequest, 0);
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);

    u32 kind = image != 0 ? BUFFER_REQ_IMAGE : BUFFER_REQ_WRITE;
    u32 maxPiece
        = cxnand_largest_piece(static_cast<u32>(gcxnand_buffer.memEnd - gcxnand_buffer.memStart));
    const u8* data = static_cast<const u8*>(buf);
    bool queued = true;
    for (u32 done = 0; done < count && queued;) {
        u32 n = count - done < maxPiece ? count - done : maxPiece;
        queued = cxnand_queue_piece(sector + done, n, data + done * 512, kind);
        done += n;
    }
    mutex_unlock(&gcxnand_buffer.lock);
    if (syncOwed)
        cxnand_queue_write_sync(BUFFER_REQ_COUNT);
    return queued ? 0 : -ESHUTDOWN;
}

s32 cxnand_direct_write(u32 sector, u32 count, void* buf)
{
    mutex_lock(&gcxnand_buffer.lock);
    if (cxnand_buffer_enable)
        cxnand_queue_drain();
    wait_for_completion(&cxnand_ops_done);
    s32 result = cxnand_write_now(sector, count, buf, 0);
    complete(&cxnand_ops_done);
    mutex_unlock(&gcxnand_buffer.lock);
    return result;
}

void cxnand_write_cache_en(u32 enable)
{
    mutex_lock(&gcxnand_buffer.lock);
    wait_for_completion(&cxnand_ops_done);
    // Switched off, the FTL logs its held-back page (unbuffered, this is the flush of a sync). A
    // page it could not log is a write the storage failed: counted like one, so that the sync
    // reports it instead of taking a page in RAM only for durable.
    if (!gUseEmmc && !cxnand_storage_closed && FtlDelayWriteCacheEn(enable) != 0) {
        unsigned long flags;
        spin_lock_irqsave(&cxnand_queue_lock, flags);
        cxnand_write_errors++;
        spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    }
    complete(&cxnand_ops_done);
    mutex_unlock(&gcxnand_buffer.lock);
}

void cxnand_buffer_sync(void)
{
    if (cxnand_flag_load(&gcxnand_buffer.running) != 0)
        cxnand_flag_store(&gcxnand_buffer.syncRequest, 1);
}

void cxnand_buffer_shutdown(void) { }

// ---- reads ----

// The storage read of a request: -EIO when any of it failed, -ESHUTDOWN once the storage is
// closed. Token held (or the writer mutex when unbuffered).
s32 cxnand_storage_read(u32 sector, u32 count, void* buf)
{
    if (cxnand_storage_closed)
        return -ESHUTDOWN;
    return NandRead(sector, count, buf) != 0 ? -EIO : 0;
}

// Reads the storage under the token and lays the pending writes over the result.
static s32 cxnand_read_direct(u32 sector, u32 count, void* buf, bool haveToken)
{
    if (!haveToken)
        wait_for_completion(&cxnand_ops_done);
    s32 result = cxnand_storage_read(sector, count, buf);
    unsigned long flags;
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    cxnand_read_buffer(static_cast<s32>(sector), count, static_cast<u8*>(buf));
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    complete(&cxnand_ops_done);
    return result;
}

// Hands the read to the thread and waits for it. Returns false when the thread did not execute it
// (it had ended), so that the caller reads directly; else the read's result is in *result.
static bool cxnand_read_by_thread(u32 sector, u32 count, void* buf, s32* result)
{
    struct completion done;
    init_completion(&done);
    struct BufferReq* req = cxnand_get_free_req(0);
    unsigned long flags;
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    if (cxnand_thread_ended) {
        cxnand_put_free_req(req);
        spin_unlock_irqrestore(&cxnand_queue_lock, flags);
        return false;
    }
    req->kind = BUFFER_REQ_READ;
    req->buf = static_cast<u8*>(buf);
    req->sector = static_cast<s32>(sector);
    req->count = count;
    req->done = &done;
    req->result = 0;
    cxnand_queue_append(&gcxnand_buffer.readQueue, req);
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    cxnand_buffer_thread_wake_up();
    wait_for_completion(&done);
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    bool executed = req->kind == BUFFER_REQ_READ;
    *result = req->result;
    req->buf = nullptr; // the caller's buffer, not a pool slice
    cxnand_put_free_req(req);
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);
    return executed;
}

s32 cxnand_queue_read(u32 sector, u32 count, void* buf)
{
    if (!cxnand_buffer_enable) {
        mutex_lock(&gcxnand_buffer.lock);
        s32 result = cxnand_storage_read(sector, count, buf);
        mutex_unlock(&gcxnand_buffer.lock);
        return result;
    }
    unsigned long flags;
    spin_lock_irqsave(&cxnand_queue_lock, flags);
    if (gcxnand_buffer.writeQueue.count > 0 || gcxnand_buffer.curWriteReq != nullptr) {
        if (cxnand_flag_load(&gcxnand_buffer.syncRequest) == 1) {
            cxnand_flag_store(&gcxnand_buffer.syncRequest, 0);
            spin_unlock_irqrestore(&cxnand_queue_lock, flags);
            cxnand_queue_write_sync(BUFFER_REQ_COUNT);
            spin_lock_irqsave(&cxnand_queue_lock, flags);
        }
        if (cxnand_pre_read_buffer(static_cast<s32>(sector), count, static_cast<u8*>(buf))) {
            spin_unlock_irqrestore(&cxnand_queue_lock, flags);
            return 0;
        }
    }
    spin_unlock_irqrestore(&cxnand_queue_lock, flags);

    if (try_wait_for_completion(&cxnand_ops_done))
        return cxnand_read_direct(sector, count, buf, true);
    s32 result = 0;
    if (virt_addr32(buf) >= KERNEL_SPACE_START
        && cxnand_read_by_thread(sector, count, buf, &result))
        return result;
    return cxnand_read_direct(sector, count, buf, false);
}
