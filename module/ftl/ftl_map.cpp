// The logical-to-physical block map: 32 map pages cached in map slots, written back to a map
// block that always holds a newest copy of every map page.
//
// Logical block lb is entry lb mod 512 of map page lb / 512; entry 0 means not mapped. A lookup
// of a page that no slot holds takes the first clean slot (all dirty: every slot is written
// first). Map pages are appended to remapBlk; when the dirty pages no longer fit, a new block is
// taken, the dirty pages go first, every other page is copied over from the old block, and the
// old block is freed.
#include <cstring>

#include "ftl/ftl_map.h"
#include "ftl/ftl_prog.h"
#include "ftl/ftl_queue.h"
#include "ftl/ftl_read_only.h"
#include "ftl/ftl_snapshot.h"
#include "ftl/ftl_spare.h"
#include "ftl/ftl_state.h"
#include "nand/nand_api.h"

#define MAP_PAGE_BYTES   (FTL_MAP_ENTRIES * 2u)
#define MAP_PAGE_SECTORS 2u

static bool slot_is_dirty(u32 s) { return (gFtlInfo.slotDirty[s / 32] >> (s % 32)) & 1u; }
static void set_slot_dirty(u32 s, bool dirty)
{
    if (dirty)
        gFtlInfo.slotDirty[s / 32] |= 1u << (s % 32);
    else
        gFtlInfo.slotDirty[s / 32] &= ~(1u << (s % 32));
}

static u32 map_page_count(void)
{
    return (gFtlInfo.totalLogicBlk + FTL_MAP_ENTRIES - 1) / FTL_MAP_ENTRIES;
}

// Programs 1024 bytes of map entries as map page n at sector offset off of remapBlk.
static void program_map_page(u32 off, const u16* entries, u32 n)
{
    FtlInfo& f = gFtlInfo;
    u8* page = FtlScratchPage();
    memset(page, 0, FTL_PAGE_BYTES);
    memcpy(page, entries, MAP_PAGE_BYTES);
    u8* spare = page + FTL_PAGE_BYTES;
    memset(spare, 0, FTL_SPARE_BYTES);
    FtlSpareMap(spare, (u16)n);
    Ftl2FlashProg((u32)f.remapBlk * f.secPerBlk + off, page, spare, 0);
}

// Reads map page n's newest copy in block blk into slot s. 0, or -1 when it does not read or is
// not that map page.
static s32 read_map_page(u32 blk, u32 n, u32 s, u8* spare)
{
    FtlInfo& f = gFtlInfo;
    if (FlashReadEnhanced(
            blk * f.secPerBlk + f.mapPageOffset[n], f.mapSlot[s], spare, MAP_PAGE_SECTORS, 0)
            != 0
        || FtlSpareMapPage(spare) != n)
        return -1;
    return 0;
}

// Map pages whose newest copy did not read at run time (none after a start-up). Their entries
// are unknown: a lookup answers "no block", a read of their logical blocks fails, the FTL takes
// no more writes, the flash is left dirty so that the next start-up rebuilds the map from the
// data blocks by the full scan, and no snapshot is written over the gap.
static u8 gMapPageLost[FTL_MAP_PAGES];
static u32 gMapPagesLost;

static void map_page_lost(u32 n)
{
    if (n >= FTL_MAP_PAGES || gMapPageLost[n])
        return;
    gMapPageLost[n] = 1;
    gMapPagesLost += 1;
    printk("FTL: map page %u does not read: its logical blocks cannot be found\n", n);
    PwrOffSaveRemapTbl(FTL_MODE_CLEAR);
    FtlReadOnlyEnter("a map page does not read");
}

void FtlMapLostReset(void)
{
    memset(gMapPageLost, 0, sizeof gMapPageLost);
    gMapPagesLost = 0;
}

u32 FtlMapPageLost(u16 lb)
{
    const u32 n = lb / FTL_MAP_ENTRIES;
    return n < FTL_MAP_PAGES ? gMapPageLost[n] : 0;
}

u32 FtlMapPagesLost(void) { return gMapPagesLost; }

const u16* MapPageEntries(u32 n, u16* buf)
{
    FtlInfo& f = gFtlInfo;
    const u32 slots = f.slotCount <= FTL_MAP_SLOTS ? f.slotCount : FTL_MAP_SLOTS;
    for (u32 s = 0; s < slots; s++)
        if (f.slotPage[s] == n)
            return f.mapSlot[s];
    if (f.remapBlk == 0 || f.remapBlk >= f.totalPhyBlk || n >= FTL_MAP_PAGES
        || f.mapPageOffset[n] >= f.secPerBlk)
        return nullptr;
    u8 spare[MAP_PAGE_SECTORS * FTL_SPARE_SLOT];
    if (FlashReadEnhanced((u32)f.remapBlk * f.secPerBlk + f.mapPageOffset[n], buf, spare,
            MAP_PAGE_SECTORS, FLASH_NO_READ_AHEAD)
            != 0
        || FtlSpareMapPage(spare) != n)
        return nullptr;
    return buf;
}

void SaveRemapBlk(void)
{
    FtlInfo& f = gFtlInfo;
    const u32 slots = f.slotCount <= FTL_MAP_SLOTS ? f.slotCount : FTL_MAP_SLOTS;
    u32 d = 0;
    for (u32 s = 0; s < slots; s++)
        d += slot_is_dirty(s);
    if (d == 0)
        return;
    const u32 S = f.secPerPage;
    u16 oldBlk = 0;
    bool moved = false;
    // remapOffset is the offset of the last map page written. A map block that the system area's
    // protection covers takes no more pages (they would be refused): the pages move on too.
    if (f.remapBlk == 0 || FtlBlkProtected(f.remapBlk)
        || (u32)f.remapOffset + d * S >= f.secPerBlk) {
        const u16 nb = QueueOut();
        if (nb == 0)
            return; // no block: the slots stay dirty and the snapshot is not claimed clean
        oldBlk = f.remapBlk;
        moved = true;
        f.remapBlk = nb;
        f.remapOffset = (u16)(0u - S);
    }
    bool written[FTL_MAP_PAGES] = {};
    for (u32 s = 0; s < slots; s++) {
        if (!slot_is_dirty(s))
            continue;
        set_slot_dirty(s, false);
        f.remapOffset = (u16)(f.remapOffset + S);
        const u32 n = f.slotPage[s];
        if (n < FTL_MAP_PAGES) {
            f.mapPageOffset[n] = f.remapOffset;
            written[n] = true;
        }
        program_map_page(f.remapOffset, f.mapSlot[s], n);
    }
    if (!moved || oldBlk == 0)
        return;
    u8 spare[MAP_PAGE_SECTORS * 16];
    const u32 pages = map_page_count();
    for (u32 n = 0; n < pages && n < FTL_MAP_PAGES; n++) {
        if (written[n])
            continue;
        // Slot 0 carries the page over (it is clean now). A page that does not read is not
        // carried: its slot holds no page, and the map is left to the next start-up's scan.
        if (read_map_page(oldBlk, n, 0, spare) != 0) {
            f.slotPage[0] = 0xFF;
            map_page_lost(n);
            continue;
        }
        f.slotPage[0] = (u8)n;
        f.remapOffset = (u16)(f.remapOffset + S);
        f.mapPageOffset[n] = f.remapOffset;
        program_map_page(f.remapOffset, f.mapSlot[0], n);
    }
    QueueIn(oldBlk);
}

// slot_of's answers besides a slot.
#define MAP_SLOTS_FULL  FTL_MAP_SLOTS        // every slot stays dirty: no free block for the map
#define MAP_PAGE_UNREAD (FTL_MAP_SLOTS + 1u) // the page does not read (see map_page_lost)

// The slot holding map page p, loading it into the first clean slot (every slot dirty: all are
// written first); MAP_SLOTS_FULL or MAP_PAGE_UNREAD when no slot holds it.
static u32 slot_of(u32 p)
{
    FtlInfo& f = gFtlInfo;
    const u32 slots = f.slotCount <= FTL_MAP_SLOTS ? f.slotCount : FTL_MAP_SLOTS;
    u32 s = 0;
    while (s < slots && f.slotPage[s] != p)
        s++;
    if (s < slots)
        return s;
    s = 0;
    while (s < slots && slot_is_dirty(s))
        s++;
    if (s == slots) {
        SaveRemapBlk();
        s = 0;
        if (slots == 0 || slot_is_dirty(0))
            return MAP_SLOTS_FULL;
    }
    u8 spare[MAP_PAGE_SECTORS * 16];
    if (read_map_page(f.remapBlk, p, s, spare) != 0) {
        memset(f.mapSlot[s], 0, MAP_PAGE_BYTES);
        f.slotPage[s] = 0xFF; // holds no page
        set_slot_dirty(s, false);
        map_page_lost(p);
        return MAP_PAGE_UNREAD;
    }
    f.slotPage[s] = (u8)p;
    set_slot_dirty(s, false);
    return s;
}

u32 MapPageHold(u16 lb)
{
    if (lb >= gFtlInfo.totalLogicBlk)
        return 1;
    const u32 s = slot_of(lb / FTL_MAP_ENTRIES);
    if (s == MAP_SLOTS_FULL)
        FtlReadOnlyMapFull(0);
    return s < FTL_MAP_SLOTS ? 1 : 0;
}

u16 GetRemapBlk(u16 lb, u16 nb)
{
    FtlInfo& f = gFtlInfo;
    if (lb >= f.totalLogicBlk)
        return 0;
    const u32 p = lb / FTL_MAP_ENTRIES;
    const u32 s = slot_of(p);
    if (s == MAP_PAGE_UNREAD)
        return 0;
    if (s == MAP_SLOTS_FULL) {
        // No block took the map pages: every slot still holds the only copy of its changes. The
        // page is read for this lookup alone; a change cannot be kept, and the operation that
        // asked for it must not go on as if it were (the write under way fails).
        static u16 entries[FTL_MAP_ENTRIES];
        const u16* e = MapPageEntries(p, entries);
        if (nb != 0) {
            printk("FTL: map page %u not changed: no free block for the map\n", p);
            FtlReadOnlyMapFull(1);
        }
        return e != nullptr ? e[lb % FTL_MAP_ENTRIES] : 0;
    }
    const u16 old = f.mapSlot[s][lb % FTL_MAP_ENTRIES];
    if (nb != 0 && nb < f.totalPhyBlk) {
        f.mapSlot[s][lb % FTL_MAP_ENTRIES] = nb;
        set_slot_dirty(s, true);
    }
    return old;
}

void RemapTblInit(const u16* map)
{
    FtlInfo& f = gFtlInfo;
    f.slotCount = FTL_MAP_SLOTS;
    const u32 pages = map_page_count();
    for (u32 s = 0; s < FTL_MAP_SLOTS; s++) {
        // Pages beyond the map's end hold nothing that counts; they are zero.
        memset(f.mapSlot[s], 0, MAP_PAGE_BYTES);
        if (s < pages) {
            const u32 first = s * FTL_MAP_ENTRIES;
            const u32 n = f.totalLogicBlk - first < FTL_MAP_ENTRIES ? f.totalLogicBlk - first
                                                                    : FTL_MAP_ENTRIES;
            memcpy(f.mapSlot[s], map + first, n * 2);
        }
        f.slotPage[s] = (u8)s;
        set_slot_dirty(s, true);
    }
    const u16 nb = QueueOut();
    if (nb == 0) {
        f.remapBlk = 0;
        return;
    }
    f.remapBlk = nb;
    for (u32 n = 0; n < pages && n < FTL_MAP_PAGES; n++) {
        f.mapPageOffset[n] = (u16)(n * f.secPerPage);
        f.remapOffset = f.mapPageOffset[n];
        if (n < FTL_MAP_SLOTS)
            program_map_page(f.remapOffset, f.mapSlot[n], n);
        else
            program_map_page(f.remapOffset, map + n * FTL_MAP_ENTRIES, n);
    }
    f.slotDirty[0] = f.slotDirty[1] = 0;
}
