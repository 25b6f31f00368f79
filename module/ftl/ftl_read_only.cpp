// The read-only state of a worn-out pool.
//
// Every block that goes bad leaves the pool for good. A write needs blocks at hand beyond the
// ones it fills: a replacement when a program or erase fails (the NAND layer copies the failed
// block into it), and a merge target when an exchange written out of order closes. Once the pool
// cannot give both, a further write could meet a failure that nothing repairs and lose data that
// is already acknowledged. From then on the FTL refuses every write (FtlWrite and FtlWriteImage
// return -1 and program nothing, not even the dirty marker), and reads keep working: a logical
// block without a block reads as zeroes instead of taking one of the last free blocks.
//
// What the pool can give is counted as the free blocks plus one block per open exchange (closing
// an exchange gives its source back; a merge takes a target and gives two back), less one for
// each metadata kind still without a block (after a full scan), which takes one at its next save.
// Opening and closing exchanges leave that count as it is; it falls when a logical block gets its
// first block, when a block goes bad, and while the cache ring holds one more block. Below
// FTL_READ_ONLY_FREE the FTL is read-only until the next start-up. So it is with no free block
// left (none, or only those the metadata kinds will take) while every open exchange needs a
// block for its merge before it can give one back: a failure now would find no replacement, and
// no close can make one.
//
// The state is not stored: the start-up derives it from the same count over the pool it finds,
// which has only shrunk since, so a worn-out pool stays read-only across reboots. A failure that
// the block replacement could not repair (no free block at that moment) fails the write that met
// it; the count decides whether the next write is taken.
//
// A pool with more map pages than map slots needs a free block for the map too: with every slot
// dirty, a lookup of another page writes the slots, and a map block that is full moves into a new
// one. When none is left, no change of the map can be kept; that holds only in memory (the next
// start-up loads or rebuilds the map and judges the pool again), so the state is entered and holds
// until then, and a write whose change was not kept fails.
#include "ftl/ftl.h"
#include "ftl/ftl_exchange.h"
#include "ftl/ftl_state.h"

// One block for a replacement and one for a merge.
#define FTL_READ_ONLY_FREE 2u

static u32 gReadOnly;
static u32 gUnrepaired;

u32 FtlPoolReserve(void)
{
    const FtlInfo& f = gFtlInfo;
    u32 open = 0;
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++)
        open += f.exchBlk[i].inUse == 1;
    // A metadata kind without a block (after a full scan) takes one at its next record.
    const u32 owed = FtlFreeReserve() - FTL_EXCH_FREE_RESERVE;
    const u32 can = f.freeCount + open;
    return can > owed ? can - owed : 0;
}

void FtlReadOnlyEnter(const char* why)
{
    if (gReadOnly == 1)
        return;
    gReadOnly = 1;
    printk("FTL read-only: %s, %d free blocks, %d bad blocks\n", why, (int)gFtlInfo.freeCount,
        (int)gFtlInfo.bbtCount);
}

void FtlReadOnlyReset(void)
{
    gReadOnly = 0;
    gUnrepaired = 0;
}

// No free block but those the metadata kinds without a block will take, and no open exchange
// that could give one back without a merge.
static bool stuck(void)
{
    const FtlInfo& f = gFtlInfo;
    if (f.freeCount > FtlFreeReserve() - FTL_EXCH_FREE_RESERVE)
        return false;
    for (u32 i = 0; i < FTL_EXCH_RECORDS; i++)
        if (f.exchBlk[i].inUse == 1 && f.exchBlk[i].pageRemap == 0)
            return false;
    return true;
}

int FtlReadOnlyCheck(void)
{
    // During the start-up the pool is still being rebuilt; it is judged once it stands.
    if (gReadOnly == 0 && gFtlInfo.ftlReady == 1
        && (FtlPoolReserve() < FTL_READ_ONLY_FREE || stuck()))
        FtlReadOnlyEnter("no block left for a replacement and a merge");
    return (int)gReadOnly;
}

void FtlReadOnlyUnrepaired(void)
{
    gUnrepaired += 1;
    printk("FTL: a failed program or erase found no replacement block\n");
}

void FtlReadOnlyMapFull(u32 lost)
{
    FtlReadOnlyEnter("no free block for the map pages");
    if (lost)
        gUnrepaired += 1;
}

u32 FtlUnrepairedCount(void) { return gUnrepaired; }

int FtlReadOnly(void) { return (int)gReadOnly; }
