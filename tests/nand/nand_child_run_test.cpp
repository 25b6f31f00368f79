// The child-process runner that every boot in a child goes through: what the parent learns of
// a child that ran to its end, failed a check, was cut by the model's power loss or was killed.
// A child's report must survive its abrupt end, or a cut boot could not tell what it saw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "child_run.h"
#include "nand_faults.h"

using namespace cxtest;

TEST(ChildRun, NamedNumbersAndTheFirstFailureComeBack)
{
    ChildResult r = RunInChild([](ChildReport& report) {
        report.Put("programs", 12);
        report.Fail("sector 7 holds old data\nsecond line");
        report.Fail("a later failure");
        report.Put("programs", 13);
    });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.failure, "sector 7 holds old data second line");
    EXPECT_EQ(r.Value("programs"), 13u);
    EXPECT_EQ(r.Value("erases"), ~0ull);
}

TEST(ChildRun, APowerCutIsToldFromACrashAndKeepsTheReportBeforeIt)
{
    ChildResult cut = RunInChild([](ChildReport& report) {
        report.Put("before", 1);
        ::_exit(cx::hw::kPowerLossExitCode);
    });
    EXPECT_TRUE(cut.cut());
    EXPECT_FALSE(cut.killed());
    EXPECT_EQ(cut.Value("before"), 1u);
    ChildResult crash = RunInChild([](ChildReport&) { ::_exit(3); });
    EXPECT_FALSE(crash.cut());
    EXPECT_FALSE(crash.ok());
    EXPECT_EQ(crash.Describe(), "exited with 3");
}

TEST(ChildRun, AKilledChildReportsWhatItPutBeforeTheKill)
{
    Child child([](ChildReport& report) {
        report.Put("ready", 1);
        for (;;)
            ::pause();
    });
    ASSERT_TRUE(child.WaitFor("ready"));
    ChildResult r = child.Kill();
    EXPECT_TRUE(r.killed());
    EXPECT_FALSE(r.cut());
    EXPECT_EQ(r.Value("ready"), 1u);
    EXPECT_EQ(r.exitCode(), 128 + SIGKILL);
}

TEST(ChildRun, WaitingForANameTheChildNeverPutsEndsWithTheChild)
{
    Child child([](ChildReport& report) { report.Put("other", 2); });
    EXPECT_FALSE(child.WaitFor("ready"));
    EXPECT_TRUE(child.Wait().ok());
}
