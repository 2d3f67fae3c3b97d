#include "Daemon/Positioning/Heron/QJHeronEventSerializer.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Daemon/Positioning/Heron/Tests/HeronLogSupport.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVClockSnapshot.h"
#include "Platform/Time/PVVirtualClock.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

using herontest::readRecords;
using herontest::sharedRoot;

TEST(QJHeronEventSerializer, RecordsCarryAStampAndOneCapture) {
    sharedRoot();
    std::string path;
    {
        QJHeronEventSerializer serializer("heron_input");
        QJP::LogEntry::PrivateData::Accel accel;
        accel.add_sample()->set_x_mps2(0.5f);
        QJP::LogEntry::PrivateData::Location location;
        location.mutable_location()->mutable_coordinate()->set_latitude(37.3);
        serializer.serializeAccel(accel);
        serializer.serializeLocation(location);
        path = serializer.currentPath();
    }
    const std::filesystem::path file(path);
    EXPECT_TRUE(file.filename().string().starts_with("heron_input_"));
    EXPECT_EQ(file.extension(), ".bin");
    auto records = readRecords(path);
    ASSERT_GE(records.size(), 2u);
    records.erase(records.begin(), records.end() - 2);
    EXPECT_TRUE(records[0].private_data_capture().has_accel());
    EXPECT_FALSE(records[0].private_data_capture().has_location());
    EXPECT_EQ(records[0].private_data_capture().accel().sample(0).x_mps2(), 0.5f);
    EXPECT_TRUE(records[1].private_data_capture().has_location());
    EXPECT_FALSE(records[1].private_data_capture().has_accel());
    for (const auto& r : records) {
        EXPECT_TRUE(r.event_record_time().has_pv_absolute_time_s());
        EXPECT_TRUE(r.event_record_time().has_mach_absolute_time_s());
        EXPECT_TRUE(r.event_record_time().has_mach_continuous_time_s());
    }
}

TEST(QJHeronEventSerializer, AFailedConversionLeavesItsValueUnsetAndStillWrites) {
    sharedRoot();
    QJHeronEventSerializer::setConversionsForTesting([](double, double&) { return false; }, nullptr);
    QJP::LogEntry::LogEntry_TimeStamp stamp;
    EXPECT_FALSE(QJHeronEventSerializer::populateTimeStamp(stamp));
    EXPECT_TRUE(stamp.has_mach_absolute_time_s());
    EXPECT_TRUE(stamp.has_pv_absolute_time_s());
    EXPECT_FALSE(stamp.has_mach_continuous_time_s());
    // Both failed: the write time is the mach absolute time alone, each failure with its line.
    {
        pvtest::LogCapture log;
        const auto fail = [](double, double&) { return false; };
        QJHeronEventSerializer::setConversionsForTesting(fail, fail);
        QJP::LogEntry::LogEntry_TimeStamp alone;
        EXPECT_FALSE(QJHeronEventSerializer::populateTimeStamp(alone));
        EXPECT_TRUE(alone.has_mach_absolute_time_s());
        EXPECT_FALSE(alone.has_pv_absolute_time_s());
        EXPECT_FALSE(alone.has_mach_continuous_time_s());
        EXPECT_TRUE(log.contains("Mach absolute to mach continuous time conversion failed"));
        EXPECT_TRUE(log.contains("Mach absolute to pv absolute time conversion failed"));
        QJHeronEventSerializer::setConversionsForTesting([](double, double&) { return false; }, nullptr);
    }
    std::string path;
    {
        QJHeronEventSerializer serializer("heron_input");
        serializer.serializeStepCount({});
        path = serializer.currentPath();
    }
    QJHeronEventSerializer::setConversionsForTesting(nullptr, nullptr);
    // A file of the same second is appended to, never overwritten: the last record is ours.
    const auto records = readRecords(path);
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().private_data_capture().has_step_count());
    EXPECT_FALSE(records.back().event_record_time().has_mach_continuous_time_s());
}

// The log holds raw locations: the file is private, and a link in its place is never followed.
TEST(QJHeronEventSerializer, TheLogIsPrivateAndNeverOpenedThroughALink) {
    sharedRoot();
    QJHeronEventSerializer serializer("heron_private");
    serializer.serializeTimer({});
    const std::string path = serializer.currentPath();
    serializer.close();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto written = readRecords(path); // a file of the same second is appended to
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(written.back().private_data_capture().has_timer());

    // Links stand where the next files of the coming seconds would be: none is written through.
    const std::string target = path + ".target";
    { std::ofstream(target) << ""; }
    QJHeronEventSerializer linked("heron_linked");
    const std::string name = linked.getUniqueLogFileName("heron_linked");
    const std::string directory = std::filesystem::path(path).parent_path().string() + "/";
    std::vector<std::string> links;
    for (int ahead = 0; ahead < 3; ++ahead) {
        const std::time_t when = std::time(nullptr) + ahead;
        std::tm utc{};
        gmtime_r(&when, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &utc);
        links.push_back(directory + name.substr(0, name.size() - 19) + stamp + ".bin");
        ::unlink(links.back().c_str());
        ASSERT_EQ(::symlink(target.c_str(), links.back().c_str()), 0);
    }
    linked.serializeTimer({});
    linked.close();
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    for (const auto& link : links)
        ::unlink(link.c_str());
    ::unlink(target.c_str());
}

// The log lives in the daemon cache's directory, and the line at construction names the file by the
// same rule the first write uses.
TEST(QJHeronEventSerializer, TheFileIsInTheDaemonCachesDirectory) {
    sharedRoot();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJHeronEventSerializer serializer("heron_input");
    serializer.serializeGyro({});
    const std::filesystem::path file(serializer.currentPath());
    serializer.close();
    const std::filesystem::path cache(QJDaemonCache::instance()->getPath());
    EXPECT_EQ(std::filesystem::weakly_canonical(file.parent_path()),
              std::filesystem::weakly_canonical(cache));
    EXPECT_TRUE(file.filename().string().starts_with("heron_input"));
    EXPECT_EQ(file.extension(), ".bin");
    // The path holds the serial number: private in the line, shown here on purpose.
    PVLogSetShowPrivate(true);
    log.clear();
    QJHeronEventSerializer another("heron_input");
    PVLogSetShowPrivate(false);
    const std::string directory = cache.string().ends_with("/") ? cache.string() : cache.string() + "/";
    const std::string prefix = "Recording heron events to " + directory + "heron_input";
    const auto lines = log.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.starts_with(prefix) && l.ends_with(".bin"); }),
        1);
}

// The write time is one instant told on the platform's three clocks, also after the device slept (when
// the continuous clock has run ahead of the monotonic one and the wall clock moved with it).
TEST(QJHeronEventSerializer, TheWriteTimeIsTheInstantOnEachOfThePlatformsClocks) {
    sharedRoot();
    pvtest::VirtualClockScope clock;
    QJHeronEventSerializer serializer("heron_clocks");
    for (double slept : {0.0, 3600.0}) {
        SCOPED_TRACE(slept);
        clock.sleep(slept);
        clock.advance(2);
        serializer.serializeTimer(QJP::LogEntry::PrivateData::Timer());
        serializer.flush();
        auto records = readRecords(serializer.currentPath());
        ASSERT_FALSE(records.empty());
        const auto& stamp = records.back().event_record_time();
        EXPECT_DOUBLE_EQ(stamp.mach_absolute_time_s(), double(PVMachAbsoluteTime()) / 1e9);
        EXPECT_DOUBLE_EQ(stamp.mach_continuous_time_s(), double(PVMachContinuousTime()) / 1e9);
        EXPECT_DOUBLE_EQ(stamp.pv_absolute_time_s(), PVAbsoluteTimeGetCurrent());
    }
    serializer.close();
}

// The last record the serializer wrote carries its three write times, and no conversion failed.
static void expectTheLastRecordHasAllThreeTimes(QJHeronEventSerializer& serializer,
                                                const pvtest::LogCapture& log) {
    auto records = readRecords(serializer.currentPath());
    ASSERT_FALSE(records.empty());
    const auto& stamp = records.back().event_record_time();
    EXPECT_TRUE(stamp.has_mach_absolute_time_s());
    EXPECT_TRUE(stamp.has_mach_continuous_time_s());
    EXPECT_TRUE(stamp.has_pv_absolute_time_s());
    EXPECT_FALSE(log.contains("conversion failed"));
}

// The platform learns of a wake from the first reading of the clocks after it, so a time read before that
// reading counted as before the wake, and the first record after every wake lost its absolute and
// continuous times. Here the wake is the return from a slept virtual clock to the real ones: the record
// written first on the real clocks carries all three.
TEST(QJHeronEventSerializer, TheFirstRecordAfterAWakeKeepsAllThreeTimes) {
    sharedRoot();
    QJHeronEventSerializer serializer("heron_wake");
    {
        pvtest::VirtualClockScope clock;
        clock.sleep(3600);
        serializer.serializeTimer(QJP::LogEntry::PrivateData::Timer());
    }
    pvtest::LogCapture log;
    serializer.serializeTimer(QJP::LogEntry::PrivateData::Timer());
    serializer.close();
    expectTheLastRecordHasAllThreeTimes(serializer, log);
}

// As above, with the readings of the slept virtual clock remembered when the real clocks return, so the
// first reading on them is taken for the end of a sleep (a virtual clock scope forgets them on leaving,
// and the real clocks of a machine that never slept then show no wake at all).
TEST(QJHeronEventSerializer, TheFirstRecordAfterAWakeSeenByTheTrackingKeepsAllThreeTimes) {
    sharedRoot();
    QJHeronEventSerializer serializer("heron_tracked_wake");
    pvtest::drain();
    PVVirtualClock::enable();
    PVClockForgetReadingsForTesting();
    PVVirtualClock::sleep(3600);
    serializer.serializeTimer(QJP::LogEntry::PrivateData::Timer());
    pvtest::drain();
    PVVirtualClock::disable();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    serializer.serializeTimer(QJP::LogEntry::PrivateData::Timer());
    serializer.close();
    PVClockForgetReadingsForTesting();
    expectTheLastRecordHasAllThreeTimes(serializer, log);
}
