// One torture run: a seed's sequence of boots, operations and power cuts on one image, checked
// against the durability contract after every boot and at every read.
//
// Each boot is a child process (boot_child.h). A boot first reads every sector and checks it
// against the shadow (shadow.h); then it runs random operations: reads of any size anywhere,
// writes of all sizes and alignments, syncs, and image writes of whole FTL blocks in the
// system area. It ends in one of three ways, drawn from the seed: a clean shutdown, a power cut
// at a random program or erase (the hardware model ends the child inside the operation), or a
// kill at a random moment of an operation in flight. After the last operation one more boot
// verifies everything and shuts down cleanly.
//
// A run counts boots, cuts, operations and the sectors found lost or corrupt; the first
// violation is kept with the boot and operation number at which it was seen. The write-back
// thread and the kills make a run depend on timing; a replayable run (no write pool, every cut
// at a program or erase) repeats exactly for its seed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cxboard::torture {

struct RunSettings {
    std::string image; // the run's own image (changed by the run)
    uint64_t seed = 1;
    uint64_t ops = 2000;      // operations over all boots (0: no limit; then seconds bounds it)
    double seconds = 0;       // no new boot after this much time (0: no limit)
    uint64_t cut_every = 200; // operations per boot, on average
    uint32_t span = 0;        // the run stays in sectors 0 .. span-1 (0: the whole storage)
    double fault_rate = 0;
    bool pairing_damage = false; // the model's pairing damage on MLC/TLC chips (a figure only:
                                 // the FTL does not guard paired pages)
    double time_scale = 0.01;
    bool trace = false; // a line for every operation, too
    // Replayable: no write pool (the module writes within each call, so nothing runs behind the
    // commands) and every cut at a program or erase, so that a seed repeats exactly.
    bool replayable = false;
    std::string label; // put before every line ("[seed 3] "); may be empty
    FILE* out = stdout;
};

struct RunTotals {
    uint64_t boots = 0, cuts = 0, ops = 0, lost = 0, corrupt = 0;
    uint64_t read_only_boots = 0; // boots in which the FTL was read-only (a worn-out pool)
    std::string first_violation;  // empty when none
    bool failed = false;          // a violation, or a board that did not boot or crashed

    RunTotals& operator+=(const RunTotals& o);
};

RunTotals run_torture(const RunSettings& settings);

} // namespace cxboard::torture
