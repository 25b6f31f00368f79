// Scripts of writes for the FTL's durability tests, and the check of the whole written range
// against what a power cut may leave.
//
// A script is a list of FtlWrite steps; step i writes Pattern(lba, n, i + 1), so every sector
// names its LBA and the step that wrote it. A boot runs the script and reports after each step
// that it returned ("acked"); the parent then knows which steps the next boot must find: every
// step that returned, each sector with the newest of them, and for a step cut in the middle each
// of its sectors either old or new. CutAndCheck runs that whole experiment for one cut.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftl_board.h"
#include "nand_faults.h"

namespace ftltest {

struct Step {
    uint32_t lba, n;
};

// Runs steps [from, to) with FtlWrite (type 0), reporting "acked" = i + 1 after step i returned.
void RunSteps(
    BootContext& ctx, const std::vector<Step>& steps, size_t from = 0, size_t to = SIZE_MAX);

// Generations each written sector may hold once steps [0, acked) have returned and step `acked`
// (when there is one and `cut` is set) was cut short: per sector the durable generation and the
// later one (the old-or-new rule of torture/durability.h). Generation 0: never written (any
// content).
using Allowed = std::map<uint32_t, std::vector<uint32_t>>;
Allowed AllowedAfter(const std::vector<Step>& steps, size_t acked, bool cut);

// Reads every sector of `allowed` (runs of up to 64) and fails the boot at the first sector that
// holds none of its generations or cannot be read.
void CheckSectors(BootContext& ctx, const Allowed& allowed);

// Boots the image again and checks every sector of `allowed` there (a start-up that fails fails
// too); the failure names `when`, e.g. "after a power loss".
::testing::AssertionResult HoldsAfterBoot(
    const FtlImage& image, const Allowed& allowed, const std::string& when);

// Geometry of a profile as the FTL sees it (one boot that closes cleanly).
struct Geometry {
    uint32_t spp = 0, spb = 0, capacity = 0;
};
Geometry GeometryOf(const FtlImage& image);

// One-sector writes i = from .. to - 1, each logged as a page of the write cache: over eight
// logical pages from page 200 on, never at a page's first sector, so that none is a whole page.
void AppendCacheLogs(std::vector<Step>& steps, const Geometry& g, uint32_t from, uint32_t to);

// Where a script test starts: a fresh image and the geometry its start-up reports, taken apart
// as `auto&& [image, g] = ScriptImage(profile);` and checked with `ASSERT_TRUE(Ready(image, g))`.
struct ScriptImage {
    explicit ScriptImage(const Profile& profile, const cxloader::LoaderOptions& options = {})
        : image(profile, options), g(image.ok() ? GeometryOf(image) : Geometry{})
    { }
    FtlImage image;
    Geometry g;
};
// Whether the image was made and its start-up reported a geometry; the reason otherwise.
::testing::AssertionResult Ready(const FtlImage& image, const Geometry& g);

// On a fresh image: runs the script with delayed writes off, the power cut at the k-th
// operation of kind `on` counted from the start of step `at` (k = 0: no cut; the boot ends with a
// power loss after the last step, or with `finish` when given, e.g. FtlClose), then boots again
// and checks every sector. `setup` runs in the first boot before the script (faults, switches).
using BootStep = std::function<void(BootContext&)>;
::testing::AssertionResult CutAndCheck(const Profile& profile, const std::vector<Step>& steps,
    size_t at, uint64_t k, cx::hw::PowerLossOn on, const BootStep& setup = nullptr,
    const BootStep& finish = nullptr);

// Programs (or erases) steps [from, to) of the script perform, measured in a boot without a cut.
uint64_t OperationsOfSteps(const Profile& profile, const std::vector<Step>& steps, size_t from,
    size_t to, cx::hw::PowerLossOn on);

// The step whose run alone performs the most operations of kind `on` (the merge, in a script of
// rewrites inside one block), and that count; the first such step on a tie.
struct BusiestStep {
    size_t at = 0;
    uint64_t ops = 0;
};
BusiestStep BusiestStepOf(
    const Profile& profile, const std::vector<Step>& steps, cx::hw::PowerLossOn on);

} // namespace ftltest
