/*
 * Tests QJMotionLogger end to end by building sensor notifiers, feeding them samples and session
 * events, and checking who is subscribed and what lands in the captured logs. A test first puts
 * its settings, then calls make(), which builds the logger on its silo from raw pointers to the
 * fixture's notifiers. Notifiers are built, queried and fed through QJMotionCore::runSync, while
 * the logger is created, switched and destroyed on its own silo. Work that hops between the two is
 * settled with pvtest::drain() before results are read. Time moves by advancing the virtual clock,
 * so delayed disables run without real waiting.
 */
#include "Daemon/Motion/Utilities/QJMotionLogger.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/StyloDebug/QJStyloDebug.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"
#include "Shared/Motion/Notifiers/QJAccessoryMonitor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Intersilo/Runtime/Tests/QJNotifierServiceDouble.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>

namespace {

// The motion-state observer reached by name, publishing sessions as the observer does (the real one needs
// the simulated coprocessor).
inline constexpr char kObserverDoubleSilo[] = "QJMotionStateObserverForMotionLoggerTestSilo";
class ObserverDouble final : public QJNotifierServiceDouble<QJMotionStateObserver_Type, kObserverDoubleSilo> {
public:
    // The test registers the class under this name and maps the observer's service name to it, so
    // both uses must agree.
    static constexpr const char* kName = "QJMotionStateObserverForMotionLoggerTest";
};

// Owns all that the logger borrows. Tests that need particular settings must put them before
// make(), because subscriptions and log lines are already checked for right after construction.
class QJMotionLoggerTests : public pvtest::VirtualClockTest {
protected:
    // Member initialisers have run by now, so the vendor exists. The platform caches are set
    // before the notifiers are built, so a hardware query made while building them sees the value
    // given here.
    QJMotionLoggerTests() {
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(98));
        // An empty map offers no replacement for any service; the observer test later installs a
        // map with one entry.
        vendor->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
        QJMotionCore::runSync([this] {
            // The sensors get their own settings object, so the keys a test puts for the logger do
            // not reach them.
            accelerometer = std::make_unique<QJAccelerometer>(&quiet);
            gyro = std::make_unique<QJGyro>(&quiet);
            magnetometer = std::make_unique<QJMagnetometer>(&quiet);
            pressure = std::make_unique<QJPressure>(&quiet);
            stylo = std::make_unique<QJStyloDebug>(QJIoHidInterface::instance());
        });
    }
    // Tears down in dependency order: the logger first, on its silo, since it was handed raw
    // pointers to the notifiers released below. If a test has already reset the logger, this reset
    // does nothing.
    ~QJMotionLoggerTests() override {
        silo->sync([this] { logger.reset(); });
        // Lets work still queued by the logger run while the notifiers exist; freeing them first
        // could leave that work with dangling pointers.
        pvtest::drain();
        QJMotionCore::runSync([this] {
            stylo.reset();
            pressure.reset();
            magnetometer.reset();
            gyro.reset();
            accelerometer.reset();
        });
        // The simulated HID and the platform caches outlive the fixture object, so they are reset
        // for the next test.
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Passes borrowed pointers only: the fixture keeps ownership and must keep the notifiers alive
    // as long as the logger. The accessory monitor source is left at its default.
    void make() {
        QJMotionLogger::Sources sources;
        sources.accelerometer = accelerometer.get();
        sources.gyro = gyro.get();
        sources.magnetometer = magnetometer.get();
        sources.pressure = pressure.get();
        sources.styloDebug = stylo.get();
        // Capturing the local sources by reference is sound because sync returns only after the
        // lambda has run.
        silo->sync([&] { logger = std::make_unique<QJMotionLogger>(universe, sources, &settings); });
        pvtest::drain();
    }
    // Runs f on the logger's silo, then drains so that work f has queued elsewhere is finished
    // when the caller checks its effects.
    void onSilo(const std::function<void()>& f) {
        silo->sync(f);
        pvtest::drain();
    }
    // Carries a result back from the motion core. The result is first default-constructed and then
    // assigned, so f must return a type that allows both, and not void.
    template <class F> static auto onMotion(F f) {
        decltype(f()) out{};
        QJMotionCore::runSync([&] { out = f(); });
        return out;
    }
    static ssize_t clients(QJMotionNotifier& n, int notification = 0) {
        return onMotion([&] { return n.numberOfClients(notification); });
    }
    // Spectators are counted apart from clients; the stylus-debug streams show up here and not in
    // sensorClients().
    static ssize_t spectators(QJMotionNotifier& n, int notification = 0) {
        return onMotion([&] { return n.numberOfSpectators(notification); });
    }
    static double interval(QJMotionNotifier& n, int notification = 0) {
        return onMotion([&] { return double(n.minimumUpdateInterval(notification)); });
    }
    // Calls the logger's handler directly, without an observer service. Tests express a start as a
    // real time with type 8, and an end as the largest double with type 0.
    void session(double start, int32_t type) {
        QJMotionStateObserver_Type::NotificationData data;
        data.session.startTime = start;
        data.session.userType = type;
        onSilo([&] {
            logger->onMotionStateObserverNotification(QJMotionStateObserver_Type::kNotificationSession, data);
        });
    }
    // Adds up five streams, the gyro giving two: notification 0 and its temperature, notification
    // 1. A total of zero therefore proves that each is unsubscribed, as long as no count is
    // negative.
    ssize_t sensorClients() {
        return clients(*accelerometer) + clients(*gyro) + clients(*gyro, 1) + clients(*magnetometer) +
               clients(*pressure);
    }

    // Declared ahead of the notifiers and the logger, so it is constructed before them and
    // destroyed after them.
    qjtest::QJBinaryLogCapture binaryLog;
    // No test puts anything into quiet; settings is the one handed to the logger.
    QJFakeMotionSettings quiet, settings;
    std::unique_ptr<QJAccelerometer> accelerometer;
    std::unique_ptr<QJGyro> gyro;
    std::unique_ptr<QJMagnetometer> magnetometer;
    std::unique_ptr<QJPressure> pressure;
    std::unique_ptr<QJStyloDebug> stylo;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("QJMotionLoggerTestSilo");
    // Its initialiser uses silo and vendor, so it must stay declared after both.
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJMotionLogger> logger;
};

// With no setting put, the stylus-debug stream is on by default and no sensor has an interval to
// subscribe with.
TEST_F(QJMotionLoggerTests, DefaultsRegisterOnlyTheStylusDebugSpectator) {
    make();
    EXPECT_TRUE(logger->settings().logStyloDebug);
    EXPECT_EQ(sensorClients(), 0);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(spectators(*stylo, n), 1) << n;
    // Registering as a spectator must not write a record by itself.
    EXPECT_TRUE(binaryLog.records().empty());
}

// The gyro temperature asks for 1 s while its line names the gyro's interval; each sample becomes one
// record of its type.
TEST_F(QJMotionLoggerTests, SensorIntervalsSubscribeAndEverySampleIsLogged) {
    settings.put("MotionLoggerAccelerometerLoggingInterval", 0.01);
    settings.put("MotionLoggerGyroLoggingInterval", 0.02);
    settings.put("MotionLoggerMagnetometerLoggingInterval", 0.04);
    settings.put("MotionLoggerPressureLoggingInterval", 1.0);
    // Opened before make(), because the interval line is written while the logger is being built.
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    make();
    EXPECT_EQ(interval(*accelerometer), 0.01);
    EXPECT_EQ(interval(*gyro), 0.02);
    EXPECT_EQ(interval(*gyro, 1), 1.0);
    EXPECT_EQ(interval(*magnetometer), 0.04);
    EXPECT_EQ(interval(*pressure), 1.0);
    EXPECT_TRUE(log.contains("Logging gyro temperature at interval, 0.020000"));
    QJMotionCore::runSync([&] {
        QJAccelerometer::Sample a;
        a.timestamp = 5;
        // The sample values 0.5, -1, 31.5 and 101.25 are exact in binary floating point, so the
        // checks below can compare for equality.
        a.acceleration = {0.5f, 0, -1};
        accelerometer->notifyClients(0, &a, sizeof a);
        QJGyro::Temperature t;
        t.temperature = 31.5f;
        gyro->notifyClients(1, &t, sizeof t);
        QJPressure::Sample p;
        p.timestamp = 6;
        p.pressure = 101.25f;
        pressure->notifyClients(0, &p, sizeof p);
    });
    // GyroDt comes first although no gyro sample is sent, so it stems from setting up gyro
    // logging. No drain precedes this check: the records must be there once runSync returns.
    EXPECT_EQ(binaryLog.typeNames(),
              (std::vector<std::string>{"GyroDt", "Accel", "GyroTemperature", "Pressure"}));
    const auto accel = binaryLog.recordsOf<QJBinaryLogTypes::Accel>();
    // Stops the test here on a wrong count, since the next lines index element 0.
    ASSERT_EQ(accel.size(), 1u);
    EXPECT_EQ(accel[0].timestamp, 5);
    EXPECT_EQ(accel[0].z, -1.0f);
    EXPECT_EQ(binaryLog.recordsOf<QJBinaryLogTypes::GyroTemperature>()[0].temperature, 31.5f);
    EXPECT_EQ(binaryLog.recordsOf<QJBinaryLogTypes::Pressure>()[0].pressure, 101.25f);

    // Disable ends every sensor subscription and the stylus-debug stream.
    onSilo([&] { logger->disableRuntimeSwitchableLogging(); });
    EXPECT_EQ(sensorClients(), 0);
    EXPECT_EQ(spectators(*stylo), 0);
    EXPECT_FALSE(logger->logsStyloDebug());
}

// A second enable with logging already on (a session start before the last end's disable ran) leaves
// each source one dispatcher: one client per sensor stream and one record per sample.
TEST_F(QJMotionLoggerTests, ASecondEnableRegistersEachDispatcherOnce) {
    settings.put("MotionLoggerAccelerometerLoggingInterval", 0.01);
    settings.put("MotionLoggerGyroLoggingInterval", 0.02);
    settings.put("MotionLoggerMagnetometerLoggingInterval", 0.04);
    settings.put("MotionLoggerPressureLoggingInterval", 1.0);
    make();
    // make() has already enabled logging, as sensors are not tied to a session here, so these are
    // the second and third enables.
    onSilo([&] {
        logger->enableRuntimeSwitchableLogging();
        logger->enableRuntimeSwitchableLogging();
    });
    struct Stream {
        QJMotionNotifier* notifier;
        int notification;
    };
    // Checks each stream on its own, since a sum of five could hide one stream with two clients
    // and another with none.
    for (const Stream& s : {Stream{accelerometer.get(), 0}, Stream{gyro.get(), 0}, Stream{gyro.get(), 1},
                            Stream{magnetometer.get(), 0}, Stream{pressure.get(), 0}})
        EXPECT_EQ(clients(*s.notifier, s.notification), 1) << s.notification;
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(spectators(*stylo, n), 1) << n;
    QJMotionCore::runSync([&] {
        QJAccelerometer::Sample a;
        a.timestamp = 5;
        accelerometer->notifyClients(0, &a, sizeof a);
        QJPressure::Sample p;
        p.timestamp = 6;
        pressure->notifyClients(0, &p, sizeof p);
    });
    // Gives a duplicate record that is still queued the chance to arrive before the counts are
    // taken.
    pvtest::drain();
    EXPECT_EQ(binaryLog.recordsOf<QJBinaryLogTypes::Accel>().size(), 1u);
    EXPECT_EQ(binaryLog.recordsOf<QJBinaryLogTypes::Pressure>().size(), 1u);
    onSilo([&] { logger->disableRuntimeSwitchableLogging(); });
    EXPECT_EQ(sensorClients(), 0) << "one disable undoes both enables";
}

// A session end schedules the disable; a new start before it runs cancels it, and the second enable
// replaces the dispatchers instead of adding more.
TEST_F(QJMotionLoggerTests, SessionsSwitchTheSensorsAndANewStartCancelsThePendingDisable) {
    settings.put("MotionLoggerOnlyLogSensorsInSession", true);
    settings.put("MotionLoggerPostWorkoutLoggingInterval", 60.0);
    settings.put("MotionLoggerAccelerometerLoggingInterval", 0.01);
    // With logging tied to sessions, make() alone subscribes nothing, although an accelerometer
    // interval is set.
    make();
    EXPECT_EQ(clients(*accelerometer), 0);
    session(clock.absoluteTime() - 10, 8);
    EXPECT_EQ(clients(*accelerometer), 1);
    session(std::numeric_limits<double>::max(), 0); // the end
    // Call the time of the end T. The disable is due at T+60, and at T+30 the client must still be
    // there.
    clock.advance(30);
    pvtest::drain();
    EXPECT_EQ(clients(*accelerometer), 1);
    session(clock.absoluteTime(), 8); // a new session within the post-workout interval
    EXPECT_EQ(clients(*accelerometer), 1);
    // Moves from T+30 to T+90, past T+60, when the first disable would have run had the new start
    // not cancelled it.
    clock.advance(60);
    pvtest::drain();
    EXPECT_EQ(clients(*accelerometer), 1) << "the old session's disable must not end the new session";
    session(std::numeric_limits<double>::max(), 0);
    // The second end came at T+90, so its disable is due at T+150; this reaches T+151.
    clock.advance(61);
    pvtest::drain();
    EXPECT_EQ(clients(*accelerometer), 0);
    const auto events = binaryLog.recordsOf<QJBinaryLogTypes::WorkoutEvent>();
    // Two starts and two ends give four events, with type 0 for a start and 1 for an end. The
    // cancelled disable adds none.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].eventType, 0u);
    EXPECT_EQ(events[1].eventType, 1u);
}

// The observer's sessions reach the logger through its own observer client: a start switches the sensors
// on, an end switches them off after the post-workout interval, and the callback enters on the logger's silo.
TEST_F(QJMotionLoggerTests, TheObserversSessionsSwitchTheSensorsThroughTheLoggersClient) {
    // Service registration is process-wide, so the static flag keeps it to one even if the test is
    // repeated in the same process.
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<ObserverDouble>(ObserverDouble::kName); });
    // Must come before make(), so that the logger's client finds the double when it looks the
    // observer up by name.
    vendor->setServiceReplacementMap({{QJMotionStateObserver_Type::kServiceName, ObserverDouble::kName}},
                                     QJServiceVendor::kMissBehaviorUnsupported);
    settings.put("MotionLoggerOnlyLogSensorsInSession", true);
    settings.put("MotionLoggerPostWorkoutLoggingInterval", 60.0);
    settings.put("MotionLoggerAccelerometerLoggingInterval", 0.01);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    qjtest::JXMslLoggerCapture msl;
    make();
    std::shared_ptr<ObserverDouble::Notifier> observer;
    // lock() yields null when no double is alive, so the assertion below shows that building the
    // logger brought one up.
    ObserverDouble::getSilo()->sync([&] { observer = ObserverDouble::sInstance.lock(); });
    ASSERT_TRUE(observer);
    // Publishes from the double's silo with the notifier's mutex held, then drains so that the
    // notification has crossed to the logger's silo before the caller looks.
    auto publish = [&](double start, int32_t type) {
        ObserverDouble::getSilo()->sync([&] {
            QJMotionStateObserver_Type::NotificationData data{};
            data.session.startTime = start;
            data.session.userType = type;
            MutexLock lock(observer->mutex());
            observer->notifyClientsWithData(QJMotionStateObserver_Type::kNotificationSession, data, false);
        });
        pvtest::drain();
    };
    EXPECT_EQ(clients(*accelerometer), 0);
    publish(clock.absoluteTime() - 10, 8);
    EXPECT_EQ(clients(*accelerometer), 1);
    EXPECT_TRUE(log.contains("QJMotionLogger::onMotionStateObserverNotification"));
    publish(std::numeric_limits<double>::max(), 0);
    // The end alone changes nothing yet; the client goes only after the 60 s interval, which the
    // 61 s advance passes.
    EXPECT_EQ(clients(*accelerometer), 1);
    clock.advance(61);
    pvtest::drain();
    EXPECT_EQ(clients(*accelerometer), 0);
    EXPECT_EQ(binaryLog.recordsOf<QJBinaryLogTypes::WorkoutEvent>().size(), 2u);
    // Activity type 32 with a good start time is an end too. The motion-sensor log's workout events carry
    // the type, the kind and the time only: the session's start time at a start, now at an end.
    const double start = clock.absoluteTime() - 5;
    publish(start, 32);
    std::vector<const JXMsl::WorkoutEvent*> events;
    // The events vector holds raw pointers into these items, so items must stay alive until the
    // last check.
    const auto items = msl.items();
    for (const auto& item : items)
        if (item->workoutEvent)
            events.push_back(item->workoutEvent.get());
    ASSERT_EQ(events.size(), 3u);
    // The clock has not moved since the last publish, so this is also the time of the type 32 end.
    const double now = clock.absoluteTime();
    struct Expected {
        uint32_t eventType;
        double eventTime;
    };
    // Only the 61 s advance lies between the first end and now, which puts that end at now - 61.
    // The first start was dated 10 s earlier, at now - 71. The last event is an end, so it carries
    // now and not its start time of now - 5.
    const Expected expected[] = {{0, now - 71}, {1, now - 61}, {1, now}};
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]->eventType, expected[i].eventType);
        EXPECT_DOUBLE_EQ(events[i]->eventTime, expected[i].eventTime);
        EXPECT_TRUE(events[i]->has.workoutType);
        // Rebuilds the event with just three fields set and compares the encoded bytes, so a
        // further field present in the logged event would show as a difference.
        JXMsl::WorkoutEvent onlyTheThree;
        onlyTheThree.workoutType = events[i]->workoutType, onlyTheThree.has.workoutType = 1;
        onlyTheThree.eventType = events[i]->eventType, onlyTheThree.has.eventType = 1;
        onlyTheThree.eventTime = events[i]->eventTime, onlyTheThree.has.eventTime = 1;
        EXPECT_EQ(events[i]->encoded(), onlyTheThree.encoded()) << "fields 1, 2 and 3 only";
    }

    // The logger goes first, taking its client with it, then the test's own reference to the
    // observer; only then are the services retired.
    silo->sync([this] { logger.reset(); });
    ObserverDouble::getSilo()->sync([&] { observer.reset(); }); // its mutex belongs to that silo
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

// The logger's lines reach the legacy log too, under the writing function's signature, errors at level 0.
TEST_F(QJMotionLoggerTests, ItsLinesAlsoGoToTheLegacyLog) {
    settings.put("MotionLoggerAccelerometerLoggingInterval", 0.01);
    settings.put("MotionLoggerLogBodyMetrics", true);
    settings.put("MotionLoggerOnlyLogSensorsInSession", true);
    // Must exist before make(), since some of the expected lines are written during construction.
    QJLegacyLineCapture legacy;
    make();
    // Sensor logging waits for a session here, so the accelerometer line appears only after this
    // start.
    session(clock.absoluteTime() - 10, 8);
    onSilo([&] { logger->collectAccessoryLogs(); });
    struct Case {
        const char* text;
        int level;
        const char* function;
    };
    for (const Case& c : {Case{"logging workout events", 2, "registerForWorkoutEvents"},
                          Case{"Logging body metrics", 2, "enableAlwaysOnLogging"},
                          Case{"Logging accelerometer at interval, 0.010000", 2, "enableRuntimeSwitchableLogging"},
                          Case{"Accessory Logging is not enabled.", 0, "collectAccessoryLogs"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(legacy.levelOf(c.text), c.level);
        const auto signatures = legacy.signaturesOf(c.text);
        // One signature means that the line was written once; a second write would fail here.
        ASSERT_EQ(signatures.size(), 1u);
        // Looks for the class and function name within the signature, so the return type and
        // parameters do not matter.
        EXPECT_NE(signatures[0].find(std::string("QJMotionLogger::") + c.function), std::string::npos)
            << signatures[0];
    }
}

TEST_F(QJMotionLoggerTests, AnAccessoryLogRequestWithAccessoryLoggingOffIsEmpty) {
    make();
    pvtest::LogCapture log;
    // Starts non-empty, so the check can pass only if the returned list really replaced it.
    std::vector<std::string> paths{"x"};
    onSilo([&] { paths = logger->collectAccessoryLogs(); });
    EXPECT_TRUE(paths.empty());
    EXPECT_TRUE(log.contains("Accessory Logging is not enabled."));
}

// The shared accessory monitor is absent on every call; with accessory monitoring on, switching logging on
// and off leaves nothing registered and nothing logged for it.
TEST_F(QJMotionLoggerTests, TheAccessoryMonitorIsAbsentAndNothingIsRegisteredForIt) {
    EXPECT_EQ(QJAccessoryMonitor::instance(), nullptr);
    EXPECT_EQ(QJAccessoryMonitor::instance(), nullptr);
    EXPECT_EQ(QJMotionLogger::Sources::platform().accessoryMonitor, nullptr);
    settings.put("MotionLoggerAccessoryMonitor", true);
    // Opened before make(), so it covers construction as well as the explicit enable and disable.
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    make();
    onSilo([&] {
        logger->enableRuntimeSwitchableLogging();
        logger->disableRuntimeSwitchableLogging();
    });
    EXPECT_FALSE(log.contains("Logging accessory monitor"));
    EXPECT_EQ(sensorClients(), 0);
}

} // namespace
