// The CX41xx platform DMA service, as the board's kernel offers it to drivers.
//
// A driver requests a channel, sets its transfer unit and buffer-done callback, names the
// device side (direction and the device's bus address, e.g. a FIFO) and queues memory buffers
// by bus address. Once started, the channel moves units between memory and the device whenever
// the device asks for them on its request line; the callback runs when the last unit of a
// queued buffer has moved. Stopping a channel drops whatever is still queued.
#pragma once

#include "kapi.h"

#define CX41_DMA_CHANNELS 16

struct cx41_dma_client {
    const char* name;
};

// Buffer done: the id given to cx41_dma_enqueue and the bytes the buffer held.
typedef void (*cx41_dma_cbfn_t)(void* buf_id, int size);

enum cx41_dmasrc {
    CX41_DMASRC_HW = 0,  // the device is the source: device -> memory (a read)
    CX41_DMASRC_MEM = 1, // memory is the source: memory -> device (a write)
};

enum cx41_chan_op {
    CX41_DMAOP_START = 0,
    CX41_DMAOP_STOP = 1,
};

// Claims `channel` for `client`. 0, -EINVAL for a channel out of range, -EBUSY when taken.
int cx41_dma_request(unsigned int channel, struct cx41_dma_client* client, void* dev);
// Gives the channel back (stopping it). 0, or -EINVAL when `client` does not hold it.
int cx41_dma_free(unsigned int channel, struct cx41_dma_client* client);
// Transfer unit in bytes (1, 2 or 4); `dcon` is kept as given. 0 or -EINVAL.
int cx41_dma_config(unsigned int channel, int xferunit, int dcon);
int cx41_dma_set_buffdone_fn(unsigned int channel, cx41_dma_cbfn_t fn);
// Direction and the device's bus address. 0 or -EINVAL.
int cx41_dma_devconfig(unsigned int channel, enum cx41_dmasrc source, unsigned long devaddr);
// Queues `size` bytes of memory at bus address `data`. 0, or negative when the channel is not
// requested and configured, the size is not a positive multiple of the unit, the buffer is not
// kernel memory, or the queue is full.
int cx41_dma_enqueue(unsigned int channel, void* id, dma_addr_t data, int size);
// START lets the channel serve its device's requests; STOP ends that and drops the queue.
// 0 or -EINVAL.
int cx41_dma_ctrl(unsigned int channel, enum cx41_chan_op op);
