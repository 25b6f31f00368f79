// Device time and operation counters of the NAND hardware.
//
// Nothing in the models waits in real time. The clock is a count of nanoseconds that only moves
// when something on the board would take time: every register access from the CPU costs one bus
// access, every data cycle between controller and chip costs the chip's bus cycle, and the chips'
// busy periods (tR, tPROG, tBERS) end at clock values the chips remember. A poll of a ready flag
// therefore "waits" by costing bus accesses until the clock passes the busy end; overlap (a chip
// loading the next page while the CPU copies the last one, a cache program, two planes at once)
// falls out of the busy ends without special cases. Where the CPU polls a busy flag in a loop,
// the controller jumps the clock to the poll that sees the flag change and counts the polls it
// skipped, so a long erase costs the host two polls, not ten thousand.
#pragma once

#include <cstdint>
#include <vector>

namespace cx::hw {

struct DeviceClock {
    uint64_t now_ns = 0;

    void advance(uint64_t ns) { now_ns += ns; }
    // Moves the clock forward to `t` when it lies in the future (the caller waited for it).
    void advance_to(uint64_t t)
    {
        if (t > now_ns)
            now_ns = t;
    }
};

// Counts per kind of chip operation, over all chips.
struct NandOperationCounts {
    uint64_t resets = 0;
    uint64_t id_reads = 0;
    uint64_t status_reads = 0; // status commands
    uint64_t page_reads = 0;   // array-to-register loads (each plane counts)
    uint64_t two_plane_reads = 0;
    uint64_t programs = 0;       // pages programmed (each plane counts)
    uint64_t cache_programs = 0; // 0x15 confirms
    uint64_t two_plane_programs = 0;
    uint64_t erases = 0; // blocks erased (each plane counts)
    uint64_t two_plane_erases = 0;
    uint64_t program_failures = 0;
    uint64_t erase_failures = 0;
    uint64_t retry_register_reads = 0;
    uint64_t retry_register_writes = 0;
    uint64_t transfers = 0;         // controller transfers (chunks or sectors moved by the engine)
    uint64_t transfer_bytes = 0;    // bytes moved between chip and controller by the engine
    uint64_t pio_cycles = 0;        // data cycles through CHIP_DATA
    uint64_t register_accesses = 0; // CPU accesses to the NANDC window (skipped polls included)
    // Busy polls that a jump of the clock stood in for (see NandController): a poll loop's
    // accesses up to the end of the busy period, counted in register_accesses as well.
    uint64_t skipped_polls = 0;
    uint64_t uncorrectable_chunks = 0;
    uint64_t corrected_bits = 0;
};

struct NandBlockCounts {
    uint32_t reads = 0;
    uint32_t programs = 0;
    uint32_t erases = 0;
};

struct NandCounters {
    NandOperationCounts ops;
    std::vector<NandBlockCounts> blocks[4]; // per chip select, per physical block

    NandBlockCounts& block(unsigned chip_select, uint32_t block_index)
    {
        return blocks[chip_select][block_index];
    }
};

} // namespace cx::hw
