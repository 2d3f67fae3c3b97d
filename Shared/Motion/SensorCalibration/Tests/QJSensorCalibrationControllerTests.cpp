// The sensor calibration controller on the virtual clock, with detectors, heater and cache of the test's
// own: when runs may start (battery, charger, thermal, display, urgency, intervals, cloaking), how they
// run (heating, duty cycle, runtime) and end (aborts, rescheduling), and what they announce.
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationController.h"

#include "Daemon/Analytics/QJScalarMetricsDomain.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVRegistryInterest.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/DeviceMotion/QJSensorCalibrationStaticDetector.h"
#include "Shared/Motion/DeviceMotion/QJSensorTemperatureController.h"
#include "Shared/Motion/DeviceMotion/Tests/QJEventually.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using Controller = QJSensorCalibrationController;
using Type = QJSensorCalibrationController_Type;
using Detector = QJSensorCalibrationStaticDetector;

constexpr uint64_t kNoHeater = 1ull << 11;
constexpr uint64_t kCloaking = 1ull << 17;

std::string metricName(const char* key) {
    return std::string("com.veltrix.Kinetra.GyroCalibration.") + key;
}
int64_t metric(const char* key) {
    return QJScalarMetricsDomain::scalarValueForTesting(metricName(key));
}

// A detector that fires when the test says so, and never once destroyed.
struct DetectorRecord {
    int trigger;
    double duration;
    std::function<void()> handler;
    std::shared_ptr<bool> alive;
};
class FakeDetector final : public Detector {
public:
    explicit FakeDetector(std::shared_ptr<bool> alive) : fAlive(std::move(alive)) {}
    ~FakeDetector() override { *fAlive = false; }

private:
    std::shared_ptr<bool> fAlive;
};

struct FakeHeater final : Controller::Heater {
    explicit FakeHeater(std::vector<float>* loads) : fLoads(loads) {}
    void setLoad(float load) override { fLoads->push_back(load); }
    std::vector<float>* fLoads;
};

// The real heat threads, with a few kernel passes a cycle so that the test stays light.
struct RealHeater final : Controller::Heater {
    void setLoad(float load) override { fController.setLoad(load); }
    QJSensorTemperatureController fController{4};
};

class CalibrationController : public pvtest::VirtualClockTest {
protected:
    CalibrationController() {
        QJScalarMetricsDomain::resetForTesting();
        fSilo = QJDispatchSilo::create("CalibrationControllerTest");
        fUniverse = QJIntersiloUniverse::newIsolatedUniverse(fSilo);
        fNoticeQueue = PVDispatchQueue::createSerial("CalibrationControllerTest.notices");
        fStartNotice = PVNotify::observe("com.veltrix.Kinetra.gyrocal.start", fNoticeQueue,
                                         [this](PVNotifyToken) { ++fStarts; });
        fAbortNotice = PVNotify::observe("com.veltrix.Kinetra.gyrocal.abort", fNoticeQueue,
                                         [this](PVNotifyToken) { ++fAborts; });
    }
    ~CalibrationController() override {
        fSilo->sync([this] { fController.reset(); });
        PVNotify::cancel(fStartNotice);
        PVNotify::cancel(fAbortNotice);
        pvtest::drain();
    }

    // realDetectors: the controller makes its own (QJSensorCalibrationStaticDetector::create).
    void make(uint64_t capabilities = kNoHeater, bool realHeater = false, bool realDetectors = false) {
        Controller::Environment env;
        env.useDaemonPlatform = false;
        env.capabilities = capabilities;
        env.settings = &fSettings;
        env.cache = &fCache;
        env.subscribeToDaemonStatus = false;
        if (!realDetectors)
            env.makeDetector = [this](int trigger, double duration, std::function<void()> handler) {
                auto alive = std::make_shared<bool>(true);
                fDetectors.push_back({trigger, duration, std::move(handler), alive});
                return std::make_unique<FakeDetector>(alive);
            };
        if (realHeater)
            env.makeHeater = [] { return std::make_unique<RealHeater>(); };
        else
            env.makeHeater = [this] { return std::make_unique<FakeHeater>(&fLoads); };
        env.observer = [this](Type::Notification n, const Type::NotificationData& data) {
            fNotes.push_back(n);
            if (n == Type::LastMiniCalibration)
                fTimes.push_back(data.time);
        };
        fSilo->sync([&] { fController = std::make_unique<Controller>(fUniverse, std::move(env)); });
        pvtest::drain();
    }
    template <class F> void on(F f) {
        fSilo->sync(f);
        pvtest::drain();
    }
    void battery(double level, bool connected, uint32_t family = 0) {
        QJDaemonStatus_Type::NotificationData data;
        data.battery.level = level;
        data.battery.connected = connected;
        data.battery.chargerFamily = int32_t(family);
        on([&] { fController->onStatusNotification(0, QJDaemonStatus_Type::kNotificationBattery, data); });
    }
    void thermal(int level) {
        QJDaemonStatus_Type::NotificationData data;
        data.value = level;
        on([&] { fController->onStatusNotification(0, QJDaemonStatus_Type::kNotificationThermal, data); });
    }
    void display(bool displayOn) {
        QJDaemonStatus_Type::NotificationData data;
        data.flag = displayOn;
        on([&] { fController->onStatusNotification(0, QJDaemonStatus_Type::kNotificationDisplay, data); });
    }
    // Charger connected at 90 %, cool, display off.
    void readyToRun(uint32_t family = 0) {
        thermal(0);
        display(false);
        battery(90, true, family);
    }
    // The newest living detector of a kind, or null.
    DetectorRecord* living(int trigger) {
        for (auto it = fDetectors.rbegin(); it != fDetectors.rend(); ++it)
            if (it->trigger == trigger && *it->alive)
                return &*it;
        return nullptr;
    }
    void fire(int trigger) {
        DetectorRecord* d = living(trigger);
        ASSERT_NE(d, nullptr);
        auto handler = d->handler;
        on([&] { handler(); });
    }
    void setCachedTime(const char* key, double time) { fCache.set(key, time); }
    double cachedTime(const char* key) {
        double value = 0;
        EXPECT_TRUE(fCache.get(key, value)) << key;
        return value;
    }
    double now() const { return PVAbsoluteTimeGetCurrent(); }
    Controller::State state() {
        Controller::State s = Controller::Idle;
        on([&] { s = fController->state(); });
        return s;
    }

    QJFakeMotionSettings fSettings;
    QJNameValuePair fCache;
    QJSiloRef fSilo;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<Controller> fController;
    std::vector<DetectorRecord> fDetectors;
    std::vector<float> fLoads;
    std::vector<Type::Notification> fNotes;
    std::vector<double> fTimes;
    pvtest::LogCapture fLog;
    PVDispatchQueueRef fNoticeQueue;
    PVNotifyToken fStartNotice = kPVNotifyTokenNone;
    PVNotifyToken fAbortNotice = kPVNotifyTokenNone;
    std::atomic<int> fStarts{0};
    std::atomic<int> fAborts{0};
};

TEST_F(CalibrationController, FirstUseRunsAtOnceAndSchedulesTheNextOneDoubleCalIntervalLater) {
    make();
    EXPECT_EQ(cachedTime("GyroCalibrationLastCalibration"), Controller::kNever);
    EXPECT_EQ(cachedTime("GyroCalibrationLastUnpluggedCalibration"), Controller::kNever);
    readyToRun();
    EXPECT_TRUE(fLog.contains("sinceLastCal,never,sinceLastUnpluggedCal,never"));
    DetectorRecord* still = living(Detector::kTriggerTypeStatic);
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->duration, 3600);
    fire(Detector::kTriggerTypeStatic);
    EXPECT_EQ(state(), Controller::Running);
    EXPECT_NE(living(Detector::kTriggerTypeMoving), nullptr);
    on([&] { EXPECT_TRUE(fController->powerAssertionHeld()); });
    clock.advance(120); // the runtime without a heater
    EXPECT_EQ(state(), Controller::Idle);
    EXPECT_TRUE(fLog.contains("Scheduling double calibration"));
    const double expected = now() - 75600 + 3600;
    EXPECT_NEAR(cachedTime("GyroCalibrationLastCalibration"), expected, 1e-3);
    EXPECT_EQ(fNotes, (std::vector<Type::Notification>{Type::LastMiniCalibration, Type::StartCalibration,
                                                       Type::BeginRun, Type::EndRun,
                                                       Type::LastMiniCalibration, Type::Teardown}));
    ASSERT_EQ(fTimes.size(), 2u);
    EXPECT_NEAR(fTimes[1], expected, 1e-3);
    EXPECT_EQ(metric("RegularCal.Start"), 1);
    EXPECT_EQ(metric("RegularCal.Finish"), 1);
    EXPECT_EQ(metric("VirusRunTime.PluggedIn"), 120);
    on([&] { EXPECT_FALSE(fController->powerAssertionHeld()); });
    // The next one waits for the interval: 3600 s, plus one.
    EXPECT_TRUE(fLog.contains("Starting long wait timer for 3601 seconds"));
    EXPECT_EQ(living(Detector::kTriggerTypeMoving), nullptr);
    EXPECT_EQ(fStarts.load(), 1);
    EXPECT_EQ(fAborts.load(), 0);
}

// The controller's own detectors over the coprocessor's local activity alarm (the simulated SPU, told the
// watch is static): the run starts once the watch has been still for 3600 s, and the moving detector it
// then holds aborts it when the watch moves, or lets it end on time while it stays still.
TEST_F(CalibrationController, ItsOwnDetectorsStartTheRunOnStillnessAndAbortItOnMovement) {
    namespace sim = pvsim::Coprocessor;
    auto motion = [](uint32_t type) {
        sim::Encoder::MotionState m;
        m.motionType = type; // 2 static, 4 walking
        sim::postReport(sim::Encoder::motionState(m));
        pvtest::drain();
    };
    struct Case {
        const char* name;
        bool moves;
    };
    for (const Case c : {Case{"stays still", false}, Case{"moves", true}}) {
        auto spu = std::make_unique<QJSimulatedSPU>(65);
        auto concentrator = std::make_unique<QJActivityAlarmConcentrator>(spu->hub());
        QJActivityAlarmConcentrator::setInstanceForTesting(concentrator.get());
        fCache = QJNameValuePair();
        fNotes.clear();
        fStarts = 0;
        fAborts = 0;
        motion(2);
        make(kNoHeater, false, true);
        readyToRun();
        clock.advance(3590);
        pvtest::drain();
        EXPECT_EQ(state(), Controller::Idle) << c.name;
        clock.advance(20);
        pvtest::drain();
        EXPECT_EQ(state(), Controller::Running) << c.name;
        clock.advance(60);
        pvtest::drain();
        EXPECT_EQ(state(), Controller::Running) << c.name << ": still, nothing aborts";
        if (c.moves)
            motion(4);
        else
            clock.advance(60); // the rest of the runtime without a heater
        pvtest::drain();
        EXPECT_EQ(state(), Controller::Idle) << c.name;
        const Type::Notification end = c.moves ? Type::AbortRun : Type::EndRun;
        EXPECT_EQ(fNotes, (std::vector<Type::Notification>{Type::LastMiniCalibration, Type::StartCalibration,
                                                           Type::BeginRun, end, Type::LastMiniCalibration,
                                                           Type::Teardown}))
            << c.name;
        EXPECT_TRUE(pvtest::waitUntil([&] { return fStarts.load() == 1; })) << c.name;
        if (c.moves)
            EXPECT_TRUE(pvtest::waitUntil([&] { return fAborts.load() == 1; })) << c.name;
        else
            EXPECT_EQ(fAborts.load(), 0) << c.name;
        fSilo->sync([this] { fController.reset(); });
        pvtest::drain();
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
        concentrator.reset();
        spu.reset();
    }
}

// Battery, charger family, display and thermal level as the daemon status service publishes them from the
// platform's power source, display state and thermal level: a full watch on the cloaking charger with the
// display blanked is ready but waits for cloaking; the charger's loss aborts with BatteryDisconnected.
TEST_F(CalibrationController, ItReadsTheDaemonStatusServicesRecords) {
    QJDaemonStatusAdapter::registerServiceClass();
    auto source = [](int64_t current, bool connected) {
        return PVDictionary::create(
            {{"CurrentCapacity", PVNumber::createSInt64(current)},
             {"MaxCapacity", PVNumber::createSInt64(100)},
             {"ExternalConnected", PVBoolean::create(connected)},
             {"AdapterDetails", PVDictionary::create({{"Description", PVString::create("usb")},
                                                      {"FamilyCode", PVNumber::createSInt64(0xE0024004)}})}});
    };
    pvsim::PowerSources::reset();
    pvsim::PowerSources::set(1, source(90, true));
    pvsim::Thermal::setLevel(0);
    PVNotify::setState(QJDaemonStatus::kDisplayNotification, 1); // blanked
    auto vendor = QJServiceVendor::create();
    fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, vendor);
    Controller::Environment env;
    env.useDaemonPlatform = false;
    env.capabilities = kNoHeater | kCloaking;
    env.settings = &fSettings;
    env.cache = &fCache;
    env.makeDetector = [this](int trigger, double duration, std::function<void()> handler) {
        auto alive = std::make_shared<bool>(true);
        fDetectors.push_back({trigger, duration, std::move(handler), alive});
        return std::make_unique<FakeDetector>(alive);
    };
    fSilo->sync([&] { fController = std::make_unique<Controller>(fUniverse, std::move(env)); });
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("BatteryReady,1,ThermalReady,1,DisplayReady,1,"));
    EXPECT_TRUE(fLog.contains("ChargerFamily,e0024004,ChargerCloaked,0"));
    EXPECT_TRUE(fLog.contains("Avoiding calibration during non-cloaked charging"));
    pvsim::Thermal::setLevel(7);
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("BatteryReady,1,ThermalReady,0,DisplayReady,1,"));
    pvsim::Thermal::setLevel(0);
    pvsim::PowerSources::set(1, source(90, false));
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("QJSensorCalibrationController aborted,reason,1,BatteryDisconnected"));
    EXPECT_TRUE(fLog.contains("BatteryReady,0,ThermalReady,1,DisplayReady,1,"));

    fSilo->sync([this] { fController.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    pvsim::PowerSources::reset();
    pvsim::Thermal::setLevel(std::nullopt);
    PVNotify::setState(QJDaemonStatus::kDisplayNotification, 0);
}

// The wait for the minimum interval is a wait on the calendar: time asleep counts. A watch that sleeps on
// its charger through the interval, fully charged (no battery notices), is evaluated again when it wakes,
// not after as much time awake again.
TEST_F(CalibrationController, TheLongWaitCountsTimeAsleep) {
    setCachedTime("GyroCalibrationLastCalibration", now() - 75600 + 3600);
    make();
    readyToRun();
    EXPECT_TRUE(fLog.contains("Starting long wait timer for 3601 seconds"));
    EXPECT_EQ(living(Detector::kTriggerTypeStatic), nullptr);
    clock.sleep(3700);
    pvtest::drain();
    clock.advance(1);
    EXPECT_TRUE(fLog.contains("Long wait timer trigger."));
    on([&] { EXPECT_FALSE(fController->hasLongWaitTimer()); });
    ASSERT_NE(living(Detector::kTriggerTypeStatic), nullptr);
    EXPECT_EQ(living(Detector::kTriggerTypeStatic)->duration, 3600);
    // A wait cut short by an abort never fires.
    fire(Detector::kTriggerTypeStatic);
    battery(90, false); // aborts the run: the retry is 600 s away
    battery(90, true);
    on([&] { EXPECT_TRUE(fController->hasLongWaitTimer()); });
    battery(95, false);
    on([&] { EXPECT_FALSE(fController->hasLongWaitTimer()); });
    const auto triggers = fLog.count("Long wait timer trigger.");
    clock.sleep(700);
    clock.advance(1);
    EXPECT_EQ(fLog.count("Long wait timer trigger."), triggers);
}

// The real detectors over the coprocessor's local activity alarm. An alarm that fires while the silo is busy
// with a step that ends its detector (the charger's loss, a thermal abort) hands its handler to the silo
// behind that step. That late call must neither count the watch as still (the wait starts again once the
// charger is back) nor abort a run begun since.
TEST_F(CalibrationController, ADetectorsHandlerArrivingAfterItsDetectorWentChangesNothing) {
    auto spu = std::make_unique<QJSimulatedSPU>(65);
    auto concentrator = std::make_unique<QJActivityAlarmConcentrator>(spu->hub());
    QJActivityAlarmConcentrator::setInstanceForTesting(concentrator.get());
    pvsim::Coprocessor::Encoder::MotionState still;
    still.motionType = 2; // static
    pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::motionState(still));
    pvtest::drain();
    auto status = [](QJDaemonStatus_Type::Notification n, double level, bool connected, int32_t value) {
        QJDaemonStatus_Type::NotificationData data;
        if (n == QJDaemonStatus_Type::kNotificationBattery) {
            data.battery.level = level;
            data.battery.connected = connected;
        } else {
            data.value = value;
        }
        return data;
    };
    make(kNoHeater, false, true);
    readyToRun();
    on([&] { EXPECT_TRUE(fController->hasStaticAlarm()); });
    on([&] {
        concentrator->alarmHandler(Detector::kTriggerTypeStatic, 3600, false);
        fController->onStatusNotification(0, QJDaemonStatus_Type::kNotificationBattery,
                                          status(QJDaemonStatus_Type::kNotificationBattery, 90, false, 0));
    });
    battery(90, true);
    EXPECT_EQ(state(), Controller::Idle) << "a run started without the wait for stillness";
    on([&] { EXPECT_TRUE(fController->hasStaticAlarm()); });

    on([&] { EXPECT_TRUE(fController->start(true)); });
    on([&] {
        concentrator->alarmHandler(Detector::kTriggerTypeMoving, 0, false);
        fController->onStatusNotification(0, QJDaemonStatus_Type::kNotificationThermal,
                                          status(QJDaemonStatus_Type::kNotificationThermal, 0, false, 10));
        fController->onStatusNotification(0, QJDaemonStatus_Type::kNotificationThermal,
                                          status(QJDaemonStatus_Type::kNotificationThermal, 0, false, 0));
        EXPECT_TRUE(fController->start(true));
    });
    EXPECT_EQ(state(), Controller::Running) << "the earlier run's movement aborted the new run";
    on([&] { EXPECT_TRUE(fController->hasMovingAlarm()); });
    clock.advance(120);
    EXPECT_EQ(state(), Controller::Idle);
    EXPECT_EQ(metric("RegularCal.Finish"), 1);

    fSilo->sync([this] { fController.reset(); });
    pvtest::drain();
    QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
    concentrator.reset();
    spu.reset();
}

TEST_F(CalibrationController, UrgentRunsIgnoreTheIntervalsOnTheChargerAndNeedADayOnBattery) {
    setCachedTime("GyroCalibrationLastCalibration", now() - 10);
    setCachedTime("GyroCalibrationLastUnpluggedCalibration", now() - 1000);
    make();
    thermal(0);
    display(false);
    on([&] { fController->setUrgentCalFlag(true); });
    EXPECT_EQ(metric("UrgentCal.Request"), 1);
    battery(30, true);
    EXPECT_EQ(living(Detector::kTriggerTypeStatic), nullptr); // needs more than 30 %
    battery(31, true);
    EXPECT_TRUE(
        fLog.contains("timeToIntervalReady,"
                      "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058"
                      "95586327668781715404589535143824642343213268894641827684675467035375169860499105765512"
                      "82076245490090389328944075868508455133942304583236903222948165808559332123348274797826"
                      "204144723168738177180919299881250404026184124858368.000000"));
    ASSERT_NE(living(Detector::kTriggerTypeStatic), nullptr);
    EXPECT_EQ(living(Detector::kTriggerTypeStatic)->duration, 900);
    // On battery the last run begun on battery must be a day old.
    battery(50, false);
    on([&] { EXPECT_TRUE(fController->hasLongWaitTimer()); });
    clock.advance(86400 - 1000 + 2);
    ASSERT_NE(living(Detector::kTriggerTypeStatic), nullptr);
    fire(Detector::kTriggerTypeStatic);
    EXPECT_EQ(state(), Controller::Running);
    EXPECT_NEAR(cachedTime("GyroCalibrationLastUnpluggedCalibration"), now(), 1e-3);
    EXPECT_EQ(metric("UrgentCal.Start"), 1);
    clock.advance(120);
    EXPECT_EQ(metric("UrgentCal.Finish"), 1);
    EXPECT_EQ(metric("VirusRunTime.OnBattery"), 120);
    on([&] { EXPECT_FALSE(fController->urgentCalScheduled()); });
}

TEST_F(CalibrationController, RegularRunsNeedTheChargerAndEveryBatteryNoticeWithoutItAborts) {
    make();
    thermal(0);
    display(false);
    battery(80, true);
    EXPECT_EQ(living(Detector::kTriggerTypeStatic), nullptr);
    battery(81, true);
    ASSERT_NE(living(Detector::kTriggerTypeStatic), nullptr);
    battery(95, false);
    EXPECT_EQ(living(Detector::kTriggerTypeStatic), nullptr);
    EXPECT_EQ(metric("RegularCal.Abort"), 1);
    battery(95, false); // idle, and still counted
    EXPECT_EQ(metric("RegularCal.Abort"), 2);
    EXPECT_TRUE(fLog.contains("QJSensorCalibrationController aborted,reason,1,BatteryDisconnected"));
}

TEST_F(CalibrationController, SwitchingUrgencyReplacesTheStaticAlarmAndStartWhileRunningIsRefused) {
    make();
    readyToRun();
    EXPECT_EQ(living(Detector::kTriggerTypeStatic)->duration, 3600);
    on([&] { fController->setUrgentCalFlag(true); });
    EXPECT_TRUE(fLog.contains("Resetting static timer. Wait duration changed 3600.000000 -> 900.000000"));
    EXPECT_EQ(living(Detector::kTriggerTypeStatic)->duration, 900);
    on([&] { fController->setUrgentCalFlag(false); });
    EXPECT_EQ(living(Detector::kTriggerTypeStatic)->duration, 3600);
    battery(90, true);
    EXPECT_TRUE(fLog.contains("Still waiting for static timer of 3600.000000"));
    on([&] { EXPECT_TRUE(fController->start(true)); });
    const auto notes = fNotes.size();
    on([&] { EXPECT_FALSE(fController->start(false)); });
    EXPECT_EQ(fNotes.size(), notes);
    EXPECT_EQ(state(), Controller::Running);
}

TEST_F(CalibrationController, HeaterRunsWarmByDutyCycleAndCountWithoutARise) {
    make(0); // heater mode: 480 s, a rise of 5.0
    readyToRun();
    on([&] { EXPECT_TRUE(fController->start(true)); });
    EXPECT_EQ(state(), Controller::Heating);
    on([&] {
        fController->onGyroTemperature(30.0f);
        fController->onGyroTemperature(34.9f);
    });
    EXPECT_EQ(state(), Controller::Heating);
    clock.advance(480);
    EXPECT_EQ(state(), Controller::Idle);
    EXPECT_EQ(fNotes, (std::vector<Type::Notification>{Type::LastMiniCalibration, Type::StartCalibration,
                                                       Type::LastMiniCalibration, Type::Teardown}));
    EXPECT_EQ(metric("VirusRunTime.PluggedIn"), 0);
    EXPECT_EQ(metric("RegularCal.Finish"), 1);
    // One load per 10 s tick: 0.1 in the first 60 s, up by 0.1 each 60 s, 0.8 in the last.
    // (A tick on an eighth's boundary may come a hair late and belong to the next; those are skipped.)
    ASSERT_EQ(fLoads.size(), 48u);
    for (size_t i = 0; i < fLoads.size(); ++i) {
        const double elapsed = 10.0 * double(i + 1);
        if ((i + 1) % 6 != 0) {
            EXPECT_NEAR(fLoads[i], 0.1 * std::ceil(elapsed / 60.0), 1e-6) << elapsed;
        }
    }
    EXPECT_NEAR(fLoads.back(), 0.8, 1e-6); // never beyond the last eighth
    EXPECT_NEAR(fLoads.front(), 0.1, 1e-6);
    EXPECT_NEAR(fLoads[46], 0.8, 1e-6);
    on([&] { EXPECT_FALSE(fController->heaterPresent()); });
}

TEST_F(CalibrationController, TheRealHeaterWarmsOnTwoThreadsUntilTheRunEnds) {
    using Heat = QJSensorTemperatureController;
    const int before = Heat::liveThreadStates();
    make(0, true);
    readyToRun();
    on([&] { EXPECT_TRUE(fController->start(true)); });
    on([&] { EXPECT_TRUE(fController->heaterPresent()); });
    EXPECT_EQ(Heat::liveThreadStates(), before + 2);
    clock.advance(10); // the first tick: load 0.1
    const uint64_t cycles = Heat::cyclesRun();
    EXPECT_TRUE(qjtest::eventually([&] { return Heat::cyclesRun() >= cycles + 4; }));
    clock.advance(470);
    EXPECT_EQ(state(), Controller::Idle);
    on([&] { EXPECT_FALSE(fController->heaterPresent()); });
    EXPECT_TRUE(qjtest::eventually([&] { return Heat::liveThreadStates() == before; }));
}

TEST_F(CalibrationController, AHeatedRunBeginsWhenTheGyroHasRisenByFiveDegrees) {
    make(0);
    readyToRun();
    on([&] { fController->start(false); });
    on([&] {
        fController->onGyroTemperature(30.0f);
        fController->onGyroTemperature(35.0f);
    });
    EXPECT_EQ(state(), Controller::Running);
    EXPECT_EQ(fNotes.back(), Type::BeginRun);
}

TEST_F(CalibrationController, ThermalDisplayAndMovementGateOrAbortRuns) {
    make();
    thermal(7);
    display(false);
    battery(90, true);
    EXPECT_EQ(living(Detector::kTriggerTypeStatic), nullptr); // 6 to 9 blocks
    thermal(0);
    fire(Detector::kTriggerTypeStatic);
    EXPECT_EQ(state(), Controller::Running);
    thermal(9);
    display(true);
    EXPECT_EQ(state(), Controller::Running); // neither aborts a run
    thermal(10);
    EXPECT_EQ(state(), Controller::Idle);
    EXPECT_EQ(fNotes[fNotes.size() - 3], Type::AbortRun);
    EXPECT_NEAR(cachedTime("GyroCalibrationLastCalibration"), now() - 75600 + 600, 1e-3);
    EXPECT_EQ(metric("RegularCal.Abort"), 1);

    // Movement during a run aborts it.
    thermal(0);
    display(false);
    clock.advance(601);
    fire(Detector::kTriggerTypeStatic);
    EXPECT_EQ(state(), Controller::Running);
    fire(Detector::kTriggerTypeMoving);
    EXPECT_EQ(state(), Controller::Idle);
    EXPECT_TRUE(fLog.contains("aborted,reason,2,Movement"));
    EXPECT_EQ(metric("RegularCal.Abort"), 2);
    EXPECT_EQ(fStarts.load(), 2);
    EXPECT_EQ(fAborts.load(), 2);
}

TEST_F(CalibrationController, ACloakingChargerBlocksUntilCloakedAndUncloakingAborts) {
    setCachedTime("GyroCalibrationLastCalibration", now() - 518400);
    make(kNoHeater | kCloaking);
    readyToRun(Controller::kCloakingChargerFamily);
    EXPECT_TRUE(fLog.contains("Avoiding calibration during non-cloaked charging"));
    EXPECT_EQ(living(Detector::kTriggerTypeStatic), nullptr);
    on([&] { fController->onCloakingStatusChanged(true); });
    battery(90, true, Controller::kCloakingChargerFamily);
    EXPECT_TRUE(fLog.contains("Cloaked; calibration runtime = 50 sec"));
    fire(Detector::kTriggerTypeStatic);
    EXPECT_EQ(state(), Controller::Running);
    clock.advance(50);
    EXPECT_EQ(state(), Controller::Idle);
    EXPECT_EQ(metric("RegularCal.Finish"), 1);

    // A run that the charger uncloaks during is aborted, and the runtime returns to its default.
    clock.advance(3700);
    fire(Detector::kTriggerTypeStatic);
    EXPECT_EQ(state(), Controller::Running);
    on([&] { fController->onCloakingStatusChanged(false); });
    EXPECT_EQ(state(), Controller::Idle);
    EXPECT_TRUE(fLog.contains("aborted,reason,5,Uncloaked"));
    on([&] { EXPECT_EQ(fController->runTime(), 120); });
}

TEST_F(CalibrationController, TheChargersRegistryEntryTellsItsCloakingState) {
    pvtest::TemporaryRoot root;
    auto profile = [](bool cloaked) {
        auto charger = PVDictionary::create(
            {{"Name", PVString::create("charger")},
             {"Class", PVString::create("VeltrixC26Charger")},
             {"Properties", PVDictionary::create({{"Cloaked", PVBoolean::create(cloaked)}})}});
        return PVDictionary::create({{"Registry", PVArray::create({charger})}});
    };
    // The interest is served on the motion thread, then bounced to the silo: on a loaded machine the
    // drain may come back between the two, so wait (bounded) for the line that says the silo had it.
    auto settleUntil = [this](const char* line) {
        EXPECT_TRUE(qjtest::eventually([&] {
            pvtest::drain();
            return fLog.contains(line);
        })) << line;
    };
    pvtest::writeDeviceProfile(root, profile(true));
    make(kNoHeater | kCloaking);
    EXPECT_TRUE(fLog.contains("Registered for cloaking notification"));
    readyToRun(Controller::kCloakingChargerFamily);
    EXPECT_EQ(living(Detector::kTriggerTypeStatic), nullptr);
    pvsim::Registry::postMessage("charger", 0x12345678u); // another message is not looked at
    pvsim::Registry::postMessage("charger", Controller::kCloakingMessage);
    settleUntil("Charger cloaking status 1");
    battery(90, true, Controller::kCloakingChargerFamily);
    fire(Detector::kTriggerTypeStatic);
    EXPECT_EQ(state(), Controller::Running);
    pvtest::writeDeviceProfile(root, profile(false));
    pvsim::Registry::postMessage("charger", Controller::kCloakingMessage);
    settleUntil("aborted,reason,5,Uncloaked");
    EXPECT_EQ(state(), Controller::Idle);
    fSilo->sync([this] { fController.reset(); });
    pvsim::Registry::reset();
    pvtest::writeDeviceProfile(root, PVDictionary::create({{"Registry", PVArray::create({})}}));
}

TEST_F(CalibrationController, NonPositiveStaticWaitsAndFutureStoredTimesAreReplaced) {
    fSettings.put("GyroCalibrationStaticWait", 0.0);
    fSettings.put("GyroCalibrationUrgentStaticWait", -5.0);
    fSettings.put("GyroCalibrationRetryCalInterval", 1200.0);
    fSettings.put("GyroCalibrationMinimumInterval", std::nan(""));
    setCachedTime("GyroCalibrationLastCalibration", now() + 86400 * 30);
    setCachedTime("GyroCalibrationLastUnpluggedCalibration", now() + 5);
    make();
    on([&] {
        EXPECT_EQ(fController->staticWait(), 3600);
        EXPECT_EQ(fController->urgentStaticWait(), 900);
        EXPECT_EQ(fController->lastCalibration(), now());
        EXPECT_EQ(fController->lastUnpluggedCalibration(), now());
    });
    EXPECT_TRUE(fLog.contains("GyroCalibrationStaticWait,0.000000 is not a positive wait"));
    EXPECT_TRUE(fLog.contains("GyroCalibrationUrgentStaticWait,-5.000000 is not a positive wait"));
    EXPECT_TRUE(fLog.contains("GyroCalibrationMinimumInterval,nan is not a number of seconds"));
    EXPECT_EQ(cachedTime("GyroCalibrationLastCalibration"), now());
    // Evaluations go on: the interval is timed from now.
    readyToRun();
    EXPECT_TRUE(fLog.contains("Starting long wait timer for 75601 seconds"));
}

TEST_F(CalibrationController, ABatteryLossDuringAUserRunIsIgnored) {
    make();
    readyToRun();
    on([&] { fController->start(true); });
    battery(90, false);
    EXPECT_EQ(state(), Controller::Running);
    EXPECT_TRUE(fLog.contains("Ignoring abort for user initiated calibration"));
    clock.advance(120);
    EXPECT_EQ(state(), Controller::Idle);
}

// A successful urgent run on battery ends urgency; the battery that was good enough for it is not good
// enough for the regular run due an hour later, even when no battery notice came in between.
TEST_F(CalibrationController, TheRegularRunAfterAnUrgentOneOnBatteryWaitsForTheCharger) {
    make();
    thermal(0);
    display(false);
    battery(50, false);
    on([&] { fController->setUrgentCalFlag(true); });
    fire(Detector::kTriggerTypeStatic);
    EXPECT_EQ(state(), Controller::Running);
    clock.advance(120);
    EXPECT_EQ(state(), Controller::Idle);
    EXPECT_EQ(metric("UrgentCal.Finish"), 1);
    on([&] { EXPECT_FALSE(fController->urgentCalScheduled()); });
    clock.advance(3601);
    EXPECT_EQ(living(Detector::kTriggerTypeStatic), nullptr);
    on([&] { fController->tryStartCalibration(); });
    EXPECT_EQ(living(Detector::kTriggerTypeStatic), nullptr);
    EXPECT_EQ(state(), Controller::Idle);
    // On the charger again, the regular run goes ahead.
    battery(90, true);
    fire(Detector::kTriggerTypeStatic);
    EXPECT_EQ(state(), Controller::Running);
    EXPECT_EQ(metric("RegularCal.Start"), 1);
}

// A calibration database recording the run phases its dispatcher passes on.
class RunPhaseRecorder final : public QJSensorCalibrationDatabase {
public:
    using QJSensorCalibrationDatabase::QJSensorCalibrationDatabase;
    void startCalibration(bool) override {}
    void teardown() override {}
    void beginRun(bool) override { calls.push_back("begin"); }
    void abortRun() override { calls.push_back("abort"); }
    void endRun() override { calls.push_back("end"); }
    void setLastMiniCalibration(double) override {}
    std::vector<std::string> calls; // the run phases heard
};

// Registers the database for the controller's notifications 0 to 5 as a database does, on the silo.
std::unique_ptr<Type::Notifier::Client> registerLate(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                     Controller& controller, RunPhaseRecorder& database) {
    auto client = std::make_unique<Type::Notifier::Client>(
        controller,
        [](int, const Type::Notification& n, const Type::NotificationData& data, void* context) {
            static_cast<RunPhaseRecorder*>(context)->onSensorCalibrationControllerNotification(n, data);
        },
        &database, universe);
    for (int n = Type::StartCalibration; n <= Type::LastMiniCalibration; ++n)
        client->registerForNotification(Type::Notification(n));
    return client;
}

// A run aborted by the charger's unplugging, then the next one begun once the retry interval has passed.
class CalibrationControllerRuns : public CalibrationController {
protected:
    void abortARunAndBeginTheNext() {
        make();
        readyToRun();
        fire(Detector::kTriggerTypeStatic);
        ASSERT_EQ(state(), Controller::Running);
        battery(90, false); // aborts the run
        battery(90, true);
        clock.advance(3700);
        pvtest::drain();
        fire(Detector::kTriggerTypeStatic);
        ASSERT_EQ(state(), Controller::Running);
    }
};

// A database that registers after a run was aborted and a later one ended hears the controller's kept run
// phases replayed by number: only the latest run's begin and end, not the older run's abort.
TEST_F(CalibrationControllerRuns, ALateDatabaseHearsTheKeptRunPhasesAsOneClosedRun) {
    ASSERT_NO_FATAL_FAILURE(abortARunAndBeginTheNext());
    clock.advance(120);
    ASSERT_EQ(state(), Controller::Idle);
    ASSERT_NE(std::find(fNotes.begin(), fNotes.end(), Type::AbortRun), fNotes.end());
    ASSERT_EQ(fNotes.back(), Type::Teardown);

    QJFakeMotionSettings none;
    RunPhaseRecorder late(fUniverse, &none);
    std::unique_ptr<Type::Notifier::Client> client;
    on([&] { client = registerLate(fUniverse, *fController, late); });
    on([&] { client.reset(); });
    EXPECT_EQ(late.calls, (std::vector<std::string>{"begin", "end"}));
}

// A database that registers in the middle of a run, after an earlier run was aborted, hears that run begun
// and not closed, and then its end: the run it joined is not taken as closed by the older run's abort.
TEST_F(CalibrationControllerRuns, ADatabaseJoiningARunAfterAnAbortedOneHearsItsEnd) {
    ASSERT_NO_FATAL_FAILURE(abortARunAndBeginTheNext());

    QJFakeMotionSettings none;
    RunPhaseRecorder late(fUniverse, &none);
    std::unique_ptr<Type::Notifier::Client> client;
    on([&] { client = registerLate(fUniverse, *fController, late); });
    std::vector<std::string> joined;
    on([&] { joined = late.calls; });
    EXPECT_EQ(joined, std::vector<std::string>{"begin"});
    clock.advance(120);
    ASSERT_EQ(state(), Controller::Idle);
    on([&] { client.reset(); });
    EXPECT_EQ(late.calls, (std::vector<std::string>{"begin", "end"}));
}

} // namespace
