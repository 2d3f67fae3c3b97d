/*
 * Checks the world clock's file protocol under a temporary root: the first call writes the start,
 * later calls read it back, and an unusable file or path gives 0 with a log line. The last test
 * goes through the device profile instead of passing a path.
 */
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// A file that cannot be opened reads as an empty string, which the check for a leftover temporary
// file relies on.
std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first player writes its now; a later one (any process) reads that start, even after time passed.
TEST(PVWorldClockTest, TheFirstToStartWritesTheStartTheOthersReadIt) {
    // Holds time still, so that the start written and the PVMachAbsoluteTime() read after it are
    // equal.
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    const std::string path = root.path("clock");
    const uint64_t first = pvsim::worldClockStart(path);
    EXPECT_EQ(first, PVMachAbsoluteTime());
    EXPECT_EQ(contents(path), std::to_string(first) + "\n");
    clock.advance(5);
    EXPECT_EQ(pvsim::worldClockStart(path), first);
    // What another process wrote holds, and no temporary file is left.
    root.writeFile("other", "123456789\n");
    EXPECT_EQ(pvsim::worldClockStart(root.path("other")), 123456789u);
    EXPECT_EQ(contents(path + "." + std::to_string(getpid()) + ".new"), "");
}

TEST(PVWorldClockTest, ABadFileOrPathGivesNoClock) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    // Empty text, no digits, trailing letters, zero and a number beyond 64 bits: five texts, hence
    // five "unreadable" lines in the log below.
    for (const char* text : {"", "abc\n", "12x\n", "0\n", "99999999999999999999999\n"}) {
        const std::string path = root.writeFile("bad", text);
        EXPECT_EQ(pvsim::worldClockStart(path), 0u) << text;
    }
    EXPECT_EQ(pvsim::worldClockStart("relative/clock"), 0u);
    EXPECT_EQ(pvsim::worldClockStart(root.path("no-such-directory/clock")), 0u);
    EXPECT_EQ(log.count("unreadable; the feed plays from its own start"), 5u);
    EXPECT_EQ(log.count("refused: an absolute path is needed"), 1u);
    EXPECT_EQ(log.count("cannot be written"), 1u);
}

TEST(PVWorldClockTest, TheProfileNamesTheClock) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    // A profile that lacks the key gives 0.
    pvtest::writeDeviceProfile(root, PVDictionary::create({}));
    EXPECT_EQ(pvsim::profileWorldClockStart(), 0u);
    root.writeFile("world/clock", "4711\n");
    pvtest::writeDeviceProfile(
        root, PVDictionary::create({{"WorldClock", PVString::create(root.path("world/clock"))}}));
    EXPECT_EQ(pvsim::profileWorldClockStart(), 4711u);
    PVDevice::reload();
}

} // namespace
