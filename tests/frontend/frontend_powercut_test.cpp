// Power cuts at chosen points of the flash work behind the front end (the shared scenario
// harness): a first boot binds the module, writes through the base driver and syncs, then writes
// on; the cut lands inside a program or erase; a second boot binds again and reads everything
// back through the front end. Every sector holds what the last sync acknowledged for it, or one of
// the writes begun after that sync (for a sector no sync covered: also what it held before).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "block_device.h"
#include "frontend_board.h"
#include "power_cut.h"

namespace fetest {
namespace {

constexpr uint32_t kSectors = 512;

// The base driver of the running boot (one per process; it lives until the process ends).
cx::basedrv::BlockDevice* g_dev;

::testing::AssertionResult Bind(cxtest::Board& board, uint32_t pool)
{
    board.PowerOn();
    cx::basedrv::Settings settings = DefaultSettings();
    settings.pool_bytes = pool;
    g_dev = new cx::basedrv::BlockDevice(settings);
    int result = g_dev->bind();
    if (result != 0)
        return ::testing::AssertionFailure() << "bind returned " << result;
    return ::testing::AssertionSuccess();
}
::testing::AssertionResult BindBuffered(cxtest::Board& board) { return Bind(board, 1u << 20); }
::testing::AssertionResult BindUnbuffered(cxtest::Board& board) { return Bind(board, 0); }

void Write(cxtest::ScenarioRun& run, uint32_t sector, uint32_t count, uint32_t version)
{
    for (uint32_t k = 0; k < count; ++k)
        run.Begin(sector + k, version);
    if (g_dev->write(sector, count, Sectors(sector, count, version).data()) != 0)
        run.Fail("a write was refused");
}

// Two synced rounds over the whole range, then unsynced writes over its upper half.
void WriteSyncWrite(cxtest::ScenarioRun& run)
{
    std::mt19937 rng(3);
    uint32_t version = 1;
    for (int round = 0; round < 2; ++round) {
        for (uint32_t s = 0; s < kSectors;) {
            uint32_t count = std::min<uint32_t>(1 + rng() % 40, kSectors - s);
            Write(run, s, count, version++);
            s += count;
        }
        if (g_dev->sync() != 0)
            run.Fail("sync failed");
        run.Ack();
    }
    for (int i = 0; i < 40; ++i) {
        uint32_t count = 1 + rng() % 24;
        Write(run, kSectors / 2 + rng() % (kSectors / 2 - count), count, version++);
    }
    g_dev->sync(); // not acknowledged: the cut is meant to land before or inside it
}

// Writes ending in a part of a page, a sync, and the power going off with nothing after it: the
// part the FTL held back must be on the flash.
void WriteSyncIdle(cxtest::ScenarioRun& run)
{
    Write(run, 0, 64, 1);
    Write(run, 64, 3, 2);
    Write(run, 100, 5, 3);
    if (g_dev->sync() != 0)
        run.Fail("sync failed");
    run.Ack();
}

::testing::AssertionResult HoldsTheShadow(cxtest::Board&, const cxtest::Shadow& shadow)
{
    std::vector<uint8_t> buf(size_t{kSectors} * 512);
    if (int r = g_dev->read(0, kSectors, buf.data()); r != 0)
        return ::testing::AssertionFailure() << "read returned " << r;
    for (uint32_t s = 0; s < kSectors; ++s) {
        const cxtest::Shadow::Unit& unit = shadow.at(s);
        auto tag = ReadTag(buf.data() + size_t{s} * 512);
        bool ok = false;
        if (tag && tag->sector == s)
            ok = unit.may_hold(tag->version);
        else
            ok = !unit.durable(); // never synced: whatever the sector held before
        if (!ok)
            return ::testing::AssertionFailure()
                << "sector " << s << " lost its synced contents (version "
                << (unit.durable() ? std::to_string(*unit.durable()) : "none") << "), holds "
                << (tag ? "sector " + std::to_string(tag->sector) + " version "
                               + std::to_string(tag->version)
                        : std::string("no valid contents"));
    }
    return ::testing::AssertionSuccess();
}

class FrontEndPowerCut : public ::testing::TestWithParam<cxtest::Scenario> { };

TEST_P(FrontEndPowerCut, WhatASyncAcknowledgedSurvives)
{
    EXPECT_TRUE(cxtest::RunScenario(GetParam()));
}

cxtest::Scenario Base()
{
    cxtest::Scenario s{"write_sync_write", {"samsung-k9f1g08-f1-small", 4}, WriteSyncWrite,
        cxtest::NoCut(), HoldsTheShadow};
    s.boot = BindBuffered;
    return s;
}

std::vector<cxtest::Scenario> Scenarios()
{
    cxtest::Scenario idle{"write_sync_idle", {"samsung-k9f1g08-f1-small", 4}, WriteSyncIdle,
        cxtest::NoCut(), HoldsTheShadow};
    idle.boot = BindBuffered;
    cxtest::Scenario idleUnbuffered = idle;
    idleUnbuffered.name = "write_sync_idle_unbuffered";
    idleUnbuffered.boot = BindUnbuffered;
    std::vector<cxtest::Scenario> all = {Base(), idle, idleUnbuffered};
    // The script programs about 134 pages up to its first sync, 262 up to its second and 290 in
    // all: cuts before, between and after the syncs.
    for (const auto& sweep :
        {cxtest::SweepCuts(Base(), cxtest::CutInsideProgram, {60, 136, 200, 270, 285}),
            cxtest::SweepCuts(Base(), cxtest::CutInsideErase, {7, 10}),
            cxtest::SweepCuts(Base(), cxtest::CutAtProgram, {140, 280})})
        all.insert(all.end(), sweep.begin(), sweep.end());
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, FrontEndPowerCut, ::testing::ValuesIn(Scenarios()), cxtest::ScenarioName);

} // namespace
} // namespace fetest
