/*
 * Checks what the common sensor fusion service does by itself, through a subclass whose start and
 * stop are empty. Construction reads the settings, writes the gyro interval to the logs and may
 * request a database dump, so settings and log captures must be in place before the service is
 * made. Samples and statuses are then pushed in by hand, stored, and passed to a callback if one
 * is set. The dump test puts a recording database behind the service vendor, where it stays for
 * the rest of the process.
 */
#include "Shared/Motion/DeviceMotion/QJSensorFusionService.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabase.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseAdapter.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"

#include <cmath>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

class TestService final : public QJSensorFusionService {
public:
    // The 1 is the service type, which comes back in the starting log line and as the type
    // argument of the sample callback.
    TestService(const QJMotionSettings* settings, bool inDaemon)
        : QJSensorFusionService(1, settings, inDaemon) {}
    void start() override {}
    void stop() override {}
};

// Collects what the callbacks receive. samples[i] and types[i] belong to the same call. A test
// passes its address as the context, so it must stay alive for as long as the callback can be
// called.
struct Delivered {
    std::vector<QJSensorFusionService::Sample> samples;
    std::vector<int32_t> types;
    std::vector<QJSensorFusionService::SensorStatus> statuses;
};

// The context must be a Delivered, as the cast is unchecked. The sample is copied, since the
// reference need not outlive the call.
void onSample(const QJSensorFusionService::Sample& sample, int32_t type, void* context) {
    auto* d = static_cast<Delivered*>(context);
    d->samples.push_back(sample);
    d->types.push_back(type);
}

void onStatus(QJSensorFusionService::SensorStatus status, void* context) {
    static_cast<Delivered*>(context)->statuses.push_back(status);
}

} // namespace

TEST(QJSensorFusionServiceTest, IntervalsFromTheSettings) {
    struct Case {
        const char* name;
        // Decides only the default of the throttle setting: on in the daemon, off elsewhere. A
        // stored setting overrides it either way.
        bool inDaemon;
        std::vector<std::pair<std::string, QJFakeMotionSettings::Value>> settings;
        // Expected intervals in seconds. Throttling slows the accelerometer from 0.01 to 0.02 and
        // the gyro from 0.005 to 0.02, and leaves the compass at 0.01. A stored interval wins over
        // the throttle, as in the explicit case, where the daemon would otherwise use 0.02 for the
        // gyro but gets 0.0025. Values that cannot serve as intervals, namely 1e-300, a negative
        // one and a NaN, fall back to the defaults.
        double accel, gyro, compass;
    };
    for (const Case& c : {
             Case{"daemon, no settings", true, {}, 0.02, 0.02, 0.01},
             Case{"elsewhere, no settings", false, {}, 0.01, 0.005, 0.01},
             Case{"daemon, not throttled",
                  true,
                  {{"DeviceMotionUseThrottledInterval", false}},
                  0.01,
                  0.005,
                  0.01},
             Case{"elsewhere, throttled",
                  false,
                  {{"DeviceMotionUseThrottledInterval", true}},
                  0.02,
                  0.02,
                  0.01},
             Case{"explicit",
                  true,
                  {{"DeviceMotionAccelerometerUpdateInterval", 0.04},
                   {"DeviceMotionGyroUpdateInterval", 0.0025},
                   {"DeviceMotionCompassUpdateInterval", 0.02}},
                  0.04,
                  0.0025,
                  0.02},
             Case{"not intervals",
                  true,
                  {{"DeviceMotionUseThrottledInterval", false},
                   {"DeviceMotionAccelerometerUpdateInterval", 1e-300},
                   {"DeviceMotionGyroUpdateInterval", -1e-300},
                   {"DeviceMotionCompassUpdateInterval", std::nan("")}},
                  0.01,
                  0.005,
                  0.01},
         }) {
        QJFakeMotionSettings settings;
        for (const auto& [key, value] : c.settings)
            settings.put(key, value);
        // Has to exist before the service, because the constructor writes the lines checked below.
        pvtest::LogCapture log;
        TestService service(&settings, c.inDaemon);
        EXPECT_DOUBLE_EQ(service.accelerometerUpdateInterval(), c.accel) << c.name;
        EXPECT_DOUBLE_EQ(service.gyroUpdateInterval(), c.gyro) << c.name;
        EXPECT_DOUBLE_EQ(service.compassUpdateInterval(), c.compass) << c.name;
        // The update interval is separate from the three sensor intervals, and no setting in the
        // table moves it.
        EXPECT_DOUBLE_EQ(service.updateInterval(), 0.005) << c.name;
        EXPECT_TRUE(log.contains("Starting device motion service 1"));
        EXPECT_TRUE(log.contains("GyroUpdateInterval,"));
    }
}

TEST(QJSensorFusionServiceTest, SamplesBeforeStartAreOnlyStored) {
    QJFakeMotionSettings settings;
    TestService service(&settings, false);
    QJSensorFusionService::Sample last;
    // Before anything is published, the stored sample is a default one: timestamp -1 and the
    // identity quaternion.
    service.getLastSample(last);
    EXPECT_EQ(last.timestamp, -1.0);
    EXPECT_EQ(last.quaternion[3], 1.0f);
    EXPECT_EQ(last.status, 0);

    QJSensorFusionService::Sample s;
    s.timestamp = 12.5;
    s.quaternion[0] = 0.5f;
    Delivered delivered;
    EXPECT_FALSE(service.isRunning());
    // With no callback the sample is still stored, so a later getLastSample() finds it.
    service.publishSensorFusion(s);
    service.getLastSample(last);
    EXPECT_EQ(last.timestamp, 12.5);
    EXPECT_EQ(last.quaternion[0], 0.5f);

    // The callback alone makes the service count as running, since start() is empty here. The
    // sample published earlier is not delivered afterwards, which is why the count below is 1 and
    // not 2.
    service.setSampleCallback(onSample, &delivered);
    EXPECT_TRUE(service.isRunning());
    s.timestamp = 13;
    service.publishSensorFusion(s);
    ASSERT_EQ(delivered.samples.size(), 1u);
    EXPECT_EQ(delivered.samples[0].timestamp, 13.0);
    EXPECT_EQ(delivered.types[0], 1);
    // Clearing the callback ends delivery, so the second publication at 13 leaves the count at 1.
    service.setSampleCallback(nullptr, nullptr);
    service.publishSensorFusion(s);
    EXPECT_EQ(delivered.samples.size(), 1u);
}

TEST(QJSensorFusionServiceTest, StatusIsRecordedWithOrWithoutACallback) {
    QJFakeMotionSettings settings;
    TestService service(&settings, false);
    pvtest::LogCapture log;
    // Without a callback the status is stored but not logged. The log line appears only once there
    // is a callback to tell.
    service.updateSensorStatus(2);
    EXPECT_EQ(service.sensorStatus(), 2);
    EXPECT_FALSE(log.contains("Set device motion sensor status"));
    Delivered delivered;
    service.setSensorStatusCallback(onStatus, &delivered);
    service.updateSensorStatus(1);
    EXPECT_EQ(service.sensorStatus(), 1);
    EXPECT_EQ(delivered.statuses, std::vector<QJSensorFusionService::SensorStatus>{1});
    EXPECT_TRUE(log.contains("Set device motion sensor status 1"));
}

TEST(QJSensorFusionServiceTest, LogDeviceMotionWritesTheBinaryLog) {
    for (bool logOn : {false, true}) {
        QJFakeMotionSettings settings;
        settings.put("LogDeviceMotion", logOn);
        // Set up before the service, as the first of the two expected records is written during
        // construction.
        qjtest::QJBinaryLogCapture binaryLog;
        TestService service(&settings, false);
        Delivered delivered;
        service.setSampleCallback(onSample, &delivered);
        QJSensorFusionService::Sample s;
        s.timestamp = 3;
        s.rotationRate[2] = 1.0f;
        service.publishSensorFusion(s);
        // GyroDt comes from the constructor and DeviceMotion from the one publication, so the
        // order is fixed. With the setting off, neither is written.
        const std::vector<std::string> expected =
            logOn ? std::vector<std::string>{"GyroDt", "DeviceMotion"} : std::vector<std::string>{};
        EXPECT_EQ(binaryLog.typeNames(), expected);
        if (logOn) {
            const auto records = binaryLog.recordsOf<QJBinaryLogTypes::DeviceMotion>();
            ASSERT_EQ(records.size(), 1u);
            // The sample holds radians per second and the record degrees: 1 x 180 / pi = 57.29578.
            EXPECT_NEAR(records[0].rotationRateZ, 57.29578, 1e-3); // degrees per second
        }
    }
}

// The gyro interval is written to both logs with one time: the motion-sensor log's item at the binary
// record's time, not at a second reading of the clock (on the real clock, which a second reading after the
// binary write would find moved on).
TEST(QJSensorFusionServiceTest, TheGyroIntervalGoesToBothLogsAtOneTime) {
    QJFakeMotionSettings settings;
    settings.put("LogDeviceMotion", true);
    qjtest::QJBinaryLogCapture binaryLog;
    qjtest::JXMslLoggerCapture msl;
    // With an inactive logger there would be no item to find, so the test stops here with a clear
    // cause.
    ASSERT_TRUE(msl.active());
    TestService service(&settings, false);
    // Nothing is published in this test; making the service is enough to write the interval once.
    const auto records = binaryLog.recordsOf<QJBinaryLogTypes::GyroDt>();
    ASSERT_EQ(records.size(), 1u);
    // Kept in a local because gyroDt below points into an item that this vector holds.
    const auto items = msl.items();
    const JXMsl::Item* gyroDt = nullptr;
    for (const auto& item : items)
        if (item->gyroDt)
            gyroDt = item.get();
    ASSERT_NE(gyroDt, nullptr);
    EXPECT_FLOAT_EQ(gyroDt->gyroDt->dt, records[0].dt);
    // Compared exactly, without a tolerance, because even a slightly later clock reading would
    // have to fail.
    EXPECT_EQ(gyroDt->cftime, records[0].Time);
}

namespace {

// The gyro calibration database as the shared vendor's service adopts it, recording what it is asked to
// dump instead of writing a file.
class DumpRecordingDatabase final : public QJGyroCalibrationDatabase {
public:
    using QJGyroCalibrationDatabase::QJGyroCalibrationDatabase;
    // Registrations succeed so that the adapter can attach. The other overrides act as an empty
    // database that stores nothing and has no fit.
    bool registerForNotificationInternal(Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(Type::Notification) override { return true; }
    bool insert(const QJMotionTypeRotationRate&, const QJMotionTypeVector3&, float, double) override {
        return false;
    }
    bool getBiasFit(QJMotionTypeGyroBiasFit&) override { return false; }
    bool wipeDatabase() override { return false; }
    int32_t getNumTemperatures() override { return 0; }
    // Records the suffix and returns no path, since no file is written. The lock is needed because
    // the dump can arrive on another thread while the test reads the list.
    std::optional<std::string> dumpDatabase(const std::string& suffix) override {
        std::lock_guard<std::mutex> lock(namesLock());
        names().push_back(suffix);
        return std::nullopt;
    }

    // Static, because the vendor makes the service and its database and the test has no pointer to
    // either. Whoever touches names() must hold this lock.
    static std::mutex& namesLock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& names() {
        static std::vector<std::string> n;
        return n;
    }
    // Takes the lock itself, so it must not be called with the lock held: the mutex is not
    // recursive and the thread would block on itself.
    static std::size_t count() {
        std::lock_guard<std::mutex> lock(namesLock());
        return names().size();
    }
};

// The real service adapter on a test database (the process keeps both once made).
class DumpRecordingService final : public QJGyroCalibrationDatabaseVantagedAdapter {
public:
    static bool isSupported() { return true; }
    // Stands in for opening the real database. It has to exist before the two calls that follow,
    // which receive only a bare pointer while fDatabase keeps the ownership.
    void beginService() override {
        fDatabase = std::make_unique<DumpRecordingDatabase>(universe());
        useDatabaseForTesting(fDatabase.get());
        setAdaptedNotifier(fDatabase.get());
    }
    // The database is kept, so the pointers handed out above stay valid.
    void endService() override {}

private:
    std::unique_ptr<DumpRecordingDatabase> fDatabase;
};

} // namespace

// With the dump setting, a service made inside the daemon asks the gyro calibration database, through
// the vendor, to dump itself under the reference time; elsewhere or without the setting it does not.
TEST(QJSensorFusionServiceTest, TheDumpSettingDumpsTheGyroCalibrationDatabase) {
    // Registered under the real adapter's name, and before any service is made, so that the vendor
    // builds this class when the database is asked for.
    QJRegisterServiceClass<DumpRecordingService>("QJGyroCalibrationDatabaseVantagedAdapter");
    struct Case {
        const char* name;
        bool inDaemon;
        bool setting;
        bool dumps;
    };
    for (const Case& c : {Case{"elsewhere", false, true, false}, Case{"daemon, no setting", true, false, false},
                          Case{"daemon with the setting", true, true, true}}) {
        QJFakeMotionSettings settings;
        if (c.setting)
            settings.put("DumpGyroCalibrationDatabaseOnDeviceMotionStart", true);
        pvtest::LogCapture log;
        // The recorded names pile up over the whole process, so each case compares with the count
        // at its own start.
        const std::size_t before = DumpRecordingDatabase::count();
        const double now = PVAbsoluteTimeGetCurrent();
        TestService service(&settings, c.inDaemon);
        // Pending work is run first, so a dump that was wrongly requested would already be in the
        // count.
        if (!c.dumps) {
            pvtest::drain();
            EXPECT_EQ(DumpRecordingDatabase::count(), before) << c.name;
            continue;
        }
        // The dump is not finished when the constructor returns, so the test waits for the line
        // that reports it and only then reads the count.
        ASSERT_TRUE(pvtest::waitUntil([&] { return log.contains("Dumped gyro cal database with id "); }))
            << c.name;
        ASSERT_EQ(DumpRecordingDatabase::count(), before + 1) << c.name;
        std::string name;
        {
            std::lock_guard<std::mutex> lock(DumpRecordingDatabase::namesLock());
            name = DumpRecordingDatabase::names().back();
        }
        // The suffix is the reference time in whole seconds, hence no decimal point. The margin of
        // 5 s covers the rounding and the delay since now was read.
        EXPECT_NEAR(std::stod(name), now, 5) << name;
        EXPECT_EQ(name.find('.'), std::string::npos) << name;
        EXPECT_TRUE(log.contains("Dumped gyro cal database with id " + name)) << c.name;
    }
}
