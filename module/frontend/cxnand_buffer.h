// The request queues and the write-back buffer thread.
//
// The base driver hands every block read and write here. A write is copied into the pool the base
// driver lent and acknowledged at once; the thread cxnand_buffer_thread later writes the queued
// requests to the storage API in arrival order, merging contiguous writes whose data lie back to
// back in the pool (up to 256 sectors) and holding a lone write back for a while so that its
// successor can join it. A read is served from the storage and then overlaid with every write
// still waiting in the pool, oldest first, so that the newest data lands last; a read that one
// pending write covers whole is answered from the pool alone.
//
// Locks, in this order: the writer mutex `lock` (a buffered writer holds it for its whole call, so
// writers enter the queue one at a time; unbuffered, it serialises every storage call), then the
// queue lock (a spin lock with interrupts off over the queues, the pool fields and curWriteReq,
// never held across a storage call, a sleep or a wait for the token). The access token
// cxnand_ops_done (a completion that starts completed) lets one holder at a time use the storage:
// the thread for each request it executes, a reader around its direct read.
//
// The pool is a ring filled at memCur and freed in allocation order. When nothing is queued the
// free space may lie in two pieces split at memCur, of which the larger holds at least half the
// pool, so a write larger than half the pool is queued in pieces of at most that size (in order,
// and free to merge with each other as any contiguous writes).
//
// Without a pool (unbuffered), reads and writes run in the caller under `lock` and the thread
// only sleeps.
//
// Failures reach the caller. The request operations return 0 or a negative errno: a read that
// the storage could not deliver -EIO; a write refused at once -EROFS (the FTL is read-only:
// nothing written) or -ESHUTDOWN (after the reboot hook); unbuffered, a write the storage failed
// -EIO (each of its sectors holds old or new data). A queued write
// is acknowledged before it runs, so its failure is counted instead (cxnand_write_errors, shown in
// the buffer report), and the base driver's next sync reports it once, as fsync reports a failed
// write-back. Once the thread has shut the storage down, every read and write is refused with
// -ESHUTDOWN.
#pragma once

#include "kapi.h"

#define BUFFER_REQ_COUNT 2048

// Kinds of request (low byte of BufferReq.kind) and the long-write bit.
#define BUFFER_REQ_NONE   0 // a read handed back unexecuted at the thread's end
#define BUFFER_REQ_READ   1
#define BUFFER_REQ_WRITE  2
#define BUFFER_REQ_IMAGE  22
#define BUFFER_REQ_LONG   0x200 // a write created with more than BUFFER_LONG_WRITE sectors
#define BUFFER_LONG_WRITE 63
#define BUFFER_MERGE_MAX  256 // sectors of one merged request

struct BufferReq {
    u32 kind;
    u8* buf;    // writes: the request's pool slice; reads handed to the thread: the caller's buffer
    s32 sector; // compared as a signed number when writes are overlaid
    u32 count;
    struct BufferReq* next;
    struct completion* done; // reads handed to the thread: signalled once executed
    s32 result;              // reads handed to the thread: 0 or -errno, set before `done`
};

struct BufferQueue {
    s32 count;
    struct BufferReq* head;
    struct BufferReq* tail;
};

struct CxnandBuffer {
    u32 running;     // 1 while buffered writes are accepted; cleared by the reboot hook
    u32 syncRequest; // 1 when a sync has not been honoured by a request yet
    u8* memStart;
    u8* memEnd;
    u8* memCur;    // where the next pool slice is allocated
    u32 FreeSize;  // free pool bytes in total
    u32 AlignSize; // free bytes contiguous from memCur towards memEnd
    struct mutex lock;
    wait_queue_head_t waitQueue; // tasks waiting for pool space or a free record
    struct BufferReq* curWriteReq;
    struct BufferQueue readQueue;
    struct BufferQueue writeQueue;
    struct BufferQueue freeQueue;
    struct task_struct* thread;
    struct BufferReq req[BUFFER_REQ_COUNT];
    struct notifier_block rebootNotifier;
};

extern struct CxnandBuffer gcxnand_buffer;
extern u32 cxnand_buffer_enable;          // 1 with a lent pool, 0 unbuffered
extern struct completion cxnand_ops_done; // the access token
extern spinlock_t cxnand_queue_lock;

// ---- operations given to the base driver ----
s32 cxnand_queue_read(u32 sector, u32 count, void* buf);
s32 cxnand_queue_write(u32 sector, u32 count, void* buf, u32 image);
void cxnand_buffer_sync(void);
void cxnand_buffer_shutdown(void);
// The direct (unqueued) write: waits until no queued write is left (an older queued write must
// not land over it later), then writes under the writer mutex and the token. 0 or -errno.
s32 cxnand_direct_write(u32 sector, u32 count, void* buf);
// The FTL's delayed-write switch, under the writer mutex and the token (the thread switches it
// too). Nothing on the eMMC path or after the shutdown.
void cxnand_write_cache_en(u32 enable);
// Sectors of the largest write piece a pool of poolBytes always takes in the end: half the pool
// (a longer write is queued in pieces of this size). Block layers above split their requests by
// it too.
u32 cxnand_largest_piece(u32 poolBytes);

// ---- start-up and kernel hooks ----
// Builds the record and starts the thread. Returns 0, or -1 when no thread could be created.
s32 cxnand_buffer_init(u8* memStart, u32 memSize);
int cxnand_buffer_reboot(struct notifier_block* nb, unsigned long event, void* data);

// ---- inside the service (queue lock held where stated) ----
void cxnand_buffer_data_init(void);
void cxnand_queue_append(struct BufferQueue* q, struct BufferReq* req);
struct BufferReq* cxnand_queue_take(struct BufferQueue* q);
// Largest slice the pool can hand out now (queue lock held).
s32 cxnand_buffer_largest(void);
// A slice of `bytes` from the ring, or null (queue lock held).
u8* cxnand_buffer_mem_out(u32 bytes);
// Gives an executed write's slice back (queue lock held).
void cxnand_buffer_mem_release(struct BufferReq* req);
// A free record, with a pool slice of `bytes` when bytes != 0; waits for one in 1 ms steps. Null
// only once the reboot hook has stopped accepting writes (a writer then drops its write).
struct BufferReq* cxnand_get_free_req(u32 bytes);
// Joins waitQueue, wakes the thread and sleeps 1 ms: one step of a wait for space or a record.
void cxnand_wait_for_space(void);
// Returns a record (its slice given back first) to freeQueue (queue lock held).
void cxnand_put_free_req(struct BufferReq* req);
// Waits until at most max(count - n, 1) writes are queued (or the thread has ended).
void cxnand_queue_write_sync(s32 n);
// Waits until no write is queued or executing (or the thread has ended); a lone write is executed
// at once rather than held back. The writer mutex is held, so that no new write comes meanwhile.
void cxnand_queue_drain(void);
// Writers waiting in cxnand_queue_drain (the thread then executes a lone write at once).
extern u32 cxnand_drain_waiters;
// Lays the pending writes over buf, the executing one first, then oldest to newest (queue lock).
void cxnand_read_buffer(s32 sector, u32 count, u8* buf);
// When one pending write covers the whole range: the overlay over buf, and 1; else 0 (queue lock).
s32 cxnand_pre_read_buffer(s32 sector, u32 count, u8* buf);
// Executes a request: its storage call's result (0, or the storage API's failure), -1 for an
// unknown kind. Token held.
s32 do_cxnand_queue_request(struct BufferReq* req);
// The storage read of a request: 0, -EIO when any piece failed, -ESHUTDOWN once the storage is
// closed. Token held (the writer mutex when unbuffered).
s32 cxnand_storage_read(u32 sector, u32 count, void* buf);
void cxnand_buffer_wake_up(void);
void cxnand_buffer_thread_wake_up(void);
// 1 once the thread has ended (queue lock held to read it consistently).
extern u32 cxnand_thread_ended;
// 1 once the thread has shut the storage down (set and read under the token, or the writer mutex
// when unbuffered): no storage call may follow.
extern u32 cxnand_storage_closed;
// Queued writes the storage failed since the start (queue lock held); never goes down.
extern u32 cxnand_write_errors;
// 1 while the FTL is read-only (it takes no more writes): set by whoever last called the
// storage, read by writers without the token (cxnand_flag_load).
extern u32 cxnand_read_only;
// After a storage call (token or writer mutex held): notes whether the FTL went read-only.
void cxnand_note_read_only(void);

int cxnand_buffer_thread(void* data);

// running and syncRequest are also changed outside the queue lock (reboot hook, sync operation):
// every access goes through these.
inline u32 cxnand_flag_load(const u32* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
inline void cxnand_flag_store(u32* flag, u32 value)
{
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}
