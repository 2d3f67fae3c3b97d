// The legacy compass variant over plain notifiers: gravity from the accelerometer and the vendor
// calibrator without gyro, the "no event" sample, restarts skipping again, alignment changes, and the
// interval setting.
#include "Daemon/Motion/Compass/QJCompass6.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Compass/QJCompassCalculator.h"
#include "Daemon/Motion/Compass/QJCompassCalibrator.h"
#include "Daemon/Motion/Compass/QJCompassDatabase.h"
#include "Daemon/Motion/Compass/QJCompassLogRecords.h"
#include "Daemon/Motion/Compass/Tests/QJCompassCalibrationTestSupport.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionService.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionService9Axis.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_compass6_tests {

namespace {

using Sample = QJCompass_Type::Sample;

class QJCompass6Tests : public pvtest::VirtualClockTest {
protected:
    ~QJCompass6Tests() override {
        stopListeningToAlignment();
        onMotion([&] {
            if (compass && listener)
                compass->removeDispatcher(0, listener.get());
            listener.reset();
            compass.reset();
        });
        pvtest::drain();
    }
    template <class F> void onMotion(F&& f) { QJMotionCore::runSync(std::forward<F>(f)); }

    void make(bool withDeviceMotion = false) {
        QJCompass6::Environment e;
        e.magnetometer = &magnetometer;
        e.accelerometer = &accelerometer;
        e.deviceMotion = withDeviceMotion ? deviceMotion.get() : nullptr;
        e.useDatabaseService = false;
        e.runningInDaemon = false;
        e.resetMagnetometerDac = [this] { ++dacResets; };
        onMotion([&] { compass = std::make_unique<QJCompass6>(std::move(e), &settings); });
    }
    void startListening(double interval = 0.025) {
        onMotion([&] {
            listener = std::make_unique<CallbackDispatcher<Sample>>(
                [](const Sample* s, void* context) {
                    static_cast<std::vector<Sample>*>(context)->push_back(*s);
                },
                &samples);
            compass->addDispatcher(0, listener.get(), interval);
            compass->start(false);
        });
    }
    // A spectator of notification 1 that records each published alignment in aligned.
    void listenToAlignment() {
        alignment = std::make_unique<CallbackDispatcher<bool>>(
            [](const bool* a, void* context) { static_cast<std::vector<bool>*>(context)->push_back(*a); },
            &aligned);
        onMotion([&] { compass->addDispatcher(1, alignment.get(), -1.0); });
    }
    void stopListeningToAlignment() {
        onMotion([&] {
            if (compass && alignment)
                compass->removeDispatcher(1, alignment.get());
            alignment.reset();
        });
    }
    void gravity(float x, float y, float z) {
        QJAccelerometer::Sample a;
        a.acceleration = {x, y, z};
        onMotion([&] { accelerometer.notifyClients(0, &a, sizeof a); });
    }
    void field(float x, float y, float z, int times = 1) {
        for (int i = 0; i < times; ++i) {
            QJMagnetometer::Sample m;
            m.timestamp = 100 + 0.01 * ++ticks;
            m.field = {x, y, z};
            onMotion([&] { magnetometer.notifyClients(0, &m, sizeof m); });
        }
    }

    // One magnetometer sample read in the attitude actual, with the device motion reporting reported.
    void feed(const QJClientQuaternion& reported, const QJClientQuaternion& actual) {
        QJDeviceMotion::Sample dm;
        dm.quaternion[0] = reported.w, dm.quaternion[1] = reported.x;
        dm.quaternion[2] = reported.y, dm.quaternion[3] = reported.z;
        dm.rotationRate[2] = 0.3f;
        dm.initialized = true;
        const qjcompasscaltest::V3 r = synthetic.reading(actual);
        onMotion([&] {
            for (int n = 0; n < 10; ++n) // whichever notification the compass's mode uses
                deviceMotion->notifyClients(n, &dm, sizeof dm);
        });
        field(r.x, r.y, r.z);
    }
    // Three minutes of turns through every direction, then ten seconds at rest: the Kalman calibrator
    // reaches level 5 and coasts on the field of the returned attitude.
    QJClientQuaternion calibrateAtRest() {
        for (int i = 0; i < 18000; ++i) {
            const QJClientQuaternion q = synthetic.attitude(0.01 * i, false);
            feed(q, q);
        }
        const QJClientQuaternion still = synthetic.attitude(180.0, false);
        for (int i = 0; i < 1000; ++i)
            feed(still, still);
        return still;
    }
    // The reported attitude drifted by step times 20 degrees of yaw: each step makes the calibrator resync.
    static QJClientQuaternion drifted(const QJClientQuaternion& still, int step) {
        return QJClientQuaternion::multiply(qjcompasscaltest::axisAngle(0, 0, 1, 20 * step * M_PI / 180),
                                            still);
    }

    QJFakeMotionSettings settings;
    qjcompasscaltest::SyntheticField synthetic;
    QJMotionNotifier magnetometer{"TestMagnetometer", 1};
    QJMotionNotifier accelerometer{"TestAccelerometer", 1};
    std::unique_ptr<QJDeviceMotion> deviceMotion =
        std::make_unique<QJDeviceMotion>(QJDeviceMotion::Environment{});
    std::unique_ptr<QJCompass6> compass;
    std::unique_ptr<CallbackDispatcher<Sample>> listener;
    std::vector<Sample> samples;
    std::unique_ptr<CallbackDispatcher<bool>> alignment;
    std::vector<bool> aligned;
    int dacResets = 0;
    int ticks = 0;
};

TEST_F(QJCompass6Tests, IgnoringTheGyroTakesTheAccelerometerAndTheVendorCalibrator) {
    make(true);
    EXPECT_TRUE(compass->usesGyro());
    onMotion([&] { compass.reset(); });
    settings.put("CompassIgnoreGyro", true);
    make(true);
    EXPECT_FALSE(compass->usesGyro());
    startListening();
    ASSERT_NE(compass->calculator(), nullptr);
    EXPECT_EQ(compass->calculator()->calibrator().maxCalibrationLevel(), 3);
    ssize_t clients = 0;
    onMotion([&] { clients = accelerometer.numberOfClients(0); });
    EXPECT_EQ(clients, 1);
}

TEST_F(QJCompass6Tests, NoGravityGivesOneNoEventSampleAfterOneAndAHalfSeconds) {
    make();
    startListening();
    field(20, 0, -40, 150);
    EXPECT_TRUE(samples.empty());
    field(20, 0, -40, 1); // the 151st: more than 1.5 s at 100 Hz
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].compass.accuracy, -1.0f);
    EXPECT_EQ(samples[0].compass.magneticHeading, 0.0f);
    EXPECT_EQ(samples[0].coprocessorValue, -1.0f);
    field(20, 0, -40, 100);
    gravity(0, 0, -1);
    field(20, 0, -40, 300);
    int noEvent = 0;
    for (const Sample& s : samples)
        noEvent += s.compass.accuracy == -1 && s.compass.magneticHeading == 0 && s.compass.magnitude == 0;
    EXPECT_EQ(noEvent, 1);
}

TEST_F(QJCompass6Tests, ARestartSkipsTheFirstSamplesAgain) {
    make();
    startListening();
    gravity(0, 0, -1);
    field(20, 0, -40, 20);
    const uint32_t fed = compass->calculator()->sampleCount();
    EXPECT_GT(fed, 0u);
    onMotion([&] {
        compass->stop();
        compass->start(false);
    });
    gravity(0, 0, -1);
    field(20, 0, -40, 15);
    EXPECT_EQ(compass->calculator()->sampleCount(), 0u);
    field(20, 0, -40, 1);
    EXPECT_EQ(compass->calculator()->sampleCount(), 1u);
}

// "LogCompass": each solution becomes a compass record with the calculator's bias; an alignment change
// its own record.
TEST_F(QJCompass6Tests, LogCompassWritesTheSolutionsAndAlignmentChanges) {
    qjtest::QJBinaryLogCapture binaryLog;
    settings.put("CompassIgnoreGyro", true); // headings from gravity alone
    settings.put("CompassManualCalibration", true);
    settings.put("CompassOffsetManualX", 0.0);
    settings.put("CompassOffsetManualY", 0.0);
    settings.put("CompassOffsetManualZ", 3.0);
    settings.put("LogCompass", true);
    make();
    startListening();
    gravity(0, 0, -1);
    field(21, 2, -37, 30);
    const auto records = binaryLog.recordsOf<QJBinaryLogTypes::Compass>();
    ASSERT_FALSE(records.empty());
    const QJBinaryLogTypes::Compass& v = records.back();
    EXPECT_NEAR(v.timestamp, 100 + 0.01 * ticks, 1e-9) << "the sample's time";
    const QJMotionTypeVector3 bias = compass->calculator()->getBias();
    EXPECT_FLOAT_EQ(v.biasX, bias.x);
    EXPECT_FLOAT_EQ(v.biasZ, 3.0f);
    EXPECT_FLOAT_EQ(v.biasZ, bias.z);
    EXPECT_EQ(v.level, 1) << "the manual calibration's level";
    binaryLog.clear();
    QJCompassLogRecords::alignment(7.5, true);
    const auto aligned = binaryLog.records();
    ASSERT_EQ(aligned.size(), 1u);
    ASSERT_EQ(aligned[0]->typeCode(), QJBinaryLogTypes::CompassAlignment::kCode);
    const auto& alignment = static_cast<const QJBinaryLogTypes::CompassAlignment&>(*aligned[0]);
    EXPECT_EQ(alignment.timestamp, 7.5);
    EXPECT_EQ(alignment.compassJustAlignedToStableField, 1);
}

// Notification 1 carries the calculator's coasting-vector flag only when it changes. Calibrated with the
// Kalman calibrator on a synthetic rotation, then held still while the reported attitude drifts in yaw
// (the field stays): each drift step resyncs the reference field, which raises the flag, and later
// samples that keep it publish nothing more.
TEST_F(QJCompass6Tests, NotificationOneOnlyOnChange) {
    make(true);
    startListening();
    listenToAlignment();
    const QJClientQuaternion still = calibrateAtRest();
    ASSERT_EQ(compass->calculator()->calibrator().level(), 5);
    EXPECT_TRUE(aligned.empty()) << "nothing changed yet";
    int fed = 0;
    for (int step = 1; step <= 3; ++step)
        for (int i = 0; i < 200; ++i, ++fed)
            feed(drifted(still, step), still);
    stopListeningToAlignment();
    ASSERT_FALSE(aligned.empty()) << "no resync";
    EXPECT_TRUE(aligned.front());
    EXPECT_LT(aligned.size(), size_t(fed) / 10) << "published per change, not per sample";
    for (size_t i = 1; i < aligned.size(); ++i)
        EXPECT_NE(aligned[i], aligned[i - 1]) << i;
}

// The 9-axis service that joins a compass which has just aligned to a stable field (another client holds
// the compass at the service's own interval, as the turn state does, so the compass does not restart and
// keeps its last answer) starts from "not aligned" without a replay, and that is right: the alignment is
// the calibrator's report of one resync, true for that sample only, so the compass's next solution says
// "not aligned" anyway. Every later resync reaches the service with its own sample, and no other does.
TEST_F(QJCompass6Tests, ANineAxisServiceJoiningAfterAnAlignmentSeesEachLaterOneWithItsSample) {
    make(true);
    startListening(0.01);
    listenToAlignment();
    const QJClientQuaternion still = calibrateAtRest();
    ASSERT_EQ(compass->calculator()->calibrator().level(), 5);

    QJFakeMotionSettings fusionSettings;
    fusionSettings.put("LogDeviceMotion", true); // its line per compass sample carries the flag it holds
    QJMotionNotifier fusionAccelerometer{"TestFusionAccelerometer", 1};
    QJMotionNotifier fusionGyro{"TestFusionGyro", 2};
    QJSensorFusionService9Axis service(false, 2, false, {&fusionAccelerometer, &fusionGyro, nullptr},
                                       compass.get(), &fusionSettings, false);
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    size_t joinedAt = 0;
    for (int step = 1; step <= 6; ++step)
        for (int i = 0; i < 200; ++i) {
            feed(drifted(still, step), still);
            if (!joinedAt && !aligned.empty() && aligned.back()) {
                joinedAt = aligned.size();
                debug.clear();
                onMotion([&] { service.start(); });
            }
        }
    onMotion([&] { service.stop(); });
    ASSERT_GT(joinedAt, size_t(0)) << "the compass never aligned";
    ASSERT_GT(aligned.size(), joinedAt) << "nothing published after the join";
    EXPECT_FALSE(aligned[joinedAt]) << "the compass's next answer after its alignment";
    const size_t later = size_t(std::count(aligned.begin() + long(joinedAt), aligned.end(), true));
    EXPECT_GT(later, size_t(0)) << "no resync after the join";
    std::vector<unsigned> held;
    for (const std::string& line : debug.lines()) {
        const size_t at = line.find("correctedCompassExt, ");
        float x = 0, y = 0, z = 0;
        unsigned flag = 0, changed = 0;
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "correctedCompassExt, %f, %f, %f, %u, %u", &x, &y, &z, &flag,
                        &changed) == 5)
            held.push_back(flag);
    }
    ASSERT_FALSE(held.empty()) << "the service saw no compass sample";
    EXPECT_EQ(held.front(), 0u);
    EXPECT_EQ(size_t(std::count(held.begin(), held.end(), 1u)), later)
        << "each resync once, with its own sample";
}

// A solution whose accuracy turns negative after a valid one (the calculator lost its calibration) asks
// the magnetometer to reset its offset converter, once per such turn. Calibrated by a database answer,
// then a field beyond 250 uT resets the calibration; the lookups it starts again find nothing.
TEST_F(QJCompass6Tests, LosingAValidAccuracyResetsTheMagnetometerDacOncePerLoss) {
    make();
    std::vector<QJMotionTypeMagneticField> lookups;
    compass->setDatabaseLinkForTesting([&](const QJMotionTypeMagneticField& f) { lookups.push_back(f); });
    startListening();
    gravity(0, 0, -1);
    auto answer = [&](QJCompassDatabase_Type::Notification n, int32_t level) {
        QJCompassDatabase_Type::NotificationData d;
        d.level = level;
        onMotion([&] { compass->onDatabaseNotification(n, d); });
    };
    for (int i = 0; i < 100 && lookups.empty(); ++i)
        field(20, 0, -40, 5);
    ASSERT_FALSE(lookups.empty()) << "the calculator never asked the database";
    answer(QJCompassDatabase_Type::Bias, 3);
    field(20, 0, -40, 50);
    ASSERT_FALSE(samples.empty());
    EXPECT_GE(samples.back().compass.accuracy, 0.0f) << "calibrated from the database";
    EXPECT_EQ(dacResets, 0);

    // Interference: the calibration is dropped; answer every new lookup with nothing found.
    size_t answered = lookups.size();
    const size_t published = samples.size();
    for (int i = 0; i < 200 && dacResets == 0; ++i) {
        field(200, 0, -200, 5);
        for (; answered < lookups.size(); ++answered)
            answer(QJCompassDatabase_Type::NoResults, 0);
    }
    EXPECT_EQ(dacResets, 1);
    for (int i = 0; i < 60; ++i) { // past the 1.5 s an uncalibrated compass holds its solutions back
        field(200, 0, -200, 5);
        for (; answered < lookups.size(); ++answered)
            answer(QJCompassDatabase_Type::NoResults, 0);
    }
    EXPECT_EQ(dacResets, 1) << "once per loss, not per sample";
    ASSERT_GT(samples.size(), published);
    EXPECT_LT(samples.back().compass.accuracy, 0.0f) << "the lost calibration shows";
}

TEST_F(QJCompass6Tests, IntervalSetting) {
    struct Case {
        double value;
        double interval;
        uint32_t limit;
    } cases[] = {{0.02, 0.02, 75},   {0.0, 0.01, 150},   {-1.0, 0.01, 150}, {0.01, 0.01, 150},
                 {0.001, 0.001, 1500}, {1e-300, 0.01, 150}, {1e-4, 0.01, 150}, {std::nan(""), 0.01, 150}};
    for (const Case& c : cases) {
        settings.put("CompassInterval", c.value);
        pvtest::LogCapture capture;
        make();
        EXPECT_DOUBLE_EQ(compass->magnetometerInterval(), c.interval);
        EXPECT_EQ(compass->noEventLimit(), c.limit);
        EXPECT_EQ(capture.contains("is not a positive interval"), c.interval != c.value) << c.value;
        onMotion([&] { compass.reset(); });
    }
}

// A fusion service that only runs when told: the device-motion notifier decides what runs.
class IdleFusionService final : public QJSensorFusionService {
public:
    IdleFusionService(int32_t type, const QJMotionSettings* settings)
        : QJSensorFusionService(type, settings, false) {}
    void start() override {}
    void stop() override {}
};

// The compass joins the 9-axis device motion only while it runs (7 without the north reference, 15 with
// it), else it takes 6-axis. It took 7 whenever the mode was valid, so a compass alone started the 9-axis
// service, which then held the compass (its client) running, and that the 9-axis service, for good.
TEST_F(QJCompass6Tests, TheCompassJoinsTheRunningNineAxisModeOrTakesSixAxis) {
    struct Case {
        const char* name;
        uint32_t running; // the mode another client runs, 0 for none
        int notification; // where the compass's dispatcher lands
    };
    for (const Case& c : {Case{"nothing running", 0, 1}, Case{"9-axis running", 7, 2},
                          Case{"9-axis with north running", 15, 3}, Case{"6-axis running", 3, 1}}) {
        QJDeviceMotion::Environment dmEnvironment;
        dmEnvironment.compass = true;
        dmEnvironment.make = [this](QJDeviceMotion::Slot slot, QJMotionTypeDeviceMotionMode, bool,
                                    bool) -> std::unique_ptr<QJSensorFusionService> {
            return std::make_unique<IdleFusionService>(slot == QJDeviceMotion::Slot::NineAxis ? 2 : 1,
                                                       &settings);
        };
        onMotion([&] { deviceMotion = std::make_unique<QJDeviceMotion>(std::move(dmEnvironment)); });
        CallbackDispatcher<QJDeviceMotion::Sample> other([](const QJDeviceMotion::Sample*, void*) {}, nullptr);
        if (c.running) {
            other.setProperties(QJDeviceMotionProperties::initWithMode(c.running));
            deviceMotion->addDeviceMotionDispatcher(&other, 0.02);
        }
        make(true);
        onMotion([&] { compass->start(false); });
        ssize_t before = 0, after = 0;
        const int otherNotification =
            c.running ? QJDeviceMotion::QJMotionTypeDeviceMotionModeToQJDeviceMotionNotification(c.running) : -1;
        onMotion([&] { after = deviceMotion->numberOfClients(c.notification); });
        EXPECT_EQ(after, c.notification == otherNotification ? 2 : 1) << c.name;
        onMotion([&] { compass->stop(); });
        onMotion([&] { before = deviceMotion->numberOfClients(c.notification); });
        EXPECT_EQ(before, c.notification == otherNotification ? 1 : 0) << c.name;
        if (c.running)
            deviceMotion->removeDeviceMotionDispatcher(&other);
        onMotion([&] { compass.reset(); });
    }
}

// The compass that joins a running 9-axis mode is that service's input, not a client that holds it: the
// application-processor service stops when its last other client leaves, and so stops the compass.
TEST_F(QJCompass6Tests, TheCompassAloneDoesNotHoldTheNineAxisServiceRunning) {
    QJDeviceMotion::Environment dmEnvironment;
    dmEnvironment.compass = true; // neither coprocessor service: the application-processor 9-axis one
    dmEnvironment.make = [this](QJDeviceMotion::Slot slot, QJMotionTypeDeviceMotionMode, bool,
                                bool) -> std::unique_ptr<QJSensorFusionService> {
        return std::make_unique<IdleFusionService>(slot == QJDeviceMotion::Slot::NineAxis ? 2 : 1, &settings);
    };
    onMotion([&] { deviceMotion = std::make_unique<QJDeviceMotion>(std::move(dmEnvironment)); });
    CallbackDispatcher<QJDeviceMotion::Sample> other([](const QJDeviceMotion::Sample*, void*) {}, nullptr);
    other.setProperties(QJDeviceMotionProperties::initWithMode(7));
    deviceMotion->addDeviceMotionDispatcher(&other, 0.02);
    make(true);
    onMotion([&] { compass->start(false); });
    ssize_t joined = 0;
    onMotion([&] { joined = deviceMotion->numberOfClients(2); });
    EXPECT_EQ(joined, 2);
    deviceMotion->removeDeviceMotionDispatcher(&other);
    bool running = true;
    onMotion([&] { running = deviceMotion->isSensorFusionRunning(7); });
    EXPECT_FALSE(running);
    onMotion([&] { compass->stop(); });
    onMotion([&] { compass.reset(); });
}

// The compass bias database as the shared vendor makes it, recording what it is asked to dump instead of
// writing a file and taking registrations without a database behind them.
class DumpRecordingCompassDatabase final : public QJCompassDatabaseVantagedAdapter {
public:
    static bool isSupported() { return true; }
    void beginService() override {}
    void endService() override {}
    void registerForNotification(std::shared_ptr<QJNotifierServiceClientProtocol>, int32_t,
                                 QJNotifierDataRef) override {}
    void unregisterForNotification(std::shared_ptr<QJNotifierServiceClientProtocol>, int32_t) override {}
    void dumpDatabaseWithReply(std::string dumpName, QJReply<void(std::string)> reply) override {
        {
            std::lock_guard<std::mutex> lock(mutex());
            names().push_back(dumpName);
        }
        reply("");
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& names() {
        static std::vector<std::string> n;
        return n;
    }
    static std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex());
        return names().size();
    }
};

// With the dump setting, a start inside the daemon asks the compass bias database, through the shared
// vendor, to dump itself, and the reply comes back (it used to end the process: the reply had no route).
TEST_F(QJCompass6Tests, TheDumpSettingDumpsTheCompassDatabaseAndTakesTheReply) {
    QJRegisterServiceClass<DumpRecordingCompassDatabase>("QJCompassDatabaseVantagedAdapter");
    struct Case {
        const char* name;
        bool inDaemon;
        bool setting;
        bool dumps;
    };
    for (const Case& c : {Case{"elsewhere", false, true, false}, Case{"daemon, no setting", true, false, false},
                          Case{"daemon with the setting", true, true, true}}) {
        QJFakeMotionSettings caseSettings;
        if (c.setting)
            caseSettings.put("DumpCompassCalibrationDatabaseOnCompassStart", true);
        pvtest::LogCapture log;
        const std::size_t before = DumpRecordingCompassDatabase::count();
        QJCompass6::Environment e;
        e.magnetometer = &magnetometer;
        e.accelerometer = &accelerometer;
        e.runningInDaemon = c.inDaemon;
        std::unique_ptr<QJCompass6> daemonCompass;
        onMotion([&] {
            daemonCompass = std::make_unique<QJCompass6>(std::move(e), &caseSettings);
            daemonCompass->start(false);
        });
        if (c.dumps) {
            ASSERT_TRUE(pvtest::waitUntil([&] { return log.contains("Compass calibration database dumped as "); }))
                << c.name;
            EXPECT_EQ(DumpRecordingCompassDatabase::count(), before + 1) << c.name;
        } else {
            pvtest::drain();
            EXPECT_EQ(DumpRecordingCompassDatabase::count(), before) << c.name;
        }
        onMotion([&] { daemonCompass.reset(); });
        pvtest::drain();
    }
}

// Its lines are the compass's: each goes to the unified log (category "Compass") and to the legacy log,
// signed with the method that writes it. A refused interval, a start, the "no event" sample, a stop.
TEST_F(QJCompass6Tests, LinesAlsoGoToTheLegacyLog) {
    QJLegacyLineCapture legacy;
    pvtest::LogCapture unified;
    settings.put("CompassInterval", -1.0);
    make();
    startListening();
    field(20, 0, -40, 151);
    ASSERT_EQ(samples.size(), 1u);
    onMotion([&] { compass->stop(); });
    for (const char* line :
         {"CompassInterval -1.000000 is not a positive interval; using 0.010 s",
          "Legacy compass, interval (0.010) gyro (", "Legacy compass started. Cover attached 0",
          "Notify after ", "Legacy compass stopped."}) {
        EXPECT_TRUE(unified.contains(line)) << line;
        EXPECT_TRUE(legacy.contains(line)) << line;
    }
    const std::vector<std::string> signatures = legacy.signaturesOf("Legacy compass stopped.");
    ASSERT_FALSE(signatures.empty());
    EXPECT_NE(signatures.front().find("QJCompass6::stop"), std::string::npos) << signatures.front();
}

} // namespace

}  // namespace qj_compass6_tests
