// The swim notifier on the main silo and the virtual clock, with an in-memory history, sensors of its own
// and the handlers called directly: what starts and ends tracking, the odometer and location
// registrations, the bias fit, the fused-sample path to published entries, what the sample logging writes
// (read back from the binary and motion-sensor logs), the service calls.
#include "Daemon/Motion/Swimming/QJSwimNotifier.h"

#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/Swimming/QJSwimAlgController.h"
#include "Daemon/Motion/Swimming/QJSwimDataStore.h"
#include "Daemon/Motion/Swimming/QJSwimNotifierAdapter.h"
#include "Daemon/Motion/Swimming/QJSwimPersistence.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/PB/PBTextFormatter.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <optional>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

using Mediator = QJMotionStateMediator_Type;

// A sensor of two kinds (samples, temperature) that tests publish on the motion thread.
class FakeSensor : public QJMotionNotifier {
public:
    explicit FakeSensor(const char* name) : QJMotionNotifier(name, 2) {}
    template <class T> void publish(int n, const T& sample) {
        QJMotionCore::runSync([&] { notifyClients(n, &sample, sizeof sample); });
    }
    ssize_t clients(int n) {
        ssize_t count = 0;
        QJMotionCore::runSync([&] { count = numberOfClients(n); });
        return count;
    }
};

Mediator::MotionOverride override(int32_t state, int32_t type, int32_t location = 0, double poolLength = 25) {
    Mediator::MotionOverride o;
    o.state = state;
    o.workoutType = type;
    o.settings.workoutType = type;
    o.settings.location = location;
    o.settings.poolLength = poolLength;
    o.settings.sessionId[0] = 0x19;
    o.settings.sessionId[15] = 0x02;
    return o;
}

// A stored strokes-per-turn distribution of a 25 m pool (a lap calibration).
QJSwimStrokesPerTurnDistribution freestyleCalibration() {
    QJSwimStrokesPerTurnDistribution d;
    d.poolLength = 25;
    d.style = kQJSwimStyleFreestyle;
    d.mean = 16;
    d.samples = 6;
    return d;
}

class SwimNotifier : public qjsqlitetest::SqliteTest {
protected:
    void TearDown() override {
        fNotifier.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    QJSwimNotifier& notifier() {
        if (!fNotifier) {
            QJSwimNotifier::Options options;
            options.inMemoryHistory = true;
            options.settings = &fSettings;
            options.connectClients = false;
            options.gyro = &fGyro;
            options.accelerometer = &fAccel;
            options.biasFit = [this] { return fBiasFit; };
            options.fetchLocationsOfInterest = [this](const QJRoutineLocation& l) { fAsked.push_back(l); };
            fNotifier = std::make_unique<QJSwimNotifier>(fUniverse, std::move(options));
        }
        return *fNotifier;
    }

    // 100 Hz accelerometer (at rest) and gyro samples from 1000 s + 0.01 s × from, each gyro sample
    // numbered by its index and with the given sync flag.
    void feed(int from, int samples, uint8_t triggerOn = 0) {
        for (int i = from; i < from + samples; ++i) {
            QJAccelerometer::Sample a;
            a.timestamp = 1000 + 0.01 * i;
            a.acceleration.z = -1;
            notifier().processAccelerometerSample(a);
            QJGyro::Sample g;
            g.timestamp = a.timestamp;
            g.sampleNumber = uint16_t(i);
            g.triggerOn = triggerOn;
            notifier().processGyroSample(g);
        }
    }

    // The same still watch as the sensors publish it, through their dispatchers: the gyro's temperature
    // first, then samples at 100 Hz from 1000 s, each gyro sample numbered by its index and changed by
    // tweak (for a sample that is not a number, say).
    template <class Tweak> void publishStill(int samples, Tweak&& tweak) {
        QJGyro::Temperature temperature;
        temperature.temperature = 25;
        fGyro.publish(1, temperature);
        pvtest::drain();
        for (int i = 0; i < samples; ++i) {
            const double t = 1000 + 0.01 * i;
            QJAccelerometer::Sample a;
            a.timestamp = t;
            a.acceleration.z = -1;
            fAccel.publish(0, a);
            QJGyro::Sample g;
            g.timestamp = t;
            g.sampleNumber = uint16_t(i);
            tweak(g, i);
            fGyro.publish(0, g);
            if (i % 100 == 0)
                pvtest::drain();
        }
        pvtest::drain();
    }

    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    QJFakeMotionSettings fSettings;
    FakeSensor fGyro{"TestGyro"};
    FakeSensor fAccel{"TestAccelerometer"};
    std::optional<QJMotionTypeGyroBiasFit> fBiasFit;
    std::vector<QJRoutineLocation> fAsked;
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    std::unique_ptr<QJSwimNotifier> fNotifier;
};

TEST_F(SwimNotifier, OnlyASwimmingOverrideStartsTrackingAndOnlyItsEndStopsIt) {
    notifier();
    EXPECT_FALSE(notifier().isTracking());
    EXPECT_FALSE(notifier().hasSensorStreams());
    EXPECT_EQ(fGyro.clients(0), 0);
    struct Step {
        const char* what;
        Mediator::MotionOverride o;
        bool tracking;
    } steps[] = {
        {"a running workout starts nothing", override(1, Mediator::kWorkoutRunning), false},
        {"an end without a session changes nothing", override(0, Mediator::kWorkoutSwimming), false},
        {"a swim starts", override(1, Mediator::kWorkoutSwimming), true},
        {"another type's start keeps the swim", override(1, Mediator::kWorkoutRunning), true},
        {"state 2 is nothing", override(2, Mediator::kWorkoutSwimming), true},
        {"the end stops it", override(0, Mediator::kWorkoutSwimming), false},
    };
    for (const Step& s : steps) {
        notifier().onMotionOverride(s.o);
        EXPECT_EQ(notifier().isTracking(), s.tracking) << s.what;
        EXPECT_EQ(notifier().hasSensorStreams(), s.tracking) << s.what;
        EXPECT_EQ(fGyro.clients(0), s.tracking ? 1 : 0) << s.what;
        EXPECT_EQ(fGyro.clients(1), s.tracking ? 1 : 0) << s.what;
        EXPECT_EQ(fAccel.clients(0), s.tracking ? 1 : 0) << s.what;
    }
    EXPECT_TRUE(log.contains("Swimming workout started, location, 0, poolLength, 25.000000"));
    EXPECT_TRUE(log.contains("Swimming workout has ended"));
    EXPECT_TRUE(log.contains("Swim Controller released"));
    EXPECT_EQ(notifier().odometerRegistrations(), 0);
}

TEST_F(SwimNotifier, OpenWaterRegistersForTheOdometerOnceUntilItsEnd) {
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming, QJSwimNotifier::kLocationOpenWater));
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming, QJSwimNotifier::kLocationOpenWater));
    EXPECT_TRUE(notifier().isRegisteredForOdometer());
    EXPECT_EQ(notifier().odometerRegistrations(), 1);
    QJOdometerNotifier_Type::NotificationData d;
    notifier().onOdometer(QJOdometerNotifier_Type::kNotificationElevation, d);
    EXPECT_TRUE(log.contains("[SwimOdom] Received unhandled notification, 3"));
    notifier().onMotionOverride(override(0, Mediator::kWorkoutSwimming));
    EXPECT_FALSE(notifier().isRegisteredForOdometer());
    EXPECT_TRUE(log.contains("[SwimOdom] Unregistering for odometer updates"));
}

// The odometer's distances, through the controller and the store, make the open-water distance that the
// session's records carry: the first record's distance plus every positive update.
TEST_F(SwimNotifier, OpenWaterRecordsCarryTheOdometerDistance) {
    QJMotionTypeGyroBiasFit r;
    r.lastMiniCalibrationTime = clock.absoluteTime();
    fBiasFit = r;
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming, QJSwimNotifier::kLocationOpenWater));
    ASSERT_TRUE(notifier().controller());
    QJGyro::Temperature temperature;
    temperature.temperature = 25;
    fGyro.publish(1, temperature);
    pvtest::drain();
    feed(0, 500);
    pvtest::drain();
    ASSERT_FALSE(notifier().dataStore().entries().empty()) << "the session's first record";
    const double first = notifier().dataStore().entries().back().distance;
    for (double d : {10.0, -4.0, 15.0}) {
        QJOdometerNotifier_Type::NotificationData data;
        data.odometer.distance = d;
        notifier().onOdometer(QJOdometerNotifier_Type::kNotificationCycling, data);
    }
    QJSwimEntry live;
    notifier().dataStore().getLiveEntry(live, 1005, clock.absoluteTime(), 2.56);
    EXPECT_EQ(live.distance, float(first + 25));
    notifier().onMotionOverride(override(0, Mediator::kWorkoutSwimming));
    std::vector<QJSwimEntry> stored;
    notifier().dataStore().history().getEntries(1000, stored);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back().distance, float(first + 25)) << "the session's final record";
}

TEST_F(SwimNotifier, APoolAsksForItsLocationsOfInterestOnlyWhenTheSettingIsOn) {
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    EXPECT_EQ(notifier().locationRegistrations(), 0);
    notifier().onMotionOverride(override(0, Mediator::kWorkoutSwimming));
    fNotifier.reset();

    fSettings.put("SwimDistributionsByLOI", true);
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    EXPECT_TRUE(notifier().isRegisteredForLocation());
    QJDaemonLocation fix;
    fix.coordinate.latitude = 47.37;
    fix.coordinate.longitude = 8.54;
    fix.horizontalAccuracy = 10;
    fix.timestamp = clock.absoluteTime() - 60; // 60 s old: ignored, updates go on
    notifier().onLocation(0, fix);
    EXPECT_TRUE(fAsked.empty());
    EXPECT_TRUE(notifier().isRegisteredForLocation());
    fix.timestamp = clock.absoluteTime() - 59;
    notifier().onLocation(0, fix);
    ASSERT_EQ(fAsked.size(), 1u);
    EXPECT_EQ(fAsked[0].latitude, 47.37);
    EXPECT_FALSE(notifier().isRegisteredForLocation());

    // The first location of interest with an identifier names the pool (none has distributions yet).
    QJRoutineLocationOfInterest none, first, second;
    first.identifier = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    second.identifier = "1F8FAD5B-D9CB-469F-A165-70867728950E";
    notifier().onLocationsOfInterest({none, first, second}, "");
    EXPECT_EQ(notifier().dataStore().locationOfInterest()[0], 0x0F);
    notifier().onLocationsOfInterest({second}, "Unavailable");
    EXPECT_EQ(notifier().dataStore().locationOfInterest()[0], 0x0F);
    EXPECT_TRUE(log.contains("Error retrieving the YK LOIs. Unavailable"));
    notifier().onLocationsOfInterest({}, "");
    EXPECT_TRUE(log.contains("[LOI] Found nil locationsOfInterest"));
}

TEST(SwimNotifierBiasFit, TheFitsAgeIsWholeHoursFrom0To255) {
    const double now = 700000000;
    QJMotionTypeGyroBiasFit r;
    r.kind = 1;
    r.slope[0] = 0.5f;
    r.intercept[2] = -1.25f;
    struct Case {
        const char* what;
        double age; // s before now
        uint8_t hours;
    } cases[] = {{"300 hours", 300 * 3600.0, 255},
                 {"exactly 255", 255 * 3600.0, 255},
                 {"2.9 hours", 2.9 * 3600, 2},
                 {"in the future", -7200, 0},
                 {"now", 0, 0}};
    for (const Case& c : cases) {
        r.lastMiniCalibrationTime = now - c.age;
        const JXGyroBiasFitCoefficients fit = QJSwimNotifier::biasFitFromRecord(r, now);
        EXPECT_EQ(fit.hoursSinceMiniCalibration, c.hours) << c.what;
        EXPECT_EQ(fit.slope.x, 0.5f) << c.what;
        EXPECT_EQ(fit.intercept.z, -1.25f) << c.what;
    }
    r.kind = 2; // not linear
    for (const auto& record :
         {std::optional<QJMotionTypeGyroBiasFit>(r), std::optional<QJMotionTypeGyroBiasFit>()}) {
        const JXGyroBiasFitCoefficients fit = QJSwimNotifier::biasFitFromRecord(record, now);
        EXPECT_EQ(fit.hoursSinceMiniCalibration, 0);
        EXPECT_EQ(fit.slope.x, 0.0f);
        EXPECT_EQ(fit.intercept.z, 0.0f);
    }
}

TEST_F(SwimNotifier, TheFilterGetsTheFitAtEverySetUp) {
    QJMotionTypeGyroBiasFit r;
    r.lastMiniCalibrationTime = clock.absoluteTime() - 300 * 3600.0;
    r.slope[1] = 0.25f;
    fBiasFit = r;
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    EXPECT_EQ(notifier().lastBiasFit().hoursSinceMiniCalibration, 255);
    EXPECT_EQ(notifier().lastBiasFit().slope.y, 0.25f);
    notifier().onMotionOverride(override(0, Mediator::kWorkoutSwimming));
    fBiasFit.reset();
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    EXPECT_EQ(notifier().lastBiasFit().slope.y, 0.0f);
}

// A gyro sample that is not a number, as the gyro publishes it, leaves the swim attitude finite and the
// fusion going; the error line counts it.
TEST_F(SwimNotifier, AGyroSampleThatIsNotANumberLeavesTheFusionGoing) {
    QJMotionTypeGyroBiasFit r;
    r.lastMiniCalibrationTime = clock.absoluteTime();
    fBiasFit = r;
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    ASSERT_TRUE(notifier().fusion());
    publishStill(1000, [](QJGyro::Sample& g, int i) {
        if (i == 500)
            g.rotationRate.y = std::numeric_limits<float>::quiet_NaN();
    });
    ASSERT_TRUE(notifier().fusion());
    const JXOQuaternion q = notifier().fusion()->quaternion();
    EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w));
    EXPECT_NEAR(q.gravity()[2], -1.0f, 1e-3f);
    EXPECT_EQ(notifier().fusion()->droppedSamples(), 1u);
    EXPECT_TRUE(log.contains("Dropped a non-finite swim fusion gyro sample (1 dropped so far)"));
    notifier().onMotionOverride(override(0, Mediator::kWorkoutSwimming));
}

TEST_F(SwimNotifier, FusedSamplesReachTheControllerAndItsRecordsTheHistory) {
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    fSettings.put("SimulateSwimming", true);
    QJMotionTypeGyroBiasFit r;
    r.lastMiniCalibrationTime = clock.absoluteTime();
    fBiasFit = r;
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    ASSERT_TRUE(notifier().controller());
    publishStill(3000, [](QJGyro::Sample&, int) {}); // 30 s of a still watch at 100 Hz
    EXPECT_GT(notifier().controller()->lastInputTime(), 1000.0);
    EXPECT_GT(notifier().dataStore().getStrokeCount(), 0u);
    notifier().onMotionOverride(override(0, Mediator::kWorkoutSwimming));
    EXPECT_TRUE(debug.contains("SessionStats,startTime"));
    // The session's pool length, not the store's default after the session.
    EXPECT_TRUE(debug.contains("poolLength,250,"));
    std::vector<QJSwimEntry> stored;
    notifier().dataStore().history().getEntries(1000, stored);
    ASSERT_FALSE(stored.empty());
    // The query of the empty record answers the session's records.
    EXPECT_EQ(notifier().queryUsingRecord(QJSwimEntry()).size(), stored.size());

    // Clearing the calibrations deletes the distributions and keeps the history.
    ASSERT_TRUE(notifier().dataStore().history().insertDistribution(freestyleCalibration()));
    notifier().clearCalibrations();
    EXPECT_EQ(notifier().dataStore().history().countDistributions(), 0);
    std::vector<QJSwimEntry> after;
    notifier().dataStore().history().getEntries(1000, after);
    EXPECT_EQ(after.size(), stored.size());
}

// A pool swim started without its length whose length comes in an update before the first fused sample:
// nothing awaits the length yet, so the update writes no record; the session's one start record comes
// with the first sample, stamped with its time and carrying the length.
TEST_F(SwimNotifier, APoolLengthBeforeTheFirstSampleWritesOneStartRecord) {
    QJSwimEntry earlier;
    earlier.id = QJSwimEntry::kUnstoredId;
    earlier.entryType = QJSwimEntry::kSessionStart;
    earlier.startTime = earlier.endTime = clock.absoluteTime() - 3600;
    earlier.uuid[0] = 0x07;
    notifier().dataStore().history().insertEntries({earlier});
    fSettings.put("SimulateSwimming", true);
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming, QJSwimNotifier::kLocationPool, 0));
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming, QJSwimNotifier::kLocationPool, 25));
    publishStill(200, [](QJGyro::Sample&, int) {});
    notifier().onMotionOverride(override(0, Mediator::kWorkoutSwimming));

    std::vector<QJSwimEntry> stored;
    ASSERT_EQ(notifier().dataStore().history().getEntries(1000, stored), 100);
    std::vector<QJSwimEntry> starts;
    for (const QJSwimEntry& e : stored)
        if (e.uuid == override(1, 0).settings.sessionId) {
            EXPECT_GE(e.timestamp, 1000.0) << "entry type " << e.entryType;
            if (e.entryType == QJSwimEntry::kSessionStart)
                starts.push_back(e);
        }
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_GE(starts[0].timestamp, 1000.0);
    EXPECT_EQ(starts[0].poolLength, 25.0);
}

// Clearing the calibrations during a pool session also empties the store's copy read at its start: the
// rest of the session no longer uses the distributions it deleted.
TEST_F(SwimNotifier, ClearingTheCalibrationsDuringASessionDropsTheCopyInUse) {
    ASSERT_TRUE(notifier().dataStore().history().insertDistribution(freestyleCalibration()));
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming, QJSwimNotifier::kLocationPool));
    ASSERT_EQ(notifier().dataStore().getHistoricalDistributions(kQJSwimStyleFreestyle).size(), 1u);
    notifier().clearCalibrations();
    EXPECT_EQ(notifier().dataStore().history().countDistributions(), 0);
    EXPECT_TRUE(notifier().dataStore().getHistoricalDistributions(kQJSwimStyleFreestyle).empty());
    notifier().onMotionOverride(override(0, Mediator::kWorkoutSwimming));
}

TEST_F(SwimNotifier, LogSwimmingLogsEveryAccelerometerSampleAndOnlyTheGyroSamplesTheFilterTook) {
    fSettings.put("LogSwimming", true);
    EXPECT_TRUE(notifier().logsRawSensors());
    EXPECT_TRUE(notifier().logsFusedMotion());
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    std::optional<qjtest::QJBinaryLogCapture> binaryLog;
    binaryLog.emplace();
    auto count = [&](const char* type) {
        size_t n = 0;
        for (const auto& r : binaryLog->records())
            n += std::string(r->typeName()) == type;
        return n;
    };
    feed(0, 20); // no temperature yet: the filter takes no rate
    EXPECT_EQ(count("AccelJuniperEmu"), 20u);
    EXPECT_EQ(count("GyroJuniperEmu"), 0u);
    EXPECT_EQ(count("EnhancedDeviceMotion"), 0u);
    QJGyro::Temperature temperature;
    temperature.temperature = 25;
    notifier().processGyroTempSample(temperature);
    binaryLog.emplace();
    feed(20, 40);
    EXPECT_EQ(count("AccelJuniperEmu"), 40u);
    EXPECT_GT(count("GyroJuniperEmu"), 0u);
    EXPECT_EQ(count("EnhancedDeviceMotion"), count("GyroJuniperEmu"));
}

// Both logs read back: each raw gyro sample carries its sync flag, and each fused sample its unknown
// calibration level and variant (255), with all eighteen fields of its motion-sensor-log item present.
TEST_F(SwimNotifier, TheLoggedSamplesCarryTheSyncFlagAndTheFusedVariant) {
    fSettings.put("LogSwimming", true);
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    qjtest::JXMslLoggerCapture msl;
    qjtest::QJBinaryLogCapture binaryLog;
    QJGyro::Temperature temperature;
    temperature.temperature = 25;
    notifier().processGyroTempSample(temperature);
    feed(0, 40, 1);
    const auto gyros = binaryLog.recordsOf<QJBinaryLogTypes::GyroJuniperEmu>();
    const auto fused = binaryLog.recordsOf<QJBinaryLogTypes::EnhancedDeviceMotion>();
    ASSERT_FALSE(gyros.empty());
    ASSERT_EQ(fused.size(), gyros.size());
    for (const auto& g : gyros)
        EXPECT_EQ(g.fsync, 1);
    for (const auto& f : fused) {
        EXPECT_EQ(uint8_t(f.magneticFieldCalibrationLevel), 255);
        EXPECT_EQ(f.type, 255);
    }
    size_t gyroItems = 0, fusedItems = 0;
    for (const auto& item : msl.items()) {
        if (const JXMsl::GyroJuniperEmu* g = item->gyroJuniperEmu.get()) {
            ++gyroItems;
            EXPECT_TRUE(g->has.fsync && g->fsync);
        }
        if (const JXMsl::EnhancedDeviceMotion* m = item->enhancedDeviceMotion.get()) {
            ++fusedItems;
            EXPECT_TRUE(m->has.variant);
            EXPECT_EQ(m->variant, 255u);
            PB::TextFormatter text;
            m->formatText(text, "m");
            const std::string& t = text.text();
            EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 18 + 2) << t; // the fields, "m {" and "}"
        }
    }
    EXPECT_EQ(gyroItems, gyros.size());
    EXPECT_EQ(fusedItems, fused.size());
}

TEST_F(SwimNotifier, LogMotionStateReplayTakesPrecedence) {
    fSettings.put("LogSwimming", true);
    fSettings.put("LogMotionStateReplay", true);
    EXPECT_FALSE(notifier().logsRawSensors());
    EXPECT_TRUE(notifier().logsFusedMotion());
    EXPECT_TRUE(log.contains("LogMotionStateReplay and LogSwimming are both set"));
}

TEST_F(SwimNotifier, PrepareSessionEndCommitsAPoolSwimsPendingLaps) {
    fSettings.put("SimulateSwimming", true);
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    QJGyro::Temperature temperature;
    temperature.temperature = 25;
    notifier().processGyroTempSample(temperature);
    feed(0, 18000); // 3 minutes
    auto laps = [&] {
        std::vector<QJSwimEntry> stored;
        notifier().dataStore().history().getEntries(1000, stored);
        return std::count_if(stored.begin(), stored.end(),
                             [](const QJSwimEntry& e) { return e.entryType != QJSwimEntry::kSessionStart; });
    };
    EXPECT_GT(notifier().controller()->lastInputTime(), 1170.0);
    const auto before = laps();
    EXPECT_TRUE(notifier().prepareSessionEnd(Mediator::kWorkoutSwimming));
    EXPECT_GT(laps(), before);
}

// A location change during a workout ends the pool session and starts another: the old session's last
// lap, held until a next turn would confirm it, is committed to the old session then, and the new pool
// session's turns make laps of their own only, none ending in the session before.
TEST_F(SwimNotifier, ALocationChangeCommitsThePoolSessionsLastLapAndLeavesNoneToTheNext) {
    fSettings.put("SimulateSwimming", true);
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming, QJSwimNotifier::kLocationPool));
    QJGyro::Temperature temperature;
    temperature.temperature = 25;
    notifier().processGyroTempSample(temperature);
    auto lapEnds = [&] {
        std::vector<QJSwimEntry> stored;
        notifier().dataStore().history().getEntries(1000, stored);
        std::vector<double> ends;
        for (const QJSwimEntry& e : stored)
            if (e.entryType == QJSwimEntry::kLapKind0 || e.entryType == QJSwimEntry::kLapKind1)
                ends.push_back(e.timestamp);
        return ends;
    };
    feed(0, 18000); // 3 minutes in the pool
    const std::vector<double> poolLaps = lapEnds();
    ASSERT_FALSE(poolLaps.empty());
    const double poolEnd = notifier().controller()->lastInputTime();

    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming, QJSwimNotifier::kLocationOpenWater));
    const std::vector<double> atChange = lapEnds();
    EXPECT_EQ(atChange.size(), poolLaps.size() + 1) << "the pool session's last lap";
    EXPECT_GT(atChange.back(), poolLaps.back());
    EXPECT_LE(atChange.back(), poolEnd);
    feed(18000, 3000);

    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming, QJSwimNotifier::kLocationPool));
    const double poolAgain = 1000 + 0.01 * 20999; // the last open-water sample
    const std::size_t before = lapEnds().size();
    feed(21000, 12000); // 2 minutes in the pool again
    const std::vector<double> after = lapEnds();
    ASSERT_GT(after.size(), before);
    for (std::size_t i = before; i < after.size(); ++i)
        EXPECT_GT(after[i], poolAgain) << "lap " << i << " of the second pool session";
    notifier().onMotionOverride(override(0, Mediator::kWorkoutSwimming));
}

TEST_F(SwimNotifier, PrepareSessionEndIsTrueForEveryTypeAndOnlyAsksASwim) {
    EXPECT_TRUE(notifier().prepareSessionEnd(Mediator::kWorkoutRunning));
    EXPECT_FALSE(log.contains("SwimNotifier, Requested finalize before end."));
    EXPECT_TRUE(notifier().prepareSessionEnd(Mediator::kWorkoutSwimming)); // no session: nothing to commit
    notifier().onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    EXPECT_TRUE(notifier().prepareSessionEnd(Mediator::kWorkoutSwimming));
    EXPECT_EQ(log.count("SwimNotifier, Requested finalize before end."), 2u);
    EXPECT_TRUE(notifier().isTracking());
}

TEST_F(SwimNotifier, TheAggregationTimerRunsAtTheConfiguredInterval) {
    fSettings.put("SwimAggregateTimerInterval", 60.0);
    const double start = clock.absoluteTime();
    EXPECT_NEAR(notifier().nextAggregationTime(), start + 60, 1e-6);
    clock.advance(61);
    pvtest::drain();
    EXPECT_NEAR(notifier().nextAggregationTime(), start + 120, 1e-6);
}

// A calorimetry service reached by name, on a silo of its own: it publishes the user's body metrics
// (notification 2) as the calorimetry notifier does, kept for later clients, once when it begins.
class CalorimetryDouble final : public QJNotifierServiceAdapter {
public:
    using Calorimetry = QJVerbenametryNotifier_Type;
    class Notifier final : public Calorimetry::Notifier {
    public:
        using Calorimetry::Notifier::Notifier;
        std::string notificationName(int32_t n) override { return std::to_string(n); }
        bool registerForNotificationInternal(int32_t) override { return true; }
        bool unregisterForNotificationInternal(int32_t) override { return true; }
    };
    static bool isSupported() { return true; }
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("SwimNotifierTestCalorimetrySilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fNotifier = std::make_shared<Notifier>(Calorimetry::kServiceName, universe());
        setAdaptedNotifier(fNotifier.get());
        Calorimetry::NotificationData d;
        d.bodyMetrics = QJSwimAlgController::defaultBodyMetrics();
        d.bodyMetrics.heightM = 1.93f;
        MutexLock lock(fNotifier->mutex());
        fNotifier->notifyClientsWithData(Calorimetry::kNotificationBodyMetrics, d, true);
    }
    void endService() override {
        fNotifier->shutdown();
        universe()->silo()->async([notifier = std::move(fNotifier)] {});
    }

private:
    std::shared_ptr<Notifier> fNotifier;
};

// The body metrics come once, long before a swim (when the notifier registers, or when the profile
// changes); the controller made at the swim's start takes the last ones, not the default person's.
TEST_F(SwimNotifier, TheBodyMetricsPublishedBeforeASwimReachItsController) {
    static std::once_flag once;
    std::call_once(
        once, [] { QJRegisterServiceClass<CalorimetryDouble>(QJVerbenametryNotifier_Type::kServiceName); });
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->ensureServiceIsRunning(QJVerbenametryNotifier_Type::kServiceName));
    QJSwimNotifier::Options options;
    options.inMemoryHistory = true;
    options.settings = &fSettings;
    options.gyro = &fGyro;
    options.accelerometer = &fAccel;
    options.biasFit = [] { return std::nullopt; };
    auto notifier = std::make_unique<QJSwimNotifier>(
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor), std::move(options));
    // The publication crosses two silos; the drain runs both until nothing is left.
    pvtest::drain();
    notifier->onMotionOverride(override(1, Mediator::kWorkoutSwimming));
    ASSERT_NE(notifier->controller(), nullptr);
    EXPECT_FLOAT_EQ(notifier->controller()->bodyMetrics().heightM, 1.93f);
    notifier->onMotionOverride(override(0, Mediator::kWorkoutSwimming));
    notifier.reset();
    vendor->retireAllServices();
    pvtest::drain();
}

TEST(SwimNotifierService, UnsupportedWithoutTheSwimCapability) {
    for (QJPlatformInfo::Hardware h = 1; h < 128; ++h)
        if (!QJPlatformInfo::motionCapsForHardware(h).swimming()) {
            QJPlatformInfo::resetCachesForTesting(h);
            EXPECT_FALSE(QJSwimNotifierAdapter::supportedNow());
            QJPlatformInfo::resetCachesForTesting();
            return;
        }
    GTEST_SKIP() << "every hardware swims";
}

} // namespace
