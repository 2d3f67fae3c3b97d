// A workout recording on the main silo and the virtual clock, below a temporary root, with no sensors and no
// services running: the privacy offsets (none, drawn anew, 0 kept), the elevation zero point, the start time
// cut to what the writer keeps, Wi-Fi index numbers that restart per recording, a workout event without
// end, the health store's workout answer taken once, and the files read back with the log reader.
#include "Daemon/Motion/Utilities/QJWorkoutRecording.h"

#include "Daemon/Motion/Utilities/QJWorkoutRecorderAdapter.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Health/PVHealthStore.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslFitnessStatus.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"
#include "Shared/Motion/Msl/JXMslReader.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <unistd.h>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_workout_recording_tests {

namespace {

// Supplies the universe, and with it the silo, on which a recording runs. Recordings keep a plain
// pointer to it, so it has to outlive them. The member is public so that a test can put another
// universe in its place.
class Owner : public QJWorkoutRecordingDelegate {
public:
    std::shared_ptr<QJIntersiloUniverse> recordingUniverse() override { return universe; }
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
};

// Makes recordings directly, without a recorder around them, and reads back the files they leave.
class WorkoutRecording : public ::testing::Test {
protected:
    void SetUp() override {
        owner.universe->vendor()->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
        // The simulated health store is shared by the whole process. It is reset before and after
        // each test so that samples from one do not answer the queries of another.
        pvsim::Health::reset();
        // mkdir makes one level at a time, hence the parents first.
        workingDirectory = root.path("var/cache/WorkoutRecorder");
        ::mkdir(root.path("var").c_str(), 0700);
        ::mkdir(root.path("var/cache").c_str(), 0700);
        ::mkdir(workingDirectory.c_str(), 0700);
    }
    void TearDown() override {
        pvtest::drain();
        pvsim::Health::reset();
    }
    // Only constructs the recording and does not start it. Settings that shape the offsets are put
    // in place before this call.
    std::unique_ptr<QJWorkoutRecording> make() { return std::make_unique<QJWorkoutRecording>(&owner, &settings); }

public:
    // Every item of the recording's files, in file order.
    static std::vector<std::unique_ptr<JXMsl::Item>> items(const QJWorkoutRecording& r) {
        // Each file is read until nextItem() returns null. Call it after stop(), when the files
        // are complete. It is public and static because the Wi-Fi test, which has a different
        // fixture, uses it too.
        std::vector<std::unique_ptr<JXMsl::Item>> out;
        for (const std::string& path : r.recordingURLs()) {
            JXMsl::Reader reader;
            EXPECT_TRUE(reader.open(path.c_str())) << path;
            while (auto item = reader.nextItem())
                out.push_back(std::move(item));
        }
        return out;
    }

protected:
    static QJWifiService_Type::ScanResult scan(std::initializer_list<uint64_t> macs) {
        QJWifiService_Type::ScanResult result;
        for (uint64_t mac : macs) {
            QJWifiService_Type::AccessPoint ap;
            ap.fMac = QJMacAddress(mac);
            // Derives a signal from the address so that access points differ: 0xA1 is 161 and
            // gives -41, 0xB2 is 178 and gives -48.
            ap.fRssi = -40 - int32_t(mac % 10);
            ap.fTimestamp = 100;
            result.accessPoints.push_back(ap);
        }
        return result;
    }

    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    QJFakeMotionSettings settings;
    Owner owner;
    std::string workingDirectory;
};

TEST_F(WorkoutRecording, TimeOffsetsZeroDrawnOrKeptAtZero) {
    // A range from 0 to 0 leaves only the offset 0, so times pass through unchanged.
    settings.put("WorkoutRecorderTimeIntervalOffsetMax", 0.0);
    settings.put("WorkoutRecorderTimeIntervalOffsetMin", 0.0);
    auto plain = make();
    EXPECT_EQ(plain->makeSafeAbsoluteTime(1234.5), 1234.5);
    EXPECT_EQ(plain->makeSafeAbsoluteTime(0), 0);

    // With nothing set, the recordings draw from the default ranges: -60 to 60 seconds for time
    // and 0 to 200 for pressure.
    QJFakeMotionSettings defaults;
    QJWorkoutRecording a(&owner, &defaults), b(&owner, &defaults);
    EXPECT_GE(a.privacyTimeOffset(), -60.0);
    EXPECT_LE(a.privacyTimeOffset(), 60.0);
    EXPECT_GE(a.privacyPressureOffset(), 0.0f);
    EXPECT_LE(a.privacyPressureOffset(), 200.0f);
    EXPECT_NE(a.privacyTimeOffset(), b.privacyTimeOffset()) << "offsets come from a non-deterministic source";
    EXPECT_EQ(a.makeSafeAbsoluteTime(0), 0) << "0 is never shifted";
    // The offset is drawn once per recording and added to each time, so differences between times
    // within one recording stay true.
    EXPECT_EQ(a.makeSafeAbsoluteTime(500), 500 + a.privacyTimeOffset());
}

TEST_F(WorkoutRecording, TheFirstElevationBecomesZero) {
    auto r = make();
    EXPECT_EQ(r->makeSafeAbsoluteElevation(0), 0) << "0 sets no zero point";
    EXPECT_EQ(r->makeSafeAbsoluteElevation(120.5), 0);
    EXPECT_EQ(r->makeSafeAbsoluteElevation(130.5), 10);
    // Once the zero point is 120.5, a 0 is shifted like any other elevation, giving 0 - 120.5. It
    // is special only while no zero point exists.
    EXPECT_EQ(r->makeSafeAbsoluteElevation(0), -120.5);
    settings.put("WorkoutRecorderElevationOffsetDisable", true);
    // A new recording is made after the setting changes, and with the offset disabled even the
    // first elevation comes back as it went in.
    auto absolute = make();
    EXPECT_EQ(absolute->makeSafeAbsoluteElevation(120.5), 120.5);
}

TEST_F(WorkoutRecording, ATwoHourRecordingStartsWhatTheWriterKeepsBeforeItsStop) {
    settings.put("WorkoutRecorderTimeIntervalOffsetMax", 0.0);
    settings.put("WorkoutRecorderTimeIntervalOffsetMin", 0.0);
    auto r = make();
    ASSERT_TRUE(r->start(workingDirectory));
    struct stat st {};
    ASSERT_EQ(::stat(r->directory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Each recording has its own directory below the working directory.
    EXPECT_EQ(r->directory().rfind(workingDirectory + "/", 0), 0u);
    EXPECT_EQ(r->stopTime(), 0) << "0 while it runs";
    // Two hours run, but the writer keeps only the last 5400 seconds. The start time therefore
    // moves 1800 seconds forward to match the data that is left.
    clock.advance(7200);
    r->stop();
    EXPECT_EQ(r->stopTime() - r->startTime(), 5400);
    // stop() leaves the files in place for a publisher, and cleanup() is what removes the
    // directory.
    r->cleanup();
    EXPECT_NE(::stat(r->directory().c_str(), &st), 0);
}

TEST_F(WorkoutRecording, WifiIdsPerRecordingAndEventsReadBack) {
    settings.put("WorkoutRecorderListenersVitaraInfoDisable", true);
    auto first = make();
    ASSERT_TRUE(first->start(workingDirectory));
    // The two scans share 0xB2. The first gives 0xA1 the id 0 and 0xB2 the id 1, and the second
    // reuses 1 and gives 0xC3 the next free id, 2.
    auto s1 = scan({0xA1, 0xB2});
    auto s2 = scan({0xB2, 0xC3});
    first->onWifiScanResult(&s1);
    first->onWifiScanResult(&s2);
    first->onWifiScanResult(nullptr);
    QJMotionStateMediator_Type::NotificationData event;
    event.workoutEvent.eventType = QJMotionStateMediator_Type::kEventStart;
    event.workoutEvent.workoutType = 2;
    event.workoutEvent.startTime = 1000;
    event.workoutEvent.eventTime = 1000;
    // DBL_MAX marks a workout that has not ended, and the field must then be left out of the file
    // rather than written as a time.
    event.workoutEvent.endTime = DBL_MAX;
    first->onMotionStateMediatorNotification(QJMotionStateMediator_Type::kNotificationWorkoutEvent, event);
    event.workoutEvent.eventType = QJMotionStateMediator_Type::kEventStop;
    event.workoutEvent.endTime = 2000;
    first->onMotionStateMediatorNotification(QJMotionStateMediator_Type::kNotificationWorkoutEvent, event);
    first->stop();
    // The table that ties addresses to ids is dropped at stop, while the metadata can still be
    // read afterwards.
    EXPECT_EQ(first->wifiLookupTableSize(), 0u) << "emptied at stop";
    auto metadata = first->metadata();
    int32_t type = 0;
    ASSERT_TRUE(PVCast<PVNumber>(metadata->valueForKey("WorkoutActivityType"))->getSInt32(type));
    EXPECT_EQ(type, 2);

    std::vector<std::vector<uint64_t>> scans;
    std::vector<const JXMsl::WorkoutEvent*> events;
    int watchOrientation = 0, bodyMetrics = 0;
    // Keeps the items alive, because events holds plain pointers into them.
    const auto all = items(*first);
    for (const auto& item : all) {
        if (item->workoutRecorderWifiScanResults) {
            std::vector<uint64_t> ids;
            for (const auto& e : item->workoutRecorderWifiScanResults->super->entries)
                ids.push_back(e->entryId);
            scans.push_back(ids);
        }
        if (item->workoutRecorderWorkoutEvent)
            events.push_back(item->workoutRecorderWorkoutEvent->super.get());
        // The comparison adds 1 for each item that carries the message, so the sum is the number
        // of times it was written.
        watchOrientation += item->workoutRecorderWatchOrientationSettings != nullptr;
        bodyMetrics += item->workoutRecorderBodyMetrics != nullptr;
    }
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[0], (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(scans[1], (std::vector<uint64_t>{1, 2})) << "a known access point keeps its id";
    EXPECT_TRUE(scans[2].empty()) << "a reply without a result writes an empty list";
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0]->has.endTime) << "the largest double is no end time";
    EXPECT_TRUE(events[1]->has.endTime);
    // The end time gets the recording's privacy offset, so it is compared with the shifted value
    // and not with 2000.
    EXPECT_EQ(events[1]->endTime, first->makeSafeAbsoluteTime(2000));
    EXPECT_EQ(watchOrientation, 1) << "written once, at stop";
    EXPECT_EQ(bodyMetrics, 1) << "the defaults, once, at stop";

    auto second = make();
    ASSERT_TRUE(second->start(workingDirectory));
    // 0xC3 had the id 2 in the first recording and gets 0 here, so an id cannot be used to match
    // access points between recordings.
    auto s3 = scan({0xC3});
    second->onWifiScanResult(&s3);
    second->stop();
    for (const auto& item : items(*second))
        if (item->workoutRecorderWifiScanResults) {
            EXPECT_EQ(item->workoutRecorderWifiScanResults->super->entries.at(0)->entryId, 0u);
        }
}

TEST_F(WorkoutRecording, TheWorkoutQueryStopsAfterItsFirstSample) {
    // Taken before the start and used for the samples' times, which the virtual clock keeps in
    // step with the recording.
    const double now = clock.absoluteTime();
    auto r = make();
    ASSERT_TRUE(r->start(workingDirectory));
    EXPECT_EQ(r->runningHealthQueries(), 3u);
    // Lets the queries get under way before the samples are added.
    pvtest::drain();
    PVHealthStore::WorkoutSample workout;
    workout.start = now, workout.end = now + 1, workout.activityType = 37, workout.fromWatch = true;
    pvsim::Health::addWorkout(workout);
    pvsim::Health::addSample({PVHealthStore::kTypeRestingHeartRate, now, now, 54, "count/min", nullptr, {}});
    pvtest::drain();
    // A workout and a resting heart rate were both delivered, yet only one of the three queries
    // ended: the workout query stops at its first answer, and the heart-rate query goes on.
    EXPECT_EQ(r->runningHealthQueries(), 2u);
    // A second workout of a different type. With its query gone, the value 37 must stay.
    workout.activityType = 52;
    pvsim::Health::addWorkout(workout);
    pvtest::drain();
    uint64_t vt = 0;
    ASSERT_TRUE(PVCast<PVNumber>(r->metadata()->valueForKey("WorkoutActivityTypeVT"))->getUInt64(vt));
    EXPECT_EQ(vt, 37u) << "later workouts do not overwrite it";
    r->stop();
    // stop() also ends the queries that had not finished by themselves.
    EXPECT_EQ(pvsim::Health::runningQueryCount(), 0u);
    const JXMsl::WorkoutRecorderVitaraInfo* info = nullptr;
    // Has to outlive info, which points into one of these items.
    const auto all = items(*r);
    for (const auto& item : all)
        if (item->workoutRecorderVitaraInfo)
            info = item->workoutRecorderVitaraInfo.get();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->has.workoutActivityType && info->has.restingHeartRate);
    // No such sample was added, and a value that did not arrive is left unset instead of being
    // written as 0.
    EXPECT_FALSE(info->has.walkingHeartRateAverage);
    EXPECT_EQ(info->workoutActivityType, 37u);
    EXPECT_EQ(info->restingHeartRate, 54);
}

// Missing parents are made; a parent that is a file (or a link) fails the start and records nothing.
TEST_F(WorkoutRecording, AStartMakesMissingParentsAndFailsWhereTheDirectoryCannotBeMade) {
    auto deeper = make();
    // Two levels are missing here, and both are made.
    EXPECT_TRUE(deeper->start(root.path("var/cache/missing/deeper")));
    EXPECT_TRUE(deeper->isWriterOpen());
    deeper->stop();

    const std::string file = root.path("var/cache/plain");
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    const std::string link = root.path("var/cache/link");
    // The link points at a directory in which a start would succeed, so the failure below comes
    // from the link alone.
    ASSERT_EQ(::symlink(workingDirectory.c_str(), link.c_str()), 0);
    for (const std::string& parent : {file, link}) {
        auto r = make();
        EXPECT_FALSE(r->start(parent)) << parent;
        // A failed start leaves neither an open writer nor any file to publish.
        EXPECT_FALSE(r->isWriterOpen());
        EXPECT_TRUE(r->recordingURLs().empty());
    }
}

// The sensors a recording listens to, through the real notifiers: a client at the recording's intervals
// while it runs, each sample written as it was delivered (pressure shifted by the recording's offset),
// and no client once it stopped; a disabled pressure setting registers nothing.
TEST_F(WorkoutRecording, SensorSamplesReachTheFilesWhileItRuns) {
    // The notifiers get their own settings, apart from those that steer the recording.
    QJFakeMotionSettings quiet;
    std::unique_ptr<QJAccelerometer> accelerometer;
    std::unique_ptr<QJPressure> pressure;
    // Notifiers are made, questioned, fed and destroyed on the motion core, so each access goes
    // through runSync.
    QJMotionCore::runSync([&] {
        accelerometer = std::make_unique<QJAccelerometer>(&quiet);
        pressure = std::make_unique<QJPressure>(&quiet);
    });
    auto clients = [](QJMotionNotifier& n, int notification) {
        ssize_t out = 0;
        QJMotionCore::runSync([&] { out = n.numberOfClients(notification); });
        return out;
    };
    auto interval = [](QJMotionNotifier& n, int notification) {
        double out = 0;
        QJMotionCore::runSync([&] { out = double(n.minimumUpdateInterval(notification)); });
        return out;
    };
    settings.put("WorkoutRecorderListenersVitaraInfoDisable", true);
    // The sources are plain pointers, so the notifiers have to stay alive until the recordings are
    // gone.
    QJWorkoutRecording::Sources sources;
    sources.accelerometer = accelerometer.get();
    sources.pressure = pressure.get();
    auto r = std::make_unique<QJWorkoutRecording>(&owner, &settings, sources);
    ASSERT_TRUE(r->start(workingDirectory));
    EXPECT_EQ(clients(*accelerometer, 0), 1);
    // 0.01 seconds is 100 samples a second, and the 0.03125 for pressure below is 32 a second.
    EXPECT_DOUBLE_EQ(interval(*accelerometer, 0), 0.01);
    EXPECT_EQ(clients(*pressure, QJPressure::kNotificationCompensated), 1);
    EXPECT_DOUBLE_EQ(interval(*pressure, QJPressure::kNotificationCompensated), 0.03125);
    QJMotionCore::runSync([&] {
        accelerometer->onAccelerometerData(QJMotionTypeAcceleration{0.25f, -0.5f, 1.0f}, 77.5);
        pressure->onPressureData(98.5f, 78.5);
    });
    // Samples are handed over from the motion core to the recording's silo. They must arrive
    // before stop(), or they would not reach the files.
    pvtest::drain();
    r->stop();
    EXPECT_EQ(clients(*accelerometer, 0), 0);
    EXPECT_EQ(clients(*pressure, QJPressure::kNotificationCompensated), 0);
    int accels = 0, pressures = 0;
    for (const auto& item : items(*r)) {
        if (item->workoutRecorderAccel) {
            ++accels;
            const JXMsl::Accel& a = *item->workoutRecorderAccel->super;
            EXPECT_EQ(a.timestamp, 77.5) << "sample times as delivered";
            EXPECT_EQ(a.x, 0.25f);
            EXPECT_EQ(a.y, -0.5f);
            EXPECT_EQ(a.z, 1.0f);
        }
        if (item->workoutRecorderPressure) {
            ++pressures;
            const JXMsl::Pressure& p = *item->workoutRecorderPressure->super;
            EXPECT_EQ(p.timestamp, 78.5);
            // The file holds 98.5 plus the recording's offset. The subtraction undoes the shift,
            // and the tolerance allows for float rounding.
            EXPECT_NEAR(p.pressure - r->privacyPressureOffset(), 98.5f, 1e-3);
        }
    }
    EXPECT_EQ(accels, 1);
    EXPECT_EQ(pressures, 1);

    settings.put("WorkoutRecorderPressureDisable", true);
    // An interval of 0 turns the accelerometer off just as the disable setting does for pressure:
    // no client is registered.
    settings.put("WorkoutRecorderListenersAccelIntervalSeconds", 0.0);
    auto off = std::make_unique<QJWorkoutRecording>(&owner, &settings, sources);
    ASSERT_TRUE(off->start(workingDirectory));
    EXPECT_EQ(clients(*accelerometer, 0), 0);
    EXPECT_EQ(clients(*pressure, QJPressure::kNotificationCompensated), 0);
    off->stop();
    // Recordings first, then a drain for work still queued, and the notifiers last, on their own
    // core.
    r.reset();
    off.reset();
    pvtest::drain();
    QJMotionCore::runSync([&] {
        pressure.reset();
        accelerometer.reset();
    });
}

// The notifications that carry absolute times and elevations: only the fields marked safe are shifted,
// the first non-zero elevation is the zero point, and body metrics equal to the last ones write nothing.
TEST_F(WorkoutRecording, NotificationsWriteSafeTimesAndElevations) {
    settings.put("WorkoutRecorderListenersVitaraInfoDisable", true);
    auto r = make();
    ASSERT_TRUE(r->start(workingDirectory));
    const double offset = r->privacyTimeOffset();

    QJMarigoldNotifier_Type::NotificationData heart;
    heart.marigold.heartRate = 120, heart.marigold.timestamp = 500, heart.marigold.startTime = 600;
    r->onMarigoldNotification(QJMarigoldNotifier_Type::kNotificationRaw, heart);
    // The same data under a different notification number must not add a second heart-rate item.
    r->onMarigoldNotification(QJMarigoldNotifier_Type::kNotificationRaw + 1, heart);

    QJOdometerNotifier_Type::NotificationData odometer;
    odometer.odometer.startTime = 700, odometer.odometer.timestampGps = 0;
    // The first non-zero elevation to be converted sets the zero point, here the GPS altitude of
    // 250. The ground altitude then becomes 260 - 250 = 10 and the smoothed 0 becomes -250.
    // Converting the ground altitude first would make 260 the zero point and change all three.
    odometer.odometer.gpsAltitude = 250, odometer.odometer.groundAltitude = 260;
    odometer.odometer.smoothedGPSAltitude = 0, odometer.odometer.distance = 12;
    r->onOdometerNotification(QJOdometerNotifier_Type::kNotificationCyclingSpectator, odometer);
    QJOdometerNotifier_Type::NotificationData elevation;
    // The ascent is an amount climbed and not an absolute height, so it is written as 3 with no
    // zero point applied, while the start time is shifted.
    elevation.elevation.startTime = 800, elevation.elevation.elevationAscended = 3;
    r->onOdometerNotification(QJOdometerNotifier_Type::kNotificationElevation, elevation);
    // Both elevation notifications are recorded, so the same data gives two items.
    r->onOdometerNotification(QJOdometerNotifier_Type::kNotificationElevationSpectator, elevation);

    QJVerbenametryNotifier_Type::NotificationData metrics;
    // A recording starts out from the default metrics, so receiving them as the first notification
    // counts as no change and writes nothing.
    metrics.bodyMetrics = QJWorkoutRecording::defaultBodyMetrics();
    r->onVerbenametryNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics, metrics);
    metrics.bodyMetrics.weightKg = 80;
    r->onVerbenametryNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics, metrics);
    // The repeated 80 kg writes nothing, and the second 80 in the file comes from stop(), which
    // writes the latest metrics once more.
    r->onVerbenametryNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics, metrics);
    r->stop();

    int hearts = 0, odometers = 0, elevations = 0;
    std::vector<float> weights;
    for (const auto& item : items(*r)) {
        if (item->workoutRecorderHeartRate) {
            ++hearts;
            const JXMsl::OnsetHeartRateData& h = *item->workoutRecorderHeartRate->super;
            EXPECT_EQ(h.timestamp, 500) << "as delivered";
            // Two times of one message are treated differently: the timestamp stays at 500, while
            // the start time moves by the offset.
            EXPECT_EQ(h.startTime, 600 + offset);
            EXPECT_EQ(h.heartRate, 120);
        }
        if (item->workoutRecorderOdometer) {
            ++odometers;
            const JXMsl::OdometerWithAltitude& o = *item->workoutRecorderOdometer->super;
            EXPECT_EQ(o.super->startTime, 700 + offset);
            EXPECT_EQ(o.super->timestampGps, 0) << "0 is never shifted";
            EXPECT_EQ(o.super->gpsAltitude, 0) << "the first elevation is the zero point";
            EXPECT_EQ(o.groundAltitude, 10);
            EXPECT_EQ(o.smoothedGPSAltitude, -250);
            EXPECT_EQ(o.super->distance, 12);
        }
        if (item->workoutRecorderElevation) {
            ++elevations;
            EXPECT_EQ(item->workoutRecorderElevation->super->startTime, 800 + offset);
            EXPECT_EQ(item->workoutRecorderElevation->super->elevationAscended, 3u);
        }
        if (item->workoutRecorderBodyMetrics)
            weights.push_back(item->workoutRecorderBodyMetrics->super->weightKG);
    }
    EXPECT_EQ(hearts, 1) << "other heart-rate notifications are ignored";
    EXPECT_EQ(odometers, 1);
    EXPECT_EQ(elevations, 2);
    EXPECT_EQ(weights, (std::vector<float>{80, 80})) << "one on the change, one at stop";
}

} // namespace

}  // namespace qj_workout_recording_tests

// A scan of the real Wi-Fi service reaches a recording on the recorder service's own silo: the service's
// notification, the recording's fetch on the recorder's behalf and the reply back on that silo, written
// with per-recording index numbers and the access points' signals.
namespace qj_workout_recording_tests {
namespace {
// Takes the Wi-Fi service's own fixture, with its root and vendor, in place of the one above.
class WorkoutRecordingWifi : public wifitest::WifiServiceTest {};

TEST_F(WorkoutRecordingWifi, AScanOfTheServiceIsRecordedByIndex) {
    // A managed profile that allows health data submission. It is written below the test root
    // before the services start, so that they find it there.
    const PVDataRef plist = PVPropertyListCreateData(
        PVDictionary::create(
            {{PVManagedConfiguration::kHealthDataSubmissionAllowedKey, PVBoolean::trueValue()}}),
        kPVPropertyListXMLFormat_v1_0);
    fRoot.writeFile(std::string("private/var/Managed Preferences/mobile/") + PVManagedConfiguration::kDomain +
                        ".plist",
                    std::string(reinterpret_cast<const char*>(plist->bytes()), plist->length()));
    QJWorkoutRecorderAdapter::registerServiceClass();
    // Only the Wi-Fi service and the recorder are available from this vendor, and any other
    // service counts as unsupported.
    fVendor->setServiceReplacementMap(
        {{"QJWifiService", "QJWifiService"}, {"QJWorkoutRecorder", "QJWorkoutRecorder"}},
        QJServiceVendor::kMissBehaviorUnsupported);
    pvsim::WiFi::setPowered(true);
    start();
    auto recorder = fVendor->getServiceWithName("QJWorkoutRecorder");
    ASSERT_NE(recorder, nullptr);
    Owner owner;
    // The owner takes over the recorder service's universe, so the recording runs on that
    // service's silo and its Wi-Fi requests go out on the recorder's behalf.
    owner.universe = recorder->universe();
    ASSERT_NE(owner.universe, nullptr);
    QJFakeMotionSettings settings;
    settings.put("WorkoutRecorderListenersVitaraInfoDisable", true);
    const std::string dir = fRoot.path("wr");
    ::mkdir(dir.c_str(), 0700);
    std::unique_ptr<QJWorkoutRecording> r;
    // The recording belongs to the recorder's silo, so it is made, started, stopped and destroyed
    // there. A failed ASSERT inside the lambda leaves only the lambda.
    owner.universe->silo()->sync([&] {
        r = std::make_unique<QJWorkoutRecording>(&owner, &settings);
        ASSERT_TRUE(r->start(dir));
    });
    // The recording's registration with the Wi-Fi service has to be through before the scan is
    // injected, or the notification could pass unheard.
    pvtest::drain();
    pvsim::WiFi::injectScanUpdate(
        {wifitest::ap("0:11:22:33:44:55", "a", -50, 1), wifitest::ap("0:0:0:0:0:1", "b", -61, 6)});
    pvtest::drain();
    bool seen = false;
    // The scan travels from the service to the recording, which then fetches the result and gets a
    // reply, so its arrival is polled for. The table is read on the silo that fills it, and its
    // size reaches 2 once both access points have an id.
    EXPECT_TRUE(pvtest::waitUntil([&] {
        owner.universe->silo()->sync([&] { seen = r->wifiLookupTableSize() == 2; });
        return seen;
    }));
    std::vector<const JXMsl::WifiScanEntry*> entries;
    // After this the table is empty and the files are complete, so they can be read outside the
    // silo.
    owner.universe->silo()->sync([&] { r->stop(); });
    const auto all = WorkoutRecording::items(*r);
    for (const auto& item : all)
        if (item->workoutRecorderWifiScanResults)
            for (const auto& e : item->workoutRecorderWifiScanResults->super->entries)
                entries.push_back(e.get());
    ASSERT_EQ(entries.size(), 2u);
    // Ids follow the order of the scan, and each entry keeps its own signal: -50 with id 0 and -61
    // with id 1.
    EXPECT_EQ(entries[0]->entryId, 0u);
    EXPECT_EQ(entries[0]->rssi, -50);
    EXPECT_EQ(entries[1]->entryId, 1u);
    EXPECT_EQ(entries[1]->rssi, -61);
    // Destroyed here, on its silo, while the owner and the settings it points to still exist.
    owner.universe->silo()->sync([&] { r.reset(); });
    pvtest::drain();
}
} // namespace
} // namespace qj_workout_recording_tests
