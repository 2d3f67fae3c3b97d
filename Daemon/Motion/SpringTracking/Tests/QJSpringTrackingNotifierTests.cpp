// Spring tracking's service object and notifier on the main silo and the virtual clock, with activity
// alarms through the concentrator over the simulated SPU: start, restart and stop, the wake alarm and
// one of another trigger, the unlock fallback, the named notification after a stored event, the
// hourly seven-day expiry and the first stored event's, and a device without activity alarms.
#include "Daemon/Motion/SpringTracking/QJSpringTrackingNotifier.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Daemon/Motion/SpringTracking/QJSpringTrackerRecorderDb.h"
#include "Daemon/Motion/SpringTracking/QJSpringTrackingNotifierAdapter.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/MotionFramework/JXSleepData.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using Type = QJSpringTrackingNotifier_Type;

// The fixture runs one service on the main silo. The clock and log members are built before SetUp
// and destroyed after the service and the simulated hardware, so time stays virtual and lines are
// captured for a whole test.
class SpringTracking : public qjsqlitetest::SqliteTest {
protected:
    // The concentrator is installed as the shared instance before the service starts, so alarms
    // set by tracking reach the simulated coprocessor. Silo, vendor, in-memory history and
    // validity are set before beginService so that they are in place when it runs.
    void SetUp() override {
        SqliteTest::SetUp();
        fSPU = std::make_unique<QJSimulatedSPU>();
        fConcentrator = std::make_unique<QJActivityAlarmConcentrator>(fSPU->hub());
        QJActivityAlarmConcentrator::setInstanceForTesting(fConcentrator.get());
        fService = std::make_shared<QJSpringTrackingNotifierAdapter>();
        fService->setSilo(QJSilo::main());
        fService->setVendor(QJServiceVendor::create());
        fService->setInMemoryHistoryForTesting(true);
        fService->setValid(true);
        fService->beginService();
        // The block captures this, which is why TearDown cancels the token before it touches
        // anything else.
        fToken = PVNotify::observe(Type::kSleepHistoryChangedNotification, PVDispatchQueue::main(),
                                   [this](PVNotifyToken) { ++fPosted; });
    }
    // Takes things down in reverse of SetUp. The drain after the service is released lets queued
    // work finish while the concentrator and the simulated SPU still exist.
    void TearDown() override {
        PVNotify::cancel(fToken);
        fService->endService();
        fService.reset();
        pvtest::drain();
        // The instance was set from a raw pointer that fConcentrator owns, so it is cleared before
        // the concentrator is destroyed.
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
        fConcentrator.reset();
        fSPU.reset();
        SqliteTest::TearDown();
    }
    QJSpringTrackingNotifier& notifier() { return *fService->adaptee(); }
    // Counts the registered alarms, not what the notifier holds, so an old alarm left behind by a
    // restart would show up as a 2.
    size_t alarmsOnTrigger14() {
        size_t n = 0;
        for (const auto& info : JXActivityAlarmLocal::activityAlarmInfo())
            n += info.trigger == QJSpringTrackingNotifier::kWakeTrigger;
        return n;
    }
    // The reply block writes to locals by reference, so the reply has to come before the call
    // returns; the replied check holds the service to that. A null array reads as an empty list,
    // and records that cannot be unarchived are skipped.
    std::vector<JXSleepData> query() {
        std::vector<JXSleepData> out;
        bool replied = false;
        fService->querySinceRecordWithReply({}, [&](PVArrayRef records) {
            replied = true;
            for (size_t i = 0; records && i < records->count(); ++i)
                if (auto d = JXSleepData::fromArchiveObject(records->valueAt(i)))
                    out.push_back(*d);
        });
        EXPECT_TRUE(replied);
        return out;
    }

    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    std::unique_ptr<QJSimulatedSPU> fSPU;
    std::unique_ptr<QJActivityAlarmConcentrator> fConcentrator;
    std::shared_ptr<QJSpringTrackingNotifierAdapter> fService;
    PVNotifyToken fToken = kPVNotifyTokenNone;
    std::atomic<int> fPosted{0};
};

TEST_F(SpringTracking, StartingTwiceKeepsOneAlarmAndStoppingAnswers100EvenWhenIdle) {
    EXPECT_EQ(fService->syncgetStopTracking(), 100); // idle
    EXPECT_FALSE(fService->syncgetIsTracking());
    EXPECT_EQ(fService->syncgetStartTracking(), 100);
    // The first alarm is kept so that it can be asked after the restart: it must have been
    // invalidated and replaced, not reused.
    auto first = notifier().activityAlarm();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->duration(), 5.0);
    EXPECT_EQ(fService->syncgetStartTracking(), 100);
    EXPECT_FALSE(first->isValid());
    EXPECT_NE(notifier().activityAlarm(), first);
    EXPECT_EQ(alarmsOnTrigger14(), 1u);
    EXPECT_TRUE(fService->syncgetIsTracking());
    EXPECT_TRUE(log.contains("Started tracking,duration,5.000"));
    EXPECT_EQ(fService->syncgetStopTracking(), 100);
    EXPECT_FALSE(fService->syncgetIsTracking());
    EXPECT_EQ(alarmsOnTrigger14(), 0u);
    EXPECT_TRUE(log.contains("Stopped tracking"));
    EXPECT_TRUE(query().empty()); // nothing stored yet: an empty list
}

TEST_F(SpringTracking, TheWakeAlarmStoresOneEventEndsTrackingAndAnnouncesIt) {
    ASSERT_EQ(fService->syncgetStartTracking(), 100);
    // No time is advanced between this reading and the firing, so the event's start date can be
    // compared for exact equality.
    const double now = PVAbsoluteTimeGetCurrent();
    // Fires the handler directly instead of waiting out the hysteresis on the clock. The drain
    // then runs what the firing queued, before tracking and history are looked at.
    fConcentrator->alarmHandler(QJSpringTrackingNotifier::kWakeTrigger, 5, false);
    pvtest::drain();
    EXPECT_FALSE(fService->syncgetIsTracking());
    auto events = query();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].startDate, now);
    EXPECT_EQ(events[0].eventType, 0);
    EXPECT_FALSE(events[0].sourceId.empty()); // the history's identifier
    EXPECT_EQ(fPosted.load(), 1);
    EXPECT_TRUE(log.contains("id,1,startTime,"));
    // A second firing of the coprocessor after the stop stores nothing more.
    fConcentrator->alarmHandler(QJSpringTrackingNotifier::kWakeTrigger, 5, false);
    pvtest::drain();
    EXPECT_EQ(query().size(), 1u);
}

TEST_F(SpringTracking, AnAlarmOfAnotherTriggerRecordsNothingAndTrackingGoesOn) {
    ASSERT_EQ(fService->syncgetStartTracking(), 100);
    // The alarm has trigger 3 but the same duration, and goes straight into the notifier's
    // callback, so only the trigger can tell it from the wake alarm. It is invalidated by hand
    // because the notifier does not own it.
    auto other = JXActivityAlarmLocal::initWithTrigger(3, 5, QJSilo::main(), nullptr);
    notifier().onWakeAlarm(other);
    other->invalidate();
    pvtest::drain();
    EXPECT_TRUE(fService->syncgetIsTracking());
    EXPECT_TRUE(query().empty());
    EXPECT_EQ(fPosted.load(), 0);
}

TEST_F(SpringTracking, AnUnlockWhileTrackingIsTheWakeEvent) {
    struct Case {
        const char* name;
        bool tracking;
        int32_t notification;
        std::vector<int32_t> availability; // delivered in order, after the case before
        size_t stored;
    };
    // The rows share one notifier, so their order matters. The idle row ends available, so the
    // next row's 1 is no change; the third row locks; the fourth row's 1 belongs to another
    // notification and leaves the state locked; the last row's 1 is then a real step from locked
    // to available.
    const Case cases[] = {
        {"an unlock while idle", false, 0, {0, 1}, 0},
        // The state handed out again (as at registration) is no unlock.
        {"available again", true, 0, {1}, 0},
        {"locked", true, 0, {0}, 0},
        {"another notification", true, 1, {1}, 0},
        {"an unlock while tracking", true, 0, {1}, 1},
    };
    // A running total, because the history is not emptied between rows.
    size_t stored = 0;
    for (const Case& c : cases) {
        if (c.tracking) {
            ASSERT_EQ(fService->syncgetStartTracking(), 100) << c.name;
        }
        for (int32_t availability : c.availability)
            notifier().onDataAvailability(c.notification, availability);
        pvtest::drain();
        stored += c.stored;
        EXPECT_EQ(query().size(), stored) << c.name;
        // Tracking survives a row unless that row stored an event, since the wake event ends it.
        EXPECT_EQ(fService->syncgetIsTracking(), c.tracking && c.stored == 0) << c.name;
        // Puts the notifier back to idle for the next row. After the last row tracking is already
        // off, and stopping is allowed then too.
        fService->syncgetStopTracking();
    }
}

TEST_F(SpringTracking, EventsAreExpiredHourlyAfterAWeek) {
    ASSERT_EQ(fService->syncgetStartTracking(), 100);
    // Locked and then available makes an unlock, which stores an event without going through the
    // alarm.
    notifier().onDataAvailability(0, 0);
    notifier().onDataAvailability(0, 1);
    pvtest::drain();
    ASSERT_EQ(query().size(), 1u);
    // 604800 s is seven days; less 3600 s the event is 601200 s old, and the hourly runs so far
    // must have kept it.
    clock.advance(604800 - 3600);
    EXPECT_EQ(query().size(), 1u); // six days and 23 hours
    // Two hours bring the event's age to 608400 s, one hour past the week, so an hourly run falls
    // after the limit wherever the hourly runs lie relative to the event.
    clock.advance(2 * 3600);
    EXPECT_TRUE(query().empty());
}

// The hourly expiry does not stand for the one the first stored event runs: it may have found the
// history locked.
TEST_F(SpringTracking, TheFirstStoredEventRunsTheExpiryAfterTheHourlyOne) {
    // One interval gives exactly one hourly run. The clock then stands still, so later rises in
    // the count can only come from stored events: the first adds one, the second none.
    clock.advance(QJSpringTrackingNotifier::kAggregationInterval);
    ASSERT_EQ(log.count("Aggregating records start"), 1u);
    ASSERT_EQ(fService->syncgetStartTracking(), 100);
    fConcentrator->alarmHandler(QJSpringTrackingNotifier::kWakeTrigger, 5, false);
    pvtest::drain();
    ASSERT_EQ(query().size(), 1u);
    EXPECT_EQ(log.count("Aggregating records start"), 2u);
    ASSERT_EQ(fService->syncgetStartTracking(), 100);
    fConcentrator->alarmHandler(QJSpringTrackingNotifier::kWakeTrigger, 5, false);
    pvtest::drain();
    EXPECT_EQ(log.count("Aggregating records start"), 2u); // once
}

TEST_F(SpringTracking, WithoutActivityAlarmsStartAnswers109AndTrackingStaysOff) {
    // A null instance together with true stands for a device without activity alarms. TearDown
    // sets the flag back to false, so later tests are not affected.
    QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, true);
    EXPECT_EQ(fService->syncgetStartTracking(), 109);
    EXPECT_FALSE(fService->syncgetIsTracking());
    EXPECT_FALSE(log.contains("Started tracking"));
}

// The service lives on a silo of its own, so its calls are made inside sync, while the last
// reference is dropped on the test's thread.
TEST_F(SpringTracking, TheServiceMayBeReleasedOffItsSiloAsTheVendorDoesAtExit) {
    QJSiloRef silo = QJDispatchSilo::create("SpringTrackingReleaseTestSilo");
    auto service = std::make_shared<QJSpringTrackingNotifierAdapter>();
    service->setSilo(silo);
    service->setVendor(QJServiceVendor::create());
    service->setInMemoryHistoryForTesting(true);
    service->setValid(true);
    silo->sync([&] {
        service->beginService();
        EXPECT_EQ(service->syncgetStartTracking(), 100);
        service->endService();
    });
    // The notifier must still exist after endService, otherwise the reset below would release
    // nothing and the test would prove nothing.
    ASSERT_TRUE(service->adaptee());
    service.reset(); // on this thread: the notifier, whose mutex is the silo's, goes on the silo
    pvtest::drain();
}

// The unlock reaches the notifier through the real data-protection manager of its vendor: a watch
// locked after tracking started and then unlocked stores the wake event once.
TEST_F(SpringTracking, TheDataProtectionManagersUnlockWhileTrackingIsTheWakeEvent) {
    // The key bag's state is shared by the whole process, so it is reset here and again at the
    // end.
    pvsim::KeyBag::reset();
    // Registered before the vendor is asked for the service by name.
    QJDataProtectionManagerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->isServiceEnabled("QJDataProtectionManager"));
    // A second service beside the fixture's, which stays idle in this test. The history is
    // therefore read from this service's adaptee and not through query().
    auto service = std::make_shared<QJSpringTrackingNotifierAdapter>();
    service->setSilo(QJSilo::main());
    service->setVendor(vendor);
    service->setInMemoryHistoryForTesting(true);
    service->setValid(true);
    service->beginService();
    pvtest::drain();
    ASSERT_EQ(service->syncgetStartTracking(), 100);
    pvtest::drain();
    EXPECT_TRUE(service->syncgetIsTracking()) << "the state heard at registration is no unlock";
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvtest::drain();
    EXPECT_TRUE(service->syncgetIsTracking());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_FALSE(service->syncgetIsTracking());
    EXPECT_EQ(service->adaptee()->querySince({}).size(), 1u);
    // A full lock and unlock with tracking already ended; the count must stay at one.
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(service->adaptee()->querySince({}).size(), 1u) << "an unlock while idle stores nothing";
    // The service is ended and released before the vendor retires its services, and the manager's
    // shared instance is reset only after that, so nothing is taken away while still in use.
    service->endService();
    service.reset();
    clock.advance(2); // the manager's transaction after the unlock ends
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    QJDataProtectionManager::resetSharedInstanceForTesting();
    pvtest::drain();
    pvsim::KeyBag::reset();
}

// The wake alarm through the coprocessor itself: trigger 14 set for the hysteresis comes back from the
// simulated coprocessor once that time has passed, and is the wake event.
TEST_F(SpringTracking, TheCoprocessorsAlarmAfterTheHysteresisIsTheWakeEvent) {
    ASSERT_EQ(fService->syncgetStartTracking(), 100);
    // Lets the alarm request reach the simulated coprocessor before time moves.
    pvtest::drain();
    clock.advance(4.5);
    pvtest::drain();
    EXPECT_TRUE(fService->syncgetIsTracking()) << "not before its hysteresis";
    // The total is now 5.5 s, past the 5 s hysteresis. The further half second and drain leave
    // room for work that the firing itself schedules.
    clock.advance(1.0);
    pvtest::drain();
    clock.advance(0.5);
    pvtest::drain();
    EXPECT_FALSE(fService->syncgetIsTracking());
    EXPECT_EQ(query().size(), 1u);
}

} // namespace
