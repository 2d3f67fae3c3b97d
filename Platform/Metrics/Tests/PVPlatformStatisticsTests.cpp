/*
 * Checks the three statistics services through their in-memory journals and the lines they leave
 * in their sinks. Each test gets its own temporary root, so its sinks start empty, and the fixture
 * clears the journals that the process shares. Besides the plain records, the tests cover a write
 * cut short by a full disk and a sink file whose owner, mode or link count is not what the writer
 * expects. Those two use the power log, and they read the file back to see what really reached it.
 */
#include "Platform/Metrics/PVPlatformStatistics.h"

#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVFileSizeLimit.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns the lines without their newlines; a file that cannot be opened gives an empty list.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class PlatformStatisticsTest : public ::testing::Test {
protected:
    // This clears memory only. The files need no clearing, since the temporary root below is built
    // anew for each test.
    void SetUp() override {
        PVAggregateStatistics::resetForTesting();
        PVPowerLog::resetForTesting();
        pvsim::Analytics::reset();
    }
    pvtest::TemporaryRoot root;
};

TEST_F(PlatformStatisticsTest, CountersAreAddedSetAndSampledIntoTheirSink) {
    PVAggregateStatistics::addValueForScalarKey("a.b", 2);
    PVAggregateStatistics::addValueForScalarKey("a.b", 3);
    PVAggregateStatistics::setValueForScalarKey("a.c", 7);
    PVAggregateStatistics::pushValueForDistributionKey("a.d", 1.5);
    PVAggregateStatistics::pushValueForDistributionKey("a.d", std::nan(""));
    EXPECT_EQ(PVAggregateStatistics::scalarValueForTesting("a.b"), 5);
    EXPECT_EQ(PVAggregateStatistics::scalarValueForTesting("a.c"), 7);
    // A key that was never touched reads as 0.
    EXPECT_EQ(PVAggregateStatistics::scalarValueForTesting("a.z"), 0);
    // The NaN sample counts as a sample too, although its line carries null.
    ASSERT_EQ(PVAggregateStatistics::distributionForTesting("a.d").size(), 2u);
    const auto written = lines(PVAggregateStatistics::sinkPath());
    ASSERT_EQ(written.size(), 5u);
    // The lines hold what each call passed: the first shows 2, while the counter has reached 5
    // after the second call.
    EXPECT_EQ(written[0], "{\"op\":\"add\",\"key\":\"a.b\",\"value\":2}");
    EXPECT_EQ(written[2], "{\"op\":\"set\",\"key\":\"a.c\",\"value\":7}");
    EXPECT_EQ(written[3], "{\"op\":\"push\",\"key\":\"a.d\",\"value\":1.5}");
    EXPECT_EQ(written[4], "{\"op\":\"push\",\"key\":\"a.d\",\"value\":null}");
}

TEST_F(PlatformStatisticsTest, PowerLogEventsAreJournaledAndWrittenPrivately) {
    auto payload = PVDictionary::create({{"Level", PVNumber::createSInt32(3)}});
    EXPECT_TRUE(PVPowerLog::postEvent(4, "LogLevel", payload, true));
    // A null payload is accepted; the event still gets its journal entry and its line.
    EXPECT_TRUE(PVPowerLog::postEvent(4, "Client", nullptr, false));
    const auto events = PVPowerLog::eventsForTesting();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].client, 4);
    EXPECT_EQ(events[0].name, "LogLevel");
    EXPECT_TRUE(events[0].timeSensitive);
    EXPECT_FALSE(events[1].timeSensitive);
    const auto written = lines(PVPowerLog::sinkPath());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0],
              "{\"client\":4,\"event\":\"LogLevel\",\"timeSensitive\":true,\"payload\":{\"Level\":3}}");
    struct stat info {};
    ASSERT_EQ(::stat(PVPowerLog::sinkPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A line the disk takes only part of (it filled) is cut back off the sink, so that each line of the file
// is a whole record and the ones after the full disk are read.
TEST_F(PlatformStatisticsTest, ASinkLineWrittenShortIsCutBackAndTheNextLineIsWhole) {
    auto payload = PVDictionary::create({{"Level", PVNumber::createSInt32(3)}});
    EXPECT_TRUE(PVPowerLog::postEvent(4, "LogLevel", payload, true));
    {
        struct stat info {};
        ASSERT_EQ(::stat(PVPowerLog::sinkPath().c_str(), &info), 0);
        // Leaves room for 20 more bytes. The next line is much longer than that, so only its
        // beginning can fit.
        pvtest::FileSizeLimit full(rlim_t(info.st_size) + 20);
        // The result is not checked here, since the test is about what stays in the file. The
        // limit ends with this block, and the event after it can be written in full.
        PVPowerLog::postEvent(4, "clientStarted", payload, false);
    }
    EXPECT_TRUE(PVPowerLog::postEvent(4, "clientStopped", payload, false));
    const auto written = lines(PVPowerLog::sinkPath());
    // Two lines remain from three events: the first and the last.
    ASSERT_EQ(written.size(), 2u) << ::testing::PrintToString(written);
    for (const std::string& line : written) {
        // A leftover fragment, alone or joined to the next line, would not parse as a JSON
        // dictionary.
        PVError error;
        EXPECT_TRUE(PVCast<PVDictionary>(PVJSONCreateWithText(line, &error))) << line << error.description;
    }
    EXPECT_NE(written[1].find("\"clientStopped\""), std::string::npos) << written[1];
}

// A sink another user made (and keeps open to read the bundle identifiers written, or to add lines), or
// one with another name or writable by others, is set aside and a fresh one written.
TEST_F(PlatformStatisticsTest, ASinkThatIsNotOursIsKeptAsideAndAFreshOneWritten) {
    const std::string path = PVPowerLog::sinkPath();
    // Each case differs from an acceptable sink in one respect: its owner, one write bit for group
    // or others, or a second hard link.
    struct Case {
        const char* what;
        mode_t mode;
        bool foreign, linked;
    } cases[] = {{"another user's", 0600, true, false},
                 {"writable by its group", 0620, false, false},
                 {"writable by others", 0602, false, false},
                 {"linked elsewhere", 0600, false, true}};
    auto payload = PVDictionary::create({{"BundleId", PVString::create("com.example.app")}});
    // Creates the sink's directory, without which the open in the loop would fail.
    EXPECT_TRUE(PVPowerLog::postEvent(4, "made the directory", payload, false));
    for (const Case& c : cases) {
        if (c.foreign && geteuid() != 0)
            continue; // only root can give a file away
        SCOPED_TRACE(c.what);
        // Removes the sink, the file set aside and the extra link of the case before, so that each
        // case starts with none of them.
        for (const std::string& name : {path, path + ".untrusted", root.path("elsewhere")})
            ::unlink(name.c_str());
        // O_EXCL makes the open fail if a file is still there, so the planted file is certain to
        // be new. The descriptor stays open to watch that file after it has been renamed.
        const int planted = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(planted, 0);
        ASSERT_EQ(::write(planted, "planted\n", 8), 8);
        // The mode is set on the descriptor because the umask could take bits away from the one
        // given to open.
        ASSERT_EQ(fchmod(planted, c.mode), 0);
        if (c.foreign) {
            ASSERT_EQ(fchown(planted, 65534, 65534), 0);
        }
        if (c.linked) {
            // A hard link gives the same file a second name, which raises its link count to 2.
            ASSERT_EQ(::link(path.c_str(), root.path("elsewhere").c_str()), 0);
        }
        EXPECT_TRUE(PVPowerLog::postEvent(4, "clientStarted", payload, false));
        const auto written = lines(path);
        // One line means that the fresh file holds the new event and nothing of the planted text.
        ASSERT_EQ(written.size(), 1u) << ::testing::PrintToString(written);
        EXPECT_NE(written[0].find("\"clientStarted\""), std::string::npos);
        EXPECT_EQ(lines(path + ".untrusted"), std::vector<std::string>{"planted"});
        // The descriptor follows the file itself, whatever its name is now. Its size is still the
        // 8 bytes of "planted" and its newline.
        EXPECT_EQ(lseek(planted, 0, SEEK_END), 8); // nothing reached the planted file
        ::close(planted);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The file now at the path belongs to the process's effective user and has mode 0600,
        // whichever case was planted.
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(PlatformStatisticsTest, AnalyticsEventsAreJournaledAndWrittenPrivately) {
    EXPECT_TRUE(PVAnalytics::sendEvent("com.example.event",
                                       PVDictionary::create({{"count", PVNumber::createSInt32(1)}})));
    EXPECT_TRUE(PVAnalytics::sendEvent("com.example.empty", nullptr));
    const auto events = pvsim::Analytics::journal();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "com.example.event");
    ASSERT_TRUE(events[0].fields);
    // The journal keeps the null reference as it was sent and does not turn it into an empty
    // dictionary; the line shows the same as null.
    EXPECT_EQ(events[1].fields, nullptr);
    const auto written = lines(PVAnalytics::sinkPath());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "{\"event\":\"com.example.event\",\"fields\":{\"count\":1}}");
    EXPECT_EQ(written[1], "{\"event\":\"com.example.empty\",\"fields\":null}");
    struct stat info {};
    ASSERT_EQ(::stat(PVAnalytics::sinkPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

} // namespace
