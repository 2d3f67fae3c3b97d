// The concentrator and the local alarms against the simulated SPU: which alarm the coprocessor is armed
// with after every add, remove and report, the order of fires, the re-arm after a reconfiguration, and the
// local alarm's single delivery and identities.
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVThreadSleep.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace sim = pvsim::Coprocessor;
using Bytes = std::vector<uint8_t>;
using Alarm = std::shared_ptr<JXActivityAlarmLocal>;

class ActivityAlarms : public pvtest::VirtualClockTest {
protected:
    ActivityAlarms() {
        PVThreadSleepResetVirtualTotal();
        fSPU = std::make_unique<QJSimulatedSPU>(65, &fSettings);
        fHub = fSPU->hub();
        fConcentrator = std::make_unique<QJActivityAlarmConcentrator>(fHub);
        QJActivityAlarmConcentrator::setInstanceForTesting(fConcentrator.get());
        fQueue = QJDispatchSilo::create("ActivityAlarmsTest");
        sim::clearJournal();
    }
    ~ActivityAlarms() override {
        for (auto& alarm : fKept)
            if (alarm)
                alarm->invalidate();
        pvtest::drain();
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
        fConcentrator.reset();
        fSPU.reset();
    }

    Alarm make(uint32_t trigger, double duration, std::string bundle = "com.example.app") {
        auto alarm =
            JXActivityAlarmLocal::initWithTrigger(trigger, duration, fQueue, bundle, "/Applications/App",
                                                  [this](const Alarm& fired, int32_t error) {
                                                      EXPECT_EQ(error, 0);
                                                      fQueue->assertInside();
                                                      fFired.push_back(fired->duration());
                                                  });
        fKept.push_back(alarm);
        return alarm;
    }

    // The arm and clear commands (0x03) since the last look, as (trigger, clear, whole seconds).
    struct Armed {
        uint32_t trigger;
        bool clear;
        double seconds;
        bool operator==(const Armed&) const = default;
    };
    std::vector<Armed> armed() {
        std::vector<Armed> out;
        for (const Bytes& c : sim::commandsWithId(0x03)) {
            uint64_t us = 0;
            for (int i = 0; i < 8; ++i)
                us |= uint64_t(c[8 + i]) << (8 * i);
            out.push_back({uint32_t(c[4]) | uint32_t(c[5]) << 8, c[1] != 0, double(us) / 1e6});
        }
        sim::clearJournal();
        return out;
    }

    QJFakeMotionSettings fSettings;
    std::unique_ptr<QJSimulatedSPU> fSPU;
    QJSPU* fHub = nullptr;
    std::unique_ptr<QJActivityAlarmConcentrator> fConcentrator;
    QJSiloRef fQueue;
    std::vector<Alarm> fKept;
    std::vector<double> fFired;
};

TEST_F(ActivityAlarms, TwoDurationsOnOneTriggerFireInTurn) {
    make(5, 60);
    make(5, 300);
    EXPECT_EQ(armed(), (std::vector<Armed>{{5, false, 60}})); // the larger one does not re-arm
    EXPECT_EQ(fConcentrator->alarmHandler(5, 60, false), 300);
    pvtest::drain();
    EXPECT_EQ(fFired, (std::vector<double>{60}));
    EXPECT_EQ(fConcentrator->alarmHandler(5, 300, true), -1);
    pvtest::drain();
    EXPECT_EQ(fFired, (std::vector<double>{60, 300}));
    EXPECT_TRUE(fConcentrator->copyAlarmInfo().empty());
}

TEST_F(ActivityAlarms, OneLongReportFiresEveryDueAlarmInAscendingOrder) {
    make(2, 300);
    make(2, 60);
    make(2, 60); // an equal duration is kept beside the first
    make(2, 900);
    EXPECT_EQ(armed(), (std::vector<Armed>{{2, false, 300}, {2, false, 60}}));
    EXPECT_EQ(fConcentrator->alarmHandler(2, 500, false), 900);
    pvtest::drain();
    EXPECT_EQ(fFired, (std::vector<double>{60, 60, 300}));
    // Fired alarms are invalid and gone from the concentrator: invalidating them calls nothing.
    pvtest::LogCapture log;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(fKept[i]->isValid());
        fKept[i]->invalidate();
    }
    EXPECT_FALSE(log.contains("Removing an alarm which has not been added."));
    EXPECT_TRUE(armed().empty());
}

TEST_F(ActivityAlarms, RemovalTouchesTheCoprocessorOnlyForTheFirstOrTheLast) {
    Alarm a = make(7, 60);
    Alarm b = make(7, 60);
    Alarm c = make(7, 120);
    Alarm first = a.get() < b.get() ? a : b, second = a.get() < b.get() ? b : a;
    armed();
    c->invalidate(); // not first
    EXPECT_TRUE(armed().empty());
    second->invalidate(); // equal duration, not first
    EXPECT_TRUE(armed().empty());
    first->invalidate(); // the only one: cleared
    EXPECT_EQ(armed(), (std::vector<Armed>{{7, true, 0}}));
    // A new smallest re-arms; removing the first re-arms at the next.
    Alarm d = make(7, 500);
    Alarm e = make(7, 100);
    EXPECT_EQ(armed(), (std::vector<Armed>{{7, false, 500}, {7, false, 100}}));
    e->invalidate();
    EXPECT_EQ(armed(), (std::vector<Armed>{{7, false, 500}}));
    // Invalidating twice removes once.
    pvtest::LogCapture log;
    d->invalidate();
    d->invalidate();
    EXPECT_EQ(armed(), (std::vector<Armed>{{7, true, 0}}));
    EXPECT_FALSE(log.contains("Removing an alarm which has not been added."));
    pvtest::drain();
    EXPECT_TRUE(fFired.empty()); // invalidated alarms never run their handler
}

// A client may ask for any duration: the action line clamps it to its whole seconds' range.
TEST_F(ActivityAlarms, TheActionLineClampsAHugeDuration) {
    const bool showed = PVLogShowPrivate();
    PVLogSetShowPrivate(true);
    pvtest::LogCapture log;
    make(3, 1e10);
    PVLogSetShowPrivate(showed);
    EXPECT_TRUE(log.contains("\"AlarmDuration\":2147483647,"));
}

TEST_F(ActivityAlarms, InvalidTriggersChangeNothing) {
    EXPECT_EQ(JXActivityAlarmLocal::initWithTrigger(17, 60, fQueue, [](const Alarm&, int32_t) {}), nullptr);
    EXPECT_TRUE(armed().empty());
    make(16, 60);
    armed();
    pvtest::LogCapture log;
    EXPECT_EQ(fConcentrator->alarmHandler(17, 1000, false), -1);
    EXPECT_TRUE(log.contains("#Warning Invalid trigger.trigger,17"));
    EXPECT_EQ(fConcentrator->copyAlarmInfo().size(), 1u);
    // A report shorter than every alarm fires none and keeps the armed duration.
    EXPECT_EQ(fConcentrator->alarmHandler(16, 59.5, false), 60);
    pvtest::drain();
    EXPECT_TRUE(fFired.empty());
}

TEST_F(ActivityAlarms, ReconfigurationRearmsEveryTriggerWithAlarms) {
    make(9, 30);
    make(9, 10);
    make(0, 45);
    armed();
    sim::changeSPURegistryID(); // a new service: the configuration is sent as initial again
    pvtest::drain();
    auto commands = armed();
    EXPECT_EQ(commands, (std::vector<Armed>{{0, false, 45}, {9, false, 10}}));
}

TEST_F(ActivityAlarms, TheCoprocessorsTriggerReportFiresThroughTheHub) {
    sim::setAutomaticAlarmTriggers(true);
    make(3, 2);
    make(3, 5);
    clock.advance(2.5);
    pvtest::drain();
    EXPECT_EQ(fFired, (std::vector<double>{2}));
    clock.advance(5);
    pvtest::drain();
    EXPECT_EQ(fFired, (std::vector<double>{2, 5}));
}

// The coprocessor counts whole microseconds and reports the duration it was armed for. An alarm whose
// duration is no whole number of microseconds in binary (4.1 s is 4099999.9999999995 of them, a third of
// a second has a fraction) still fires once, and its trigger is not armed again.
TEST_F(ActivityAlarms, ADurationOfNoWholeMicrosecondsFiresOnItsReport) {
    sim::setAutomaticAlarmTriggers(true);
    const double durations[] = {4.1, 1.0 / 3, 16.4, 1.0000004};
    uint32_t trigger = 2;
    for (double duration : durations)
        make(trigger++, duration);
    clock.advance(20);
    pvtest::drain();
    std::vector<double> expected(std::begin(durations), std::end(durations));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fFired, expected);
    EXPECT_TRUE(fConcentrator->copyAlarmInfo().empty());
    for (const Armed& command : armed()) {
        SCOPED_TRACE(command.trigger);
        EXPECT_TRUE(command.clear || command.seconds >= durations[command.trigger - 2]);
    }
    clock.advance(60);
    pvtest::drain();
    EXPECT_TRUE(armed().empty());
}

TEST_F(ActivityAlarms, InfoListsClientsAndDaemonAlarmsByTrigger) {
    make(4, 90, "com.example.runner");
    auto internal = JXActivityAlarmLocal::initWithTrigger(1, 900, fQueue, [](const Alarm&, int32_t) {});
    fKept.push_back(internal);
    auto info = JXActivityAlarmLocal::activityAlarmInfo();
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].bundleId, "<vantaged internal>");
    EXPECT_EQ(info[0].executable, "<vantaged internal>");
    EXPECT_EQ(info[0].trigger, 1u);
    EXPECT_EQ(info[1].bundleId, "com.example.runner");
    EXPECT_EQ(info[1].executable, "/Applications/App");
    EXPECT_DOUBLE_EQ(info[1].duration, 90);
    EXPECT_TRUE(JXActivityAlarmLocal::activityAlarmAvailable());
    QJActivityAlarmConcentrator::setInstanceForTesting(nullptr);
    EXPECT_FALSE(JXActivityAlarmLocal::activityAlarmAvailable());
    EXPECT_TRUE(JXActivityAlarmLocal::activityAlarmInfo().empty());
    QJActivityAlarmConcentrator::setInstanceForTesting(fConcentrator.get());
}

TEST_F(ActivityAlarms, EveryActionGoesToThePowerLogWhileItIsOn) {
    QJDaemonSettings::instance()->set("QJWattlogEnable", PVBoolean::create(true));
    QJWattlogResetForTesting();
    QJWattlogInit();
    Alarm kept = make(6, 60, "com.example.fence");
    Alarm dropped = make(6, 120, "com.example.fence");
    dropped->invalidate();
    fConcentrator->alarmHandler(6, 60, true);
    make(6, 30, "com.example.fence");
    fConcentrator->alarmHandler(6, 45, false);
    const auto events = QJWattlogSentEventsForTesting();
    QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
    QJWattlogResetForTesting();

    struct Expected {
        const char* action;
        double duration;
    };
    const std::vector<Expected> expected = {{"Add", 60}, {"Add", 120}, {"Remove", 120}, {"Wake", 60},
                                            {"Add", 30}, {"Fire", 30}};
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].name, "MotionActivityAlarm");
        EXPECT_TRUE(PVEqual(events[i].payload,
                            PVDictionary::create({{"BundleID", PVString::create("com.example.fence")},
                                                  {"Executable", PVString::create("/Applications/App")},
                                                  {"AlarmTrigger", PVNumber::createUInt64(6)},
                                                  {"AlarmDuration", PVNumber::createDouble(expected[i].duration)},
                                                  {"Action", PVString::create(expected[i].action)}})));
    }
    // Off: nothing is posted.
    QJDaemonSettings::instance()->set("QJWattlogEnable", PVBoolean::create(false));
    QJWattlogInit();
    make(6, 10);
    EXPECT_TRUE(QJWattlogSentEventsForTesting().empty());
    QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
    QJWattlogResetForTesting();
}

// The run-loop alarm hands its handler to the loop, once, and only when the loop runs.
TEST_F(ActivityAlarms, ARunLoopAlarmRunsItsHandlerOnceOnThatLoop) {
    const PVRunLoopRef loop = PVRunLoop::main();
    std::vector<std::pair<Alarm, bool>> calls; // the alarm, and whether on the main loop's thread
    Alarm alarm = JXActivityAlarmLocal::initWithTrigger(8, 20, loop, [&](const Alarm& fired, int32_t error) {
        EXPECT_EQ(error, 0);
        calls.push_back({fired, PVRunLoop::current()->isMain()});
    });
    ASSERT_TRUE(alarm);
    fKept.push_back(alarm);
    EXPECT_EQ(armed(), (std::vector<Armed>{{8, false, 20}}));
    auto info = JXActivityAlarmLocal::activityAlarmInfo();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].bundleId, "<vantaged internal>");
    EXPECT_EQ(info[0].executable, "<vantaged internal>");

    EXPECT_EQ(fConcentrator->alarmHandler(8, 20, false), -1);
    EXPECT_TRUE(calls.empty()); // never inside the report
    EXPECT_FALSE(alarm->isValid());
    alarm->fire(); // a second fire gives nothing more
    pvtest::drain();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, alarm);
    EXPECT_TRUE(calls[0].second);

    EXPECT_EQ(JXActivityAlarmLocal::initWithTrigger(17, 20, loop, [](const Alarm&, int32_t) {}), nullptr);
    // Invalidated before it fires: the loop gets nothing.
    Alarm cancelled = JXActivityAlarmLocal::initWithTrigger(8, 40, loop, [&](const Alarm& fired, int32_t) {
        calls.push_back({fired, true});
    });
    cancelled->invalidate();
    EXPECT_EQ(fConcentrator->alarmHandler(8, 40, false), -1);
    pvtest::drain();
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ActivityAlarms, CreatingWithoutAConcentratorIsABrokenInvariant) {
    QJActivityAlarmConcentrator::setInstanceForTesting(nullptr);
    EXPECT_DEATH(JXActivityAlarmLocal::initWithTrigger(1, 10, fQueue, [](const Alarm&, int32_t) {}),
                 "assertion failure");
    QJActivityAlarmConcentrator::setInstanceForTesting(fConcentrator.get());
}

} // namespace
