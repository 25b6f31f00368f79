// The torture checker's rules for image writes, on the shadow alone: a download that a power cut
// broke off may hold anything until it is written again, and only a download that was done and
// then synced protects its sectors (the run then writes them no more).
#include <gtest/gtest.h>

#include <string>

#include "torture/shadow.h"

namespace cxboard::torture {
namespace {

// A run over 16 sectors, the first `system_area` of them the system area, each sector found
// holding its own initial content (SectorId{0, 100 + lba}).
Shadow started_shadow(uint32_t system_area)
{
    Shadow shadow;
    shadow.start(16, system_area);
    for (uint32_t lba = 0; lba < 16; ++lba)
        shadow.record_initial(lba, SectorId{0, 100 + lba});
    return shadow;
}

TEST(TortureShadow, AnImageACutBrokeOffIsProtectedOnlyOnceItIsWrittenAgainAndSynced)
{
    Shadow shadow = started_shadow(8);
    std::string why;

    shadow.write_sent(1, 0, 8, true);
    shadow.write_acked(1, 0, 8, true);
    shadow.power_cut();
    EXPECT_EQ(shadow.check_after_boot(0, SectorId{0, 999}, why), Verdict::ok)
        << "a torn download may hold anything";
    shadow.sync_completed();
    EXPECT_FALSE(shadow.protected_sector(0))
        << "a sync after the cut does not make the torn download an image";

    shadow.write_sent(2, 0, 8, true);
    shadow.write_acked(2, 0, 8, true);
    shadow.sync_completed();
    EXPECT_TRUE(shadow.protected_sector(0));
    shadow.power_cut();
    EXPECT_EQ(shadow.check_after_boot(0, SectorId{2, 0}, why), Verdict::ok);
    EXPECT_NE(shadow.check_after_boot(1, SectorId{0, 999}, why), Verdict::ok)
        << "a synced image is checked again";
}

TEST(TortureShadow, ASectorThatCannotBeReadPassesOnlyWhereAnyContentPasses)
{
    Shadow shadow = started_shadow(8);
    std::string why;
    shadow.write_sent(1, 0, 16, false);
    shadow.write_acked(1, 0, 16, false);
    shadow.write_sent(2, 0, 8, true);
    shadow.write_acked(2, 0, 8, true);
    EXPECT_EQ(shadow.check_read(9, unreadable_sector(), why), Verdict::corrupt)
        << "a read error is never the data of a write";
    EXPECT_NE(why.find("read fails"), std::string::npos) << why;
    shadow.power_cut();
    EXPECT_EQ(shadow.check_after_boot(3, unreadable_sector(), why), Verdict::ok)
        << "a torn download may be unreadable until it is written again";
    EXPECT_EQ(shadow.check_after_boot(10, unreadable_sector(), why), Verdict::corrupt);
}

TEST(TortureShadow, AfterASyncReportedAFailedWriteASectorHoldsOldOrNewUntilARead)
{
    Shadow shadow = started_shadow(0);
    std::string why;
    shadow.write_sent(1, 0, 4, false);
    shadow.write_acked(1, 0, 4, false);
    shadow.sync_failed();
    EXPECT_EQ(shadow.check_read(0, SectorId{0, 100}, why), Verdict::ok) << "the old data";
    EXPECT_EQ(shadow.check_read(1, SectorId{1, 0}, why), Verdict::ok) << "the new data";
    EXPECT_NE(shadow.check_read(0, SectorId{1, 0}, why), Verdict::ok)
        << "once a read found the old data, the sector holds it";
    shadow.sync_completed();
    shadow.power_cut();
    EXPECT_EQ(shadow.check_after_boot(2, SectorId{0, 102}, why), Verdict::ok)
        << "a sync after the failure made no unknown content durable";
    EXPECT_EQ(shadow.check_after_boot(1, SectorId{0, 101}, why), Verdict::lost)
        << "the new data a read found was made durable by the sync";
}

// A queued write fails in the write-back before any sync reports it (the board's failed-write
// count rose): the sectors written since the last sync hold old or new, and a read settles none of
// them until a sync has waited for the write-back, since the pool may serve the new data of a
// write that fails after the read. The rest stays exact.
TEST(TortureShadow, AFailedWriteBackBeforeItsSyncLeavesTheWritesSinceTheLastSyncOldOrNew)
{
    Shadow shadow = started_shadow(0);
    std::string why;
    shadow.write_sent(1, 0, 4, false);
    shadow.write_acked(1, 0, 4, false);
    shadow.sync_completed();
    shadow.write_sent(2, 0, 3, false);
    shadow.write_acked(2, 0, 3, false);
    EXPECT_EQ(shadow.check_read(2, SectorId{1, 0}, why), Verdict::lost)
        << "with no failed write-back a read returns the last write";
    shadow.write_back_failed();
    EXPECT_EQ(shadow.check_read(0, SectorId{2, 0}, why), Verdict::ok) << "the new data";
    EXPECT_EQ(shadow.check_read(0, SectorId{1, 0}, why), Verdict::ok)
        << "the write-back of the new data may fail after a read found it";
    EXPECT_EQ(shadow.check_read(3, SectorId{0, 103}, why), Verdict::lost)
        << "a sector not written since the sync holds what the sync made durable";
    EXPECT_EQ(shadow.check_read(4, SectorId{2, 0}, why), Verdict::lost)
        << "a sector no write reached holds what it held";
    shadow.sync_failed();
    EXPECT_EQ(shadow.check_read(1, SectorId{1, 0}, why), Verdict::ok) << "the old data";
    EXPECT_NE(shadow.check_read(1, SectorId{2, 0}, why), Verdict::ok)
        << "after the sync a read settles the sector";
}

} // namespace
} // namespace cxboard::torture
