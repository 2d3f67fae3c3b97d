/*
 * Tests the test support itself: the temporary root, the virtual clock scope and the drain's
 * timeout. The first two tests keep their object in an inner block, so that the checks after it
 * see what its destructor restored. The last is a death test, since a drain that gives up ends the
 * process.
 */
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVVirtualClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

TEST(PVTemporaryRoot, IsTheRootWhileItExistsAndIsRemovedAfterwards) {
    const char* before = getenv("VANTAGED_ROOT");
    // Copied, because a later setenv may overwrite what getenv returned; an unset variable reads
    // as empty here and in the final check.
    const std::string previous = before ? before : "";
    std::string path;
    {
        pvtest::TemporaryRoot root;
        path = root.path();
        ASSERT_NE(getenv("VANTAGED_ROOT"), nullptr);
        EXPECT_EQ(std::string(getenv("VANTAGED_ROOT")), path);
        EXPECT_TRUE(std::filesystem::is_directory(path));

        const std::string file = root.writeFile("var/mobile/Library/Preferences/a.plist", "contents");
        EXPECT_EQ(file, path + "/var/mobile/Library/Preferences/a.plist");
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contents");
        EXPECT_EQ(root.path("/etc/vantaged"), path + "/etc/vantaged"); // a leading slash stays below the root
        EXPECT_TRUE(std::filesystem::is_directory(root.makeDirectory("run")));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    const char* after = getenv("VANTAGED_ROOT");
    EXPECT_EQ(after ? std::string(after) : std::string(), previous);
}

TEST(PVVirtualClockScope, RunsTheTestOnTheVirtualClockAndRestoresTheRealOne) {
    {
        pvtest::VirtualClockScope clock(1234.0, 42);
        EXPECT_TRUE(PVVirtualClock::enabled());
        EXPECT_EQ(clock.monotonicNs(), 42u);
        EXPECT_DOUBLE_EQ(clock.absoluteTime(), 1234.0);
        int ran = 0;
        // Due at 60 s: advancing 59 leaves it pending, and 1 more reaches the deadline exactly.
        PVDispatchQueue::main()->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(60)), [&] { ++ran; });
        clock.advance(59);
        EXPECT_EQ(ran, 0);
        clock.advance(1);
        EXPECT_EQ(ran, 1);
    }
    EXPECT_FALSE(PVVirtualClock::enabled());
    // A clock still near the scope's 1234 would fail this.
    EXPECT_GT(PVAbsoluteTimeGetCurrent(), 599616000.0);
}

TEST(PVDrainDeathTest, HungWorkFailsWithAMessageInsteadOfHanging) {
    // The pattern is matched against the child's stderr, which is why the child adds that sink
    // first.
    EXPECT_DEATH(
        {
            PVLogAddStderrSink();
            PVDispatchQueue::createSerial("com.test.hung")->async([] {
                // Never returns, so the item stays outstanding and the drain can end only by its
                // timeout.
                for (;;)
                    pause();
            });
            pvtest::drain(0.1);
        },
        "pvtest::drain: the process did not become idle within 0.1 s of real time \\(1 work items "
        "outstanding");
}
