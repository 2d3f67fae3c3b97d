// The coprocessor variant: static reports, similar reports, the history through the filter or directly,
// the retention settings, the touch and vibration states, the calibration provider's Wi-Fi batches, the
// replay records and the activity-log entry.
#include "Daemon/Shared/Context/QJMotionState7.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/PlatformInfo/Tests/QJHardwareForTests.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Activity/QJMotionStateRecorderDb.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Shared/Context/Tests/QJMotionStateTestSupport.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALMotionState.h"
#include "Platform/Core/PVString.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/LocationFramework/PVLocationFramework.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_state7_tests {

namespace {

using Type = QJMotionState_Type;
using MotionState = QJMotionState7::MotionState;
constexpr uint32_t kCoprocessorStatic = 2, kCoprocessorWalking = 16, kCoprocessorRunning = 64;

using qjmotionstatetest::Heard;
using qjmotionstatetest::onHeard;

// A device with capability bit 30, which stores the states directly, or one without it, where they pass
// the filter (disabled on a watch). The coprocessor interface itself is the tests' (none).
std::optional<QJPlatformInfo::Hardware> hardwareStoringDirectly(bool direct) {
    return qjHardwareWithMotionCapability(30, direct);
}

class MotionState7Test : public qjsqlitetest::SqliteTest {
protected:
    void TearDown() override {
        onSilo([&] {
            clients.clear();
            state.reset();
        });
        pvtest::drain();
        QJMotionCoprocessorInterface::setInstanceForTesting(nullptr, false);
        QJPlatformInfo::resetCachesForTesting();
        SqliteTest::TearDown();
    }
    void start(bool direct = true) {
        QJMotionCoprocessorInterface::setInstanceForTesting(nullptr, true);
        auto hardware = hardwareStoringDirectly(direct);
        ASSERT_TRUE(hardware);
        QJPlatformInfo::resetCachesForTesting(*hardware);
        silo = QJDispatchSilo::create("QJMotionState7Silo.test");
        universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        onSilo([&] { state = std::make_unique<QJMotionState7>(universe, &settings, true); });
    }
    void onSilo(PVBlock block) {
        if (silo)
            silo->sync(std::move(block));
    }
    // A digitizer at its own report rate playing a HID trace of touch rows (the trace first: the
    // service starts at its own rate once it appears).
    static void playDigitizerTrace(const char* rows) {
        pvsim::HID::reset();
        pvsim::HID::ServiceDescription digitizer;
        digitizer.usagePage = 13;
        digitizer.usage = 4;
        digitizer.properties = PVDictionary::create({{"ReportInterval", PVNumber::createSInt32(20000)}});
        auto trace = pvsim::HID::parseTrace(std::string("sensor touch 13 4 11\n") + rows);
        ASSERT_TRUE(trace.ok()) << trace.error;
        pvsim::HID::playTrace(trace.trace);
        pvsim::HID::addService(digitizer);
    }
    std::vector<Heard>& listen(Type::Notification n) {
        heard.push_back(std::make_unique<std::vector<Heard>>());
        auto* sink = heard.back().get();
        onSilo([&] {
            clients.push_back(std::make_unique<Type::Client>(*state, &onHeard, sink, universe));
            clients.back()->registerForNotification(n);
        });
        pvtest::drain();
        return *sink;
    }
    MotionState report(uint32_t type, double offset, uint32_t confidence = 2) {
        MotionState r;
        r.motionType = type;
        r.confidence = confidence;
        r.startTime = clock.absoluteTime() + offset;
        r.timestamp = 100 + offset;
        return r;
    }
    void feed(const MotionState& r) {
        onSilo([&] { state->onMotionCoprocessorData(r); });
    }

    pvtest::VirtualClockScope clock;
    QJFakeMotionSettings settings;
    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJMotionState7> state;
    std::vector<std::unique_ptr<Type::Client>> clients;
    std::vector<std::unique_ptr<std::vector<Heard>>> heard;
};

TEST_F(MotionState7Test, TheFirstThreeStaticReportsHaveConfidenceZero) {
    start();
    auto& current = listen(Type::kNotificationContext);
    for (int i = 0; i < 5; ++i)
        feed(report(kCoprocessorStatic, i));
    pvtest::drain();
    // Reports 2 and 3 are similar to report 1 (confidence 0); the fourth keeps its confidence and so
    // changes the state; the fifth is similar to it.
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0].activity.confidence, QJMotionActivity::kConfidenceLow);
    EXPECT_EQ(current[1].activity.confidence, QJMotionActivity::kConfidenceHigh);
    feed(report(kCoprocessorWalking, 6));
    onSilo([&] { EXPECT_EQ(state->consecutiveStaticReports(), 0); });
    feed(report(kCoprocessorStatic, 7));
    pvtest::drain();
    ASSERT_EQ(current.size(), 4u);
    EXPECT_EQ(current[3].activity.confidence, QJMotionActivity::kConfidenceLow);
}

TEST_F(MotionState7Test, ChangedStatesAreStoredAndQueried) {
    start(true);
    auto& reports = listen(Type::kNotificationActivity);
    feed(report(kCoprocessorWalking, -100));
    feed(report(kCoprocessorWalking, -90)); // similar: neither stored nor reported
    feed(report(kCoprocessorRunning, -50));
    MotionState older = report(kCoprocessorWalking, -40);
    onSilo([&] { state->onOldActivityData(older); });
    pvtest::drain();
    EXPECT_EQ(reports.size(), 3u);
    onSilo([&] {
        // The query appends and answers how many it appended.
        std::vector<QJMotionActivity> out(1);
        EXPECT_EQ(state->queryMotionStates(false, out, clock.absoluteTime() - 95, clock.absoluteTime()), 3u);
        ASSERT_EQ(out.size(), 4u);
        out.erase(out.begin());
        EXPECT_EQ(out[0].type, QJMotionActivity::kTypeWalking);
        EXPECT_DOUBLE_EQ(out[0].startTime, clock.absoluteTime() - 95); // clipped to the range
        EXPECT_EQ(out[1].type, QJMotionActivity::kTypeRunning);
        EXPECT_EQ(out[2].type, QJMotionActivity::kTypeWalking);
    });
}

// A stationary state whose confidence rises is a record of its own: a day's activities can hold two
// stationary ones in a row, which the companion activity's static time counts as one run.
TEST_F(MotionState7Test, AStationaryStateWhoseConfidenceRisesIsStoredAsASecondRecord) {
    start(true);
    for (double offset : {-100.0, -99.0, -98.0})
        feed(report(kCoprocessorStatic, offset, 0));
    feed(report(kCoprocessorStatic, -97, 2));
    feed(report(kCoprocessorWalking, -50));
    pvtest::drain();
    onSilo([&] {
        std::vector<QJMotionActivity> out;
        state->queryMotionStates(true, out, clock.absoluteTime() - 200, clock.absoluteTime());
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].type, QJMotionActivity::kTypeStatic);
        EXPECT_EQ(out[1].type, QJMotionActivity::kTypeStatic);
        EXPECT_LT(out[0].confidence, out[1].confidence);
        EXPECT_EQ(out[2].type, QJMotionActivity::kTypeWalking);
    });
}

TEST_F(MotionState7Test, WithoutDirectStorageStatesPassTheFilter) {
    start(false);
    feed(report(kCoprocessorWalking, 0));
    feed(report(kCoprocessorRunning, 10));
    std::vector<MotionState> all;
    onSilo([&] {
        state->history().getAllRecords(all);
        // The watch's filter is disabled: every state reaches the history at once and nothing waits.
        const bool watch = QJPlatformInfo::isWatch();
        EXPECT_EQ(all.size(), watch ? 2u : 0u);
        EXPECT_EQ(state->filterTimer()->nextFireTime() == kQJTimerNever, watch);
    });
}

TEST_F(MotionState7Test, RetentionFollowsTheSpeedUpRate) {
    struct Case {
        std::optional<double> rate;
        bool disabled;
        std::optional<double> age;
    } cases[] = {
        {std::nullopt, false, 604800}, {0.5, false, 604800}, {2.0, false, 302400}, {2.0, true, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate.value_or(1));
        if (c.rate) {
            settings.put("MotionStateSpeedUpRate", *c.rate);
        }
        settings.put("MotionStateDisableAggregation", c.disabled);
        start();
        onSilo([&] {
            const auto& rules = state->expirationRules();
            ASSERT_EQ(rules.size(), c.age ? 2u : 1u);
            if (c.age) {
                EXPECT_DOUBLE_EQ(rules.back().age, *c.age);
            }
            EXPECT_EQ(state->hasAggregateTimer(), !c.disabled);
            state.reset();
        });
        pvtest::drain();
    }
}

TEST_F(MotionState7Test, TouchesWithinASecondPublishOnceEach) {
    start();
    auto& touches = listen(Type::kNotificationTouch);
    onSilo([&] { state->updateTouchState(true, 10.0); });
    clock.advance(0.5);
    onSilo([&] { state->updateTouchState(true, 10.5); });
    clock.advance(0.9);
    onSilo([&] { state->updateTouchState(true, 11.4); });
    clock.advance(0.9);
    pvtest::drain();
    ASSERT_EQ(touches.size(), 1u);
    EXPECT_TRUE(Type::inducedMotionFlag(touches[0].activity));
    EXPECT_DOUBLE_EQ(touches[0].activity.timestamp, 10.0);
    clock.advance(0.2);
    pvtest::drain();
    ASSERT_EQ(touches.size(), 2u);
    EXPECT_FALSE(Type::inducedMotionFlag(touches[1].activity));
}

// The digitizer reports at its own rate: a HID trace's touch rows reach the service with nothing asking
// for a rate.
TEST_F(MotionState7Test, DigitizerTouchesPlayFromAHidTrace) {
    playDigitizerTrace("0 touch 0\n1.0 touch 1\n1.2 touch 0\n");
    start();
    auto& touches = listen(Type::kNotificationTouch);
    clock.advance(1.1);
    pvtest::drain();
    ASSERT_EQ(touches.size(), 1u);
    EXPECT_TRUE(Type::inducedMotionFlag(touches[0].activity));
    clock.advance(0.15);
    pvtest::drain();
    ASSERT_EQ(touches.size(), 2u);
    EXPECT_FALSE(Type::inducedMotionFlag(touches[1].activity));
    pvsim::HID::reset();
}

TEST_F(MotionState7Test, ATouchCarriesItsHidEventsTimeInMonotonicSeconds) {
    // The digitizer stamps its events in machine ticks; the touch state's clients read seconds of the
    // monotonic clock, the clock the touch timer's own "not touched" is stamped with.
    const double begin = QJCommonGetMachAbsoluteTimeSeconds();
    playDigitizerTrace("0 touch 0\n1.0 touch 1\n");
    start();
    auto& touches = listen(Type::kNotificationTouch);
    clock.advance(1.1);
    pvtest::drain();
    ASSERT_EQ(touches.size(), 1u);
    EXPECT_TRUE(Type::inducedMotionFlag(touches[0].activity));
    EXPECT_NEAR(touches[0].activity.timestamp, begin + 1.0, 0.05);
    clock.advance(1.0); // the touch timer: not touched, 1 s after the touch
    pvtest::drain();
    ASSERT_EQ(touches.size(), 2u);
    EXPECT_FALSE(Type::inducedMotionFlag(touches[1].activity));
    EXPECT_NEAR(touches[1].activity.timestamp, begin + 2.0, 0.05);
    pvsim::HID::reset();
}

TEST_F(MotionState7Test, TheVibratorStateFollowsItsNotification) {
    start();
    auto& vibration = listen(Type::kNotificationVibration);
    PVNotify::setState(QJMotionState7::kVibratorStateNotification, 1);
    PVNotify::post(QJMotionState7::kVibratorStateNotification);
    pvtest::drain();
    ASSERT_EQ(vibration.size(), 1u);
    EXPECT_TRUE(Type::inducedMotionFlag(vibration[0].activity));
    PVNotify::setState(QJMotionState7::kVibratorStateNotification, 0);
    clock.advance(5.1); // cleared after 5 s without a new vibration
    ASSERT_EQ(vibration.size(), 2u);
    EXPECT_FALSE(Type::inducedMotionFlag(vibration[1].activity));
}

} // namespace

namespace {

TEST_F(MotionState7Test, ActiveScanWindowAndAuthorization) {
    settings.put("MotionStateForceWifiFilter", true);
    start();
    onSilo([&] {
        const double now = clock.absoluteTime();
        struct Case {
            double queryOffset;
            bool valid;
        } cases[] = {{0, true}, {-604799, true}, {-604801, false}, {59, true}, {61, false}};
        for (const Case& c : cases)
            EXPECT_EQ(state->isActiveScanValid(now + c.queryOffset, now), c.valid) << c.queryOffset;
        EXPECT_DOUBLE_EQ(state->lastMotionStateQuery(), now + 61);
        // Authorized (the forced Wi-Fi filter stands in for capability bit 19): active scanning follows
        // the request; not authorized: neither.
        state->updateStateOnAuthorization(true, false);
        EXPECT_TRUE(state->authorizedForLocation());
        EXPECT_FALSE(state->activeScanning());
        std::vector<QJMotionActivity> out;
        state->queryMotionStates(true, out, now - 10, now); // internal: the stored query time stays
        EXPECT_DOUBLE_EQ(state->lastMotionStateQuery(), now + 61);
        state->queryMotionStates(false, out, now - 10, now); // external: now, and active scanning on
        EXPECT_DOUBLE_EQ(state->lastMotionStateQuery(), now);
        EXPECT_TRUE(state->activeScanning());
        state->updateStateOnAuthorization(false, true);
        EXPECT_FALSE(state->authorizedForLocation());
        EXPECT_FALSE(state->activeScanning());
    });
}

TEST_F(MotionState7Test, LocationsAreLoggedWithTheirPositionPrivate) {
    start();
    QJDaemonLocation fix;
    fix.coordinate = {37.33182, -122.03118};
    fix.horizontalAccuracy = 20;
    fix.timestamp = clock.absoluteTime();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    onSilo([&] { state->onLocationNotification(5, fix); });
    ASSERT_TRUE(log.contains("Notification, Type, Speed, SpeedUncertainty"));
    EXPECT_FALSE(log.contains("37.33"));
    EXPECT_FALSE(log.contains("122.03"));
}

} // namespace

namespace {

// The calibration provider's framework clients: what the provider asks of the location framework.
struct CalibrationFrameworkClient : PVLocationFramework::Client {
    std::vector<std::string> calls;
    void setAllowsMapCorrection(bool) override {}
    void startLocationUpdates(int accuracy, double filter) override {
        calls.push_back("start " + std::to_string(accuracy) + " " + std::to_string(int(filter)));
    }
    void stopLocationUpdates() override { calls.push_back("stop"); }
    void invalidate() override {}
    bool retrieveAuthorizationStatus(const std::optional<std::string>&, const std::optional<std::string>&,
                                     int&) override {
        return false;
    }
    bool retrieveLocation(std::vector<uint8_t>&) override { return false; }
    void markAsHavingReceivedLocation() override {}
};

struct CalibrationFramework : PVLocationFramework::Framework {
    std::vector<std::shared_ptr<CalibrationFrameworkClient>> clients;
    std::vector<std::optional<std::string>> paths;
    PVLocationFramework::ClientRef createClient(const std::optional<std::string>&,
                                                const std::optional<std::string>& path,
                                                PVLocationFramework::EventCallback) override {
        clients.push_back(std::make_shared<CalibrationFrameworkClient>());
        paths.push_back(path);
        return clients.back();
    }
};

class MotionState7CalibrationTest : public MotionState7Test {
protected:
    void SetUp() override {
        MotionState7Test::SetUp();
        root.writeFile("System/Library/LocationBundles/MotionCalibration.bundle/Info.plist", "x");
        PVLocationFramework::setShared(framework);
        binaryLog.emplace();
    }
    void TearDown() override {
        MotionState7Test::TearDown();
        PVLocationFramework::setShared(nullptr);
        binaryLog.reset();
    }
    // The calls of the framework client that serves the Wi-Fi batches (the second one the provider opens).
    std::vector<std::string> batchCalls() {
        pvtest::drain();
        std::vector<std::string> calls;
        onSilo([&] {
            if (framework->clients.size() > 1)
                calls = framework->clients[1]->calls;
        });
        return calls;
    }
    template <class Record> std::vector<Record> records() { return binaryLog->recordsOf<Record>(); }
    static QJDaemonLocation fixAt(double time, double latitude) {
        QJDaemonLocation fix;
        fix.type = 4;
        fix.coordinate = {latitude, 8.54};
        fix.horizontalAccuracy = 30;
        fix.speed = 1.25;
        fix.timestamp = time;
        return fix;
    }

    std::shared_ptr<CalibrationFramework> framework = std::make_shared<CalibrationFramework>();
    std::optional<qjtest::QJBinaryLogCapture> binaryLog;
};

TEST_F(MotionState7CalibrationTest, ActiveScanningReRegistersTheCalibrationBatch) {
    settings.put("MotionStateForceWifiFilter", true);
    start();
    onSilo([&] {
        ASSERT_NE(state->calibrationProvider(), nullptr);
        EXPECT_TRUE(state->calibrationProvider()->isUsable());
        EXPECT_TRUE(state->calibrationProvider()->bundlePath()->ends_with(
            "System/Library/LocationBundles/MotionCalibration.bundle"));
        EXPECT_FALSE(state->authorizedForLocation()); // no authorization cache here
    });
    EXPECT_TRUE(batchCalls().empty());
    // Not authorized and still not: the ServiceAuthorization notification changes nothing.
    onSilo([&] { state->onCalibrationNotification(14, {}); });
    EXPECT_TRUE(batchCalls().empty());

    onSilo([&] { state->updateStateOnAuthorization(true, false); });
    EXPECT_EQ(batchCalls(), (std::vector<std::string>{"start 2147483645 -1"})); // passive batch
    // An external history query asks for active scans: the batch is registered again, active.
    onSilo([&] {
        std::vector<QJMotionActivity> out;
        state->queryMotionStates(false, out, 0, clock.absoluteTime());
    });
    EXPECT_EQ(batchCalls().back(), "start 2147483644 -1");
    const size_t before = batchCalls().size();
    onSilo([&] { state->updateStateOnAuthorization(true, true); }); // unchanged: nothing
    EXPECT_EQ(batchCalls().size(), before);
    onSilo([&] { state->updateStateOnAuthorization(false, true); });
    EXPECT_EQ(batchCalls().back(), "stop");
}

TEST_F(MotionState7CalibrationTest, WifiBatchesAreLoggedAndReplayedWithoutTheirPosition) {
    settings.put("LogMotionStateReplay", true);
    start();
    const double now = clock.absoluteTime();
    auto batch = std::make_shared<const QJBatchedLocations>(
        std::vector<QJDaemonLocation>{fixAt(now - 2, 47.31), fixAt(now - 1, 47.32)});
    QJLocationProvider_Type::NotificationData data;
    data.batchedLocations = batch;
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    onSilo([&] { state->onCalibrationNotification(22, data); });
    EXPECT_EQ(
        log.count("Notification, Type, Speed, SpeedUncertainty, LocationTimestamp, hAcc, Lat, Long, 22, 4"),
        2u);
    EXPECT_FALSE(log.contains("47.3"));
    const auto replay = records<QJBinaryLogTypes::LocationJuniperEmu>();
    ASSERT_EQ(replay.size(), 2u);
    EXPECT_EQ(replay[0].locationType, 4);
    EXPECT_EQ(replay[0].speed, 1.25);
    EXPECT_EQ(replay[0].latitude, 0);
    EXPECT_EQ(replay[0].longitude, 0);
    EXPECT_EQ(replay[1].timestamp, now - 1);
    EXPECT_EQ(replay[1].locationLoggingEnabled, 0);
}

TEST_F(MotionState7CalibrationTest, ThePositionIsReplayedOnlyWithLogLatLongToBinary) {
    settings.put("LogMotionStateReplay", true);
    settings.put("LogLatLongToBinary", true);
    start();
    onSilo([&] { state->onLocationNotification(5, fixAt(clock.absoluteTime(), 47.31)); });
    const auto replay = records<QJBinaryLogTypes::LocationJuniperEmu>();
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_NEAR(replay[0].latitude, 47.31, 1e-9);
    EXPECT_NEAR(replay[0].longitude, 8.54, 1e-9);
    EXPECT_EQ(replay[0].locationLoggingEnabled, 1);
}

TEST_F(MotionState7CalibrationTest, TouchAndVibrationChangesAreReplayed) {
    for (bool replay : {false, true}) {
        SCOPED_TRACE(replay);
        settings.put("LogMotionStateReplay", replay);
        binaryLog->clear();
        start();
        onSilo([&] {
            state->updateTouchState(true, 12.5);
            state->updateTouchState(true, 12.7); // unchanged: no record
            state->updateVibrationState(true);
        });
        const auto touches = records<QJBinaryLogTypes::TouchJuniperEmu>();
        const auto vibrations = records<QJBinaryLogTypes::VibrationEvent>();
        if (!replay) {
            EXPECT_TRUE(touches.empty());
            EXPECT_TRUE(vibrations.empty());
        } else {
            ASSERT_EQ(touches.size(), 1u);
            EXPECT_EQ(touches[0].touchDetected, 1);
            EXPECT_EQ(touches[0].timestamp, 12.5);
            ASSERT_EQ(vibrations.size(), 1u);
            EXPECT_EQ(vibrations[0].isDeviceVibrating, 1);
        }
        onSilo([&] { state.reset(); });
        pvtest::drain();
    }
}

TEST(MotionState7ActivityLog, TheEntryCarriesTheCoprocessorsOwnTypeAndConfidence) {
    MotionState report;
    report.startTime = 800000000.5;
    report.motionType = 16;
    report.confidence = 3; // kept as reported, not mapped
    report.rawMotionType = 2;
    report.rawConfidence = 1;
    ALActivityLog log = QJMotionState7::activityLogEntry(report);
    EXPECT_EQ(log.timestamp(), 800000000.5);
    ASSERT_TRUE(log.hasMotionState());
    const ALMotionState& state = *log.motionState();
    EXPECT_FALSE(state.hasTimestamp());
    EXPECT_TRUE(state.regularEntry());
    ASSERT_TRUE(state.motion());
    EXPECT_EQ(state.motion()->type(), 16);
    EXPECT_EQ(state.motion()->confidence(), 3);
    EXPECT_FALSE(state.motion()->hasMounted() || state.motion()->hasStartTime());
    EXPECT_FALSE(log.hasSedentaryAlarmData());
    // Through the protocol it travels as its dictionary form: type bits by their string forms, a
    // confidence outside the enumeration as "(unknown: 3)", and it comes back to the same record.
    PVDictionaryRef entry = log.dictionaryRepresentation();
    auto motion = entry->valueForKeyAs<PVDictionary>("motionState")->valueForKeyAs<PVDictionary>("motion");
    ASSERT_TRUE(motion);
    EXPECT_EQ(motion->valueForKeyAs<PVString>("type")->str(), "kTypeWalking");
    EXPECT_EQ(motion->valueForKeyAs<PVString>("confidence")->str(), "(unknown: 3)");
    auto back = ALActivityLog::fromDictionary(*entry);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(&log));
}

// Off the watch the filter holds each state until one 75 s newer exists; its timer wakes the service for
// the oldest waiting state. At exactly 75 s the filter releases nothing yet, so the timer is set just
// after: set at 75 s it fired, released nothing and set itself again for the same moment, and under a
// clock that stood still there the service's silo spun for good.
TEST_F(MotionState7Test, OffTheWatchTheFilterTimerReleasesEachStateOnceItIsOldEnough) {
    const std::shared_ptr<void> watchAgain(nullptr, [this](void*) {
        pvtest::writeDeviceProfile(root, PVDictionary::create({}));
        QJPlatformInfo::resetCachesForTesting();
    });
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}}));
    start(false);
    ASSERT_FALSE(QJPlatformInfo::isWatch());
    feed(report(kCoprocessorWalking, 0));
    feed(report(kCoprocessorRunning, 10));
    auto stored = [&] {
        std::vector<MotionState> all;
        onSilo([&] { state->history().getAllRecords(all); });
        std::vector<uint32_t> types;
        for (const MotionState& r : all)
            types.push_back(r.motionType);
        return types;
    };
    clock.advance(75);
    pvtest::drain();
    EXPECT_TRUE(stored().empty());
    clock.advance(0.01);
    pvtest::drain();
    EXPECT_EQ(stored(), std::vector<uint32_t>{kCoprocessorWalking});
    clock.advance(10);
    pvtest::drain();
    EXPECT_EQ(stored(), (std::vector<uint32_t>{kCoprocessorWalking, kCoprocessorRunning}));
    // Only the flush's placeholder is left: nothing to wake for.
    onSilo([&] { EXPECT_EQ(state->filterTimer()->nextFireTime(), kQJTimerNever); });
}

} // namespace

}  // namespace qj_motion_state7_tests

namespace {

// The simulated coprocessor's hub is the interface: its motion-state reports reach the variant through
// the dispatchers it adds at construction, and are published as the activities they decode to.
class MotionState7OnTheCoprocessorTest : public qjsqlitetest::SqliteTest {};

TEST_F(MotionState7OnTheCoprocessorTest, TheHubsMotionStatesArePublished) {
    pvtest::VirtualClockScope clock;
    QJSimulatedSPU spu;
    QJFakeMotionSettings settings;
    auto silo = QJDispatchSilo::create("QJMotionState7Silo.test");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    std::unique_ptr<QJMotionState7> state;
    std::vector<qjmotionstatetest::Heard> heard;
    std::unique_ptr<QJMotionState_Type::Client> client;
    silo->sync([&] {
        state = std::make_unique<QJMotionState7>(universe, &settings, true);
        client = std::make_unique<QJMotionState_Type::Client>(*state, &qjmotionstatetest::onHeard, &heard, universe);
        client->registerForNotification(QJMotionState_Type::kNotificationActivity);
    });
    pvtest::drain();
    for (uint32_t type : {16u, 64u}) { // walking, running
        pvsim::Coprocessor::Encoder::MotionState m;
        m.motionType = type;
        m.confidence = 2;
        pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::motionState(m));
        pvtest::drain();
    }
    std::vector<int> types;
    for (const qjmotionstatetest::Heard& h : heard)
        types.push_back(int(h.activity.type));
    EXPECT_EQ(types, (std::vector<int>{QJMotionActivity::kTypeWalking, QJMotionActivity::kTypeRunning}));
    silo->sync([&] {
        client.reset();
        state.reset();
    });
    pvtest::drain();
}

} // namespace
