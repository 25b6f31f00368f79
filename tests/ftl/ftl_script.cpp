// Write scripts and the durability check (see ftl_script.h).
#include "ftl_script.h"

#include <algorithm>
#include <cstring>

#include "ftl/ftl.h"
#include "ftl/ftl_state.h"
#include "torture/durability.h"

namespace ftltest {

// The generation written is the index in the whole script plus one, not the position in the range.
// Running [0, at) and then [at, end) in two calls therefore writes the same data as one call, and
// generation 0 stays free to mean "never written".
void RunSteps(BootContext& ctx, const std::vector<Step>& steps, size_t from, size_t to)
{
    // The default `to` of SIZE_MAX becomes the script's length here; a `from` at or past it runs
    // nothing.
    to = std::min(to, steps.size());
    for (size_t i = from; i < to; i++) {
        const Step& s = steps[i];
        if (FtlWrite(0, s.lba, s.n, Pattern(s.lba, s.n, (uint32_t)i + 1).data()) != 0)
            ctx.Fail("FtlWrite " + std::to_string(s.lba) + "+" + std::to_string(s.n));
        // Reported only once FtlWrite is back, so a power cut inside step 3 leaves "acked" at 3,
        // the count of steps 0 to 2.
        ctx.Put("acked", i + 1);
    }
}

Allowed AllowedAfter(const std::vector<Step>& steps, size_t acked, bool cut)
{
    // Every sector a step names starts durable with generation 0 (its content from before, any);
    // a step that returned makes its generation durable, the cut one is sent only.
    std::map<uint32_t, cxboard::torture::UnitDurability<uint32_t>> sectors;
    // The bound includes i == acked to reach the step that was cut. With acked = 2 and a cut,
    // steps 0 and 1 make generations 1 and 2 durable and step 2 only sends generation 3. When
    // every step returned, the size check ends the loop first and `cut` changes nothing.
    for (size_t i = 0; i < steps.size() && i <= acked; i++) {
        const bool partial = i == acked;
        if (partial && !cut)
            break;
        for (uint32_t s = 0; s < steps[i].n; s++) {
            // try_emplace starts a sector at generation 0 only the first time it is named; later
            // steps that overlap it add to the same record, in script order.
            auto& sector = sectors.try_emplace(steps[i].lba + s, 0u).first->second;
            if (partial)
                sector.sent((uint32_t)i + 1);
            else
                sector.made_durable((uint32_t)i + 1);
        }
    }
    Allowed allowed;
    for (const auto& [lba, sector] : sectors)
        allowed[lba] = sector.may_hold_any();
    return allowed;
}

void CheckSectors(BootContext& ctx, const Allowed& allowed)
{
    for (auto it = allowed.begin(); it != allowed.end();) {
        const uint32_t lba = it->first;
        uint32_t n = 0;
        auto run = it;
        // The map is sorted by LBA, so neighbouring keys form a run: sectors 10, 11, 12 and 20 are
        // read as 10+3 and 20+1. The comparison loop below moves `it` on to the next run.
        while (run != allowed.end() && run->first == lba + n && n < 64) {
            ++run;
            ++n;
        }
        std::vector<uint8_t> buf(n * 512);
        if (FtlRead(0, lba, n, buf.data()) != 0) {
            ctx.Fail("FtlRead " + std::to_string(lba) + "+" + std::to_string(n) + " failed");
            return;
        }
        for (uint32_t s = 0; s < n; s++, ++it) {
            const std::vector<uint32_t>& gens = it->second;
            // Generation 0 allows any content, so only the read itself had to succeed for this
            // sector.
            if (std::find(gens.begin(), gens.end(), 0u) != gens.end())
                continue;
            bool match = false;
            for (uint32_t g : gens)
                match
                    = match || std::memcmp(&buf[s * 512], Pattern(lba + s, 1, g).data(), 512) == 0;
            if (!match) {
                // The first two words of a sector are shown as its LBA and generation, which tells
                // stale data from data of another sector. They serve the message only; the match
                // above compares all 512 bytes.
                uint32_t tag[2];
                std::memcpy(tag, &buf[s * 512], sizeof tag);
                ctx.Fail("sector " + std::to_string(lba + s) + " holds lba "
                    + std::to_string(tag[0]) + " generation " + std::to_string(tag[1])
                    + ", expected generation " + std::to_string(gens.back()));
                return;
            }
        }
    }
}

Geometry GeometryOf(const FtlImage& image)
{
    BootResult r = Boot(image, [](BootContext& ctx) {
        ctx.Put("spp", gFtlInfo.secPerPage);
        ctx.Put("spb", gFtlInfo.secPerBlk);
        ctx.Put("cap", FtlGetCapacity(255));
        FtlClose();
    });
    Geometry g;
    // A failed boot returns the zeroed Geometry, which Ready recognises by spp == 0.
    if (!r.ok() || r.initResult != 0)
        return g;
    g.spp = (uint32_t)r.Value("spp");
    g.spb = (uint32_t)r.Value("spb");
    g.capacity = (uint32_t)r.Value("cap");
    return g;
}

void AppendCacheLogs(std::vector<Step>& steps, const Geometry& g, uint32_t from, uint32_t to)
{
    // With spp = 4, i = 5 gives page 205 and offset 1 + 5 % 3 = 3, so LBA 823. The offset stays
    // within 1 to spp - 1; spp must be at least 2, or the modulo divides by zero.
    for (uint32_t i = from; i < to; i++)
        steps.push_back({(200 + i % 8) * g.spp + 1 + i % (g.spp - 1), 1});
}

::testing::AssertionResult HoldsAfterBoot(
    const FtlImage& image, const Allowed& allowed, const std::string& when)
{
    BootResult r = Boot(image, [&](BootContext& ctx) { CheckSectors(ctx, allowed); });
    // Checked before ok() so that a failed start-up is reported with its FtlInit code.
    if (r.initResult != 0)
        return ::testing::AssertionFailure() << when << ": FtlInit " << r.initResult;
    if (!r.ok())
        return ::testing::AssertionFailure() << when << ": " << r.failure;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Ready(const FtlImage& image, const Geometry& g)
{
    if (!image.ok())
        return ::testing::AssertionFailure() << image.error();
    if (g.spp == 0)
        return ::testing::AssertionFailure()
            << "the start-up of " << ProfileName(image.profile()) << " reported no geometry";
    return ::testing::AssertionSuccess();
}

static uint64_t Count(BootContext& ctx, cx::hw::PowerLossOn on)
{
    switch (on) {
    case cx::hw::PowerLossOn::program:
        return ctx.Programs();
    case cx::hw::PowerLossOn::erase:
        return ctx.Erases();
    default:
        return ctx.Programs() + ctx.Erases();
    }
}

uint64_t OperationsOfSteps(const Profile& profile, const std::vector<Step>& steps, size_t from,
    size_t to, cx::hw::PowerLossOn on)
{
    FtlImage image(profile);
    if (!image.ok())
        return 0;
    BootResult r = Boot(image, [&](BootContext& ctx) {
        FtlDelayWriteCacheEn(0);
        // The earlier steps run uncounted, to bring the flash to the state in which the measured
        // steps start in a real run of the script.
        RunSteps(ctx, steps, 0, from);
        const uint64_t before = Count(ctx, on);
        RunSteps(ctx, steps, from, to);
        ctx.Put("ops", Count(ctx, on) - before);
    });
    // A failed boot also gives 0, so callers cannot tell it from steps that performed no
    // operation.
    return r.ok() ? r.Value("ops") : 0;
}

::testing::AssertionResult CutAndCheck(const Profile& profile, const std::vector<Step>& steps,
    size_t at, uint64_t k, cx::hw::PowerLossOn on, const BootStep& setup, const BootStep& finish)
{
    FtlImage image(profile);
    if (!image.ok())
        return ::testing::AssertionFailure() << image.error();
    BootResult first = Boot(image, [&](BootContext& ctx) {
        if (setup)
            setup(ctx);
        FtlDelayWriteCacheEn(0);
        RunSteps(ctx, steps, 0, at);
        // Armed only after steps [0, at) are done, so that k counts from the start of step `at`. A
        // k larger than that step's operations lets the cut fall in a later step or in `finish`.
        if (k != 0)
            ctx.system().faults().power_loss_at(on, k);
        RunSteps(ctx, steps, at);
        if (finish)
            finish(ctx);
    });
    // Only a reported failure ends the experiment here, because a boot stopped by the power cut is
    // an expected outcome.
    if (!first.failure.empty())
        return ::testing::AssertionFailure() << "first boot: " << first.failure;
    const uint64_t ackedValue = first.Value("acked");
    // All ones is taken as no "acked" report at all: the cut came before the first step returned.
    const size_t acked = ackedValue == ~0ull ? 0 : (size_t)ackedValue;
    const bool cut = first.exitCode == cx::hw::kPowerLossExitCode;
    const Allowed allowed = AllowedAfter(steps, acked, cut);
    BootResult second = Boot(image, [&](BootContext& ctx) {
        if (FtlGetCapacity(255) == 0)
            ctx.Fail("no capacity after the restart");
        CheckSectors(ctx, allowed);
    });
    if (second.initResult != 0)
        return ::testing::AssertionFailure() << "restart: FtlInit " << second.initResult;
    if (!second.ok())
        return ::testing::AssertionFailure()
            << "after a cut at op " << k << " of step " << at << " (" << acked
            << " steps acknowledged): " << second.failure;
    return ::testing::AssertionSuccess();
}

BusiestStep BusiestStepOf(
    const Profile& profile, const std::vector<Step>& steps, cx::hw::PowerLossOn on)
{
    BusiestStep most;
    for (size_t i = 0; i < steps.size(); i++) {
        // Each measurement boots a fresh image and replays all earlier steps, so the cost grows
        // with the square of the script's length.
        const uint64_t ops = OperationsOfSteps(profile, steps, i, i + 1, on);
        if (ops > most.ops)
            most = {i, ops};
    }
    return most;
}

} // namespace ftltest
