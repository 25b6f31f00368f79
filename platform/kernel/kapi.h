// The kernel services the module calls, on a PC.
//
// The module is kernel code. This header gives it the kernel's names with the semantics it relies
// on, implemented on host threads, locks and clocks:
//   - log: printk (captured line by line), print_hex_dump, dump_stack, panic;
//   - memory: kmalloc/kfree and the page allocator hand out memory from one "kernel arena"; each
//     arena pointer has a 32-bit kernel virtual address at or above 0xC0000000 (virt_addr32) and a
//     bus address 0x60000000 below that. Statics and host heap memory count as below 0xC0000000;
//   - I/O: ioremap returns a window routed to the hardware model attached at that physical base
//     (iomem_bus.h); readl/writel call into the model, an unmapped access aborts loudly;
//   - scheduling: kernel threads, task states, interruptible sleeps that wake_up_process ends
//     early, wait queues, completions that count, mutexes, irqsave spin locks, the big kernel lock;
//   - time: jiffies at HZ = 100 and all sleeps and delays run on a platform clock whose speed the
//     tests set (kernel_control.h), so a 2 s hold-back takes 20 ms at a scale of 1/100;
//   - interrupts (request_threaded_irq), the reboot notifier chain, clocks, streaming DMA mapping
//     and the module information block.
// Names and signatures follow the kernel's so that the module reads as kernel code; types that
// the kernel keeps opaque are small records here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "host_spin_lock.h"

// ---- basic types -------------------------------------------------------------------------------
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef unsigned int gfp_t;
typedef u32 dma_addr_t;
typedef long irqflags_t;

#define __iomem
#define __init
#define __exit
#define __user
#define likely(x)   __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define EXPORT_SYMBOL(sym)

#define EPERM     1
#define ENOENT    2
#define EIO       5
#define ENXIO     6
#define ENOMEM    12
#define EFAULT    14
#define EBUSY     16
#define ENODEV    19
#define EINVAL    22
#define ETIMEDOUT 110

// ---- log ---------------------------------------------------------------------------------------
#define KERN_EMERG   "<0>"
#define KERN_ALERT   "<1>"
#define KERN_CRIT    "<2>"
#define KERN_ERR     "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE  "<5>"
#define KERN_INFO    "<6>"
#define KERN_DEBUG   "<7>"

// Appends to the kernel log. A leading "<n>" level is taken off the line; the text is cut into
// lines at '\n' (a line without one is continued by the next call). Returns the characters
// formatted.
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list args);

enum { DUMP_PREFIX_NONE, DUMP_PREFIX_ADDRESS, DUMP_PREFIX_OFFSET };
// Logs `len` bytes of `buf` as rows of `rowsize` (16 or 32) bytes in groups of `groupsize`
// (1, 2, 4 or 8) bytes, each row after `prefix_str` and the offset or address, with the printable
// characters after the hex when `ascii` is set: the kernel's row format.
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
    int groupsize, const void* buf, size_t len, bool ascii);
// Logs a "[stack dump]" marker line (there is no kernel stack to show).
void dump_stack(void);
// The kernel's fatal-error report: logs "Kernel panic - not syncing: <text>" and ends the process.
[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#define BUG() panic("kernel BUG at %s:%d!", __FILE__, __LINE__)

// ---- memory ------------------------------------------------------------------------------------
#define GFP_KERNEL 0x10u
#define GFP_ATOMIC 0x20u
#define GFP_DMA    0x01u
#define __GFP_ZERO 0x8000u
#define PAGE_SHIFT 12
#define PAGE_SIZE  (1ul << PAGE_SHIFT)

// Kernel arena allocations; null when the arena is exhausted.
void* kmalloc(size_t size, gfp_t flags);
void* kzalloc(size_t size, gfp_t flags);
#define __kmalloc(size, flags) kmalloc((size), (flags))
void kfree(const void* ptr);
// 2^order physically contiguous pages from the arena, as the address value; 0 when none.
unsigned long __get_free_pages(gfp_t flags, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
int get_order(unsigned long size);

// Where kernel space starts in the 3G/1G split: kernel memory lies at or above it.
#define KERNEL_SPACE_START 0xC0000000u

// The 32-bit kernel virtual address of `ptr`: KERNEL_SPACE_START + offset for arena memory; for
// any other memory (module statics, host heap, stack) an address below KERNEL_SPACE_START.
u32 virt_addr32(const volatile void* ptr);
// Bus (physical) address of arena memory: kernel virtual minus 0x60000000 (0 for other memory).
u32 virt_to_phys(const volatile void* ptr);
// Back from a bus address inside the arena to the host pointer (null outside the arena).
void* phys_to_virt(u32 bus_addr);

// ---- I/O windows ---------------------------------------------------------------------------------
#define MT_DEVICE 0
// Maps `size` bytes of physical I/O space at `phys`; null if no model covers the range.
void __iomem* ioremap(u32 phys, size_t size);
void __iomem* __arm_ioremap(unsigned long phys, size_t size, unsigned int mtype);
void iounmap(volatile void __iomem* addr);

u32 readl(const volatile void __iomem* addr);
u16 readw(const volatile void __iomem* addr);
u8 readb(const volatile void __iomem* addr);
void writel(u32 value, volatile void __iomem* addr);
void writew(u16 value, volatile void __iomem* addr);
void writeb(u8 value, volatile void __iomem* addr);
#define __raw_readl  readl
#define __raw_writel writel
void memcpy_toio(volatile void __iomem* dst, const void* src, size_t count);
void memcpy_fromio(void* dst, const volatile void __iomem* src, size_t count);

// ---- tasks and sleeping -------------------------------------------------------------------------
#define TASK_RUNNING         0
#define TASK_INTERRUPTIBLE   1
#define TASK_UNINTERRUPTIBLE 2

struct task_struct; // one per kernel thread or per host thread that calls into the module
struct task_struct* get_current(void);
#define current (get_current())

// Starts a kernel thread running `threadfn(data)`; its name is formatted from `namefmt`.
struct task_struct* kthread_run(int (*threadfn)(void* data), void* data, const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));
// Asks the thread to stop, wakes it, and returns once its function has returned, with its result.
int kthread_stop(struct task_struct* task);
// True in a kernel thread once kthread_stop has been called on it.
bool kthread_should_stop(void);
// Ends an interruptible (or any) sleep of `task` early; returns 1 if it was sleeping.
int wake_up_process(struct task_struct* task);
void set_current_state(long state);
#define __set_current_state set_current_state
void set_user_nice(struct task_struct* task, long nice);
const char* task_name(const struct task_struct* task);

// Sleeps in the current task state for up to `timeout` jiffies; returns the jiffies left when woken
// early, 0 when the time ran out. A task in TASK_RUNNING does not sleep.
long schedule_timeout(long timeout);
void schedule(void);
int cond_resched(void);
void msleep(unsigned int msecs);
// Sleeps `msecs`, ended early by wake_up_process or kthread_stop; returns the milliseconds left.
unsigned long msleep_interruptible(unsigned int msecs);
// Delays (busy on the board; on the platform clock here).
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
void ndelay(unsigned long nsecs);
#define __udelay(usecs) udelay(usecs)

// ---- time ----------------------------------------------------------------------------------------
#define HZ 100
unsigned long cx_kernel_jiffies(void);
#define jiffies (cx_kernel_jiffies())
unsigned long msecs_to_jiffies(unsigned int msecs);
unsigned int jiffies_to_msecs(unsigned long j);
#define time_after(a, b)    ((long)((b) - (a)) < 0)
#define time_before(a, b)   time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)

// ---- locks ---------------------------------------------------------------------------------------
struct mutex {
    std::mutex m;
};
#define DEFINE_MUTEX(name) struct mutex name
void mutex_init(struct mutex* lock);
void mutex_lock(struct mutex* lock);
int mutex_lock_interruptible(struct mutex* lock);
int mutex_trylock(struct mutex* lock);
void mutex_unlock(struct mutex* lock);

// A real lock on the host. The irqsave forms also hold back interrupts raised on this thread
// until the outermost restore, as disabled interrupts do on the board.
typedef struct spinlock {
    cx::kernel::HostSpinLock m;
} spinlock_t;
#define DEFINE_SPINLOCK(name) spinlock_t name
void spin_lock_init(spinlock_t* lock);
void spin_lock(spinlock_t* lock);
void spin_unlock(spinlock_t* lock);
void cx_spin_lock_irqsave(spinlock_t* lock, unsigned long* flags);
void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags);
#define spin_lock_irqsave(lock, flags) cx_spin_lock_irqsave((lock), &(flags))
void local_irq_disable(void);
void local_irq_enable(void);

// The big kernel lock: one global lock that the same task may take again.
void lock_kernel(void);
void unlock_kernel(void);
// Whether the calling task holds the big kernel lock.
int kernel_locked(void);

// ---- completions ---------------------------------------------------------------------------------
// A count of completions: complete() adds one, wait_for_completion() takes one.
struct completion {
    std::mutex m;
    std::condition_variable cv;
    unsigned int done = 0;
};
void init_completion(struct completion* x);
#define INIT_COMPLETION(x) ((x).done = 0)
void complete(struct completion* x);
void complete_all(struct completion* x);
void wait_for_completion(struct completion* x);
// Returns the jiffies left (at least 1) when one was taken, 0 on time-out.
unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout);
// Takes one only if one is available; returns whether it did.
bool try_wait_for_completion(struct completion* x);
bool completion_done(struct completion* x);

// ---- wait queues ---------------------------------------------------------------------------------
struct wait_queue_entry {
    struct task_struct* task = nullptr;
    struct wait_queue_entry* next = nullptr;
};
typedef struct wait_queue_entry wait_queue_t;
struct wait_queue_head {
    std::mutex m;
    struct wait_queue_entry* first = nullptr;
};
typedef struct wait_queue_head wait_queue_head_t;
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name
#define DECLARE_WAITQUEUE(name, tsk) \
    wait_queue_t name { (tsk), nullptr }
void init_waitqueue_head(wait_queue_head_t* q);
void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
// Wakes every task on the queue (wake_up_process on each).
void wake_up_all(wait_queue_head_t* q);
#define wake_up(q)               wake_up_all(q)
#define wake_up_interruptible(q) wake_up_all(q)

// ---- reboot notifier chain -----------------------------------------------------------------------
#define SYS_DOWN      0x0001
#define SYS_RESTART   SYS_DOWN
#define SYS_HALT      0x0002
#define SYS_POWER_OFF 0x0003
#define NOTIFY_DONE   0x0000
#define NOTIFY_OK     0x0001
struct notifier_block {
    int (*notifier_call)(struct notifier_block* nb, unsigned long action, void* data);
    struct notifier_block* next;
    int priority;
};
// Callbacks run by priority, highest first, and in order of registration within one priority.
int register_reboot_notifier(struct notifier_block* nb);
int unregister_reboot_notifier(struct notifier_block* nb);

// ---- interrupts ----------------------------------------------------------------------------------
typedef int irqreturn_t;
#define IRQ_NONE        0
#define IRQ_HANDLED     1
#define IRQ_WAKE_THREAD 2
#define IRQF_DISABLED   0x20
#define IRQF_SHARED     0x80
typedef irqreturn_t (*irq_handler_t)(int irq, void* dev_id);
// Registers `handler` (interrupt context) and `thread_fn` (run after it when the handler returns
// IRQ_WAKE_THREAD) for line `irq`. Returns 0, or -EBUSY when the line is taken.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
    unsigned long flags, const char* name, void* dev_id);
int request_irq(
    unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id);
void free_irq(unsigned int irq, void* dev_id);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
bool in_interrupt(void);

// ---- clocks --------------------------------------------------------------------------------------
struct clk;
struct device;
#define IS_ERR(ptr)  ((unsigned long)(ptr) >= (unsigned long)-4095)
#define PTR_ERR(ptr) ((long)(ptr))
#define ERR_PTR(err) ((void*)(long)(err))
// The named clock (rates remembered per name for the process).
struct clk* clk_get(struct device* dev, const char* id);
void clk_put(struct clk* clk);
int clk_enable(struct clk* clk);
void clk_disable(struct clk* clk);
int clk_set_rate(struct clk* clk, unsigned long rate);
unsigned long clk_get_rate(struct clk* clk);

// ---- streaming DMA -------------------------------------------------------------------------------
enum dma_data_direction {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3
};
// Bus address of arena memory for a device transfer; 0 for memory a device cannot reach.
dma_addr_t dma_map_single(struct device* dev, void* ptr, size_t size, enum dma_data_direction dir);
void dma_unmap_single(
    struct device* dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
// Cache maintenance around a transfer (kernel virtual address); nothing to do on the host.
void ___dma_single_cpu_to_dev(const void* kaddr, size_t size, enum dma_data_direction dir);
void ___dma_single_dev_to_cpu(const void* kaddr, size_t size, enum dma_data_direction dir);

// ---- module information --------------------------------------------------------------------------
struct cx_module_record {
    cx_module_record(const char* key, const char* value);
};
struct cx_module_entry {
    cx_module_entry(int (*init)(void), void (*exit)(void));
};
#define CX_MODULE_CAT2(a, b) a##b
#define CX_MODULE_CAT(a, b)  CX_MODULE_CAT2(a, b)
#define MODULE_INFO(key, value) \
    static cx_module_record CX_MODULE_CAT(cx_module_info_, __LINE__)(#key, value)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_ALIAS(text)       MODULE_INFO(alias, text)
#define MODULE_LICENSE(text)     MODULE_INFO(license, text)
#define MODULE_AUTHOR(text)      MODULE_INFO(author, text)
#define module_init(fn)          static cx_module_entry cx_module_init_entry(fn, nullptr)
#define module_exit(fn)          static cx_module_entry cx_module_exit_entry(nullptr, fn)
