// The real-time collector on the virtual clock with a test External: the ring's capacity by rule, which
// fixes it keeps, when a batch starts again and what that loses, the upload's conditions and its request,
// the traffic-service timer, the push service and the maximum age.
#include "Daemon/Shared/Harvester/Subharvesters/Realtime/QJSubHarvesterRealtime.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTrip.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterTestDoubles.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Env/PVMapsService.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <filesystem>
#include <gtest/gtest.h>

using harvesttest::fix;

namespace {

// Stands in for the run loop timer. It never fires by itself: it records the dates it is given,
// and a test fires the collector's work by calling the callback kept in External.
struct Timer : QJHarvestSystemInterface::Timer {
    std::vector<double> fireDates;
    bool invalidated = false;
    void invalidate() override { invalidated = true; }
    void setNextFireDate(double t) override { fireDates.push_back(t); }
};

// Plays every outside service for the collector. The plain flags are inputs a test sets, while
// submitted, marks and the timer fields record what the collector did. It outlives each collector,
// so these records add up over several make() calls in one test.
struct External : QJRealtimeHarvestInterface::External {
    std::vector<qjp::QJPLocationCollectionRequest> submitted;
    bool navigationClient = false;
    bool push = false;
    bool phone = true;
    // An empty optional is an absent daemon setting: the getter then returns false and leaves out
    // alone, as the interface demands. A present false is a different case, which is why
    // realtimeSetting is not a plain bool.
    std::optional<int32_t> minDuration;
    std::optional<bool> realtimeSetting;
    // Created up front and returned by every createTimer call, so successive collectors in one
    // test share this timer and its fire dates.
    std::shared_ptr<Timer> timer = std::make_shared<Timer>();
    // Belongs to the latest collector, as each createTimer call replaces it. It stays callable
    // after that collector is destroyed, which the silo test uses to play a late timer.
    std::function<void()> timerCallback;
    std::vector<double> timerFirstFire;
    int marks = 0;
    void submitRealtimeRequest(const qjp::QJPLocationCollectionRequest& r) override {
        submitted.push_back(r);
    }
    bool isNavigationAppLocationClient() override { return navigationClient; }
    bool getMinRealtimeHarvestDuration(int32_t& out) override {
        if (minDuration)
            out = *minDuration;
        return minDuration.has_value();
    }
    bool getRealtimeHarvestingSetting(bool& out) override {
        if (realtimeSetting)
            out = *realtimeSetting;
        return realtimeSetting.has_value();
    }
    void getPushServiceConnectionState(bool& out) override { out = push; }
    std::shared_ptr<QJHarvestSystemInterface::Timer> createTimer(const char*, std::function<void()> callback,
                                                                 double first, double) override {
        timerCallback = std::move(callback);
        timerFirstFire.push_back(first);
        return timer;
    }
    void markReceivingLocationInformation(const QJClientManager_Type::Name&) override { ++marks; }
    bool isPhone() override { return phone; }
};

// A rule dictionary under "Realtime".
QJNameValuePair rules(double harvestInterval, double uploadInterval) {
    // The dictionary has two levels, the outer one keyed by collector. The value under "Realtime"
    // may also be a plain boolean, which the upload test uses as an on/off switch.
    auto rule = PVMutableDictionary::create();
    rule->setValue("HarvestInterval", PVNumber::createDouble(harvestInterval));
    rule->setValue("UploadInterval", PVNumber::createDouble(uploadInterval));
    auto all = PVMutableDictionary::create();
    all->setValue("Realtime", rule);
    return QJNameValuePair(all);
}

// Holds a collector wired to test doubles, with time standing still unless a test advances it. The
// collector is built by make() and not by the constructor, so a test can first set the flags that
// are read while it is built, given its rules and enabled.
class RealtimeTest : public ::testing::Test {
protected:
    RealtimeTest() {
        // The statistics object is shared by the whole process, so it is reset both here and in
        // the destructor to keep tests from seeing each other's figures.
        QJDaemonStats::resetInstanceForTesting();
        trip->data.tripId = "TRIP-1";
        trip->data.bundleId = "com.example.maps";
        trip->data.mcc = 228;
    }
    ~RealtimeTest() override {
        // The collector goes before the statistics reset, so whatever it may report while being
        // destroyed cannot land in the fresh instance that the next test uses.
        harvester.reset();
        QJDaemonStats::resetInstanceForTesting();
    }
    void make(const QJNameValuePair& r = QJNameValuePair()) {
        // When make() is called again, the new collector is fully built before the assignment
        // destroys the old one. Both exist for a moment and share the same doubles, but metrics
        // and points start from zero in the new one.
        harvester = std::make_unique<QJSubHarvesterRealtime>(nullptr, external, harness, harness, harness,
                                                             gps, proactive, trip, nullptr, nullptr);
        harvester->applyHarvestRules(r);
        harvester->enable();
    }
    // As the controller delivers a validated fix: the whole notification.
    void deliver(const QJDaemonLocation& l) {
        QJLocationProvider_Type::NotificationData data;
        data.location = l;
        harvester->onGpsLocationNotification(0, 4, &data);
    }
    // One fix a second from the clock's time on, the clock following.
    void drive(int count, double step = 1) {
        // The clock moves after each fix, so it ends one step past the last one. From 100000,
        // drive(30) gives fixes stamped 100000 to 100029 and leaves the clock at 100030; the age
        // sums in the tests count on this.
        for (int i = 0; i < count; ++i) {
            deliver(fix(clock.absoluteTime()));
            clock.advance(step);
        }
    }

    pvtest::TemporaryRoot root;
    // The start must lie more than 900 s above 0. The collector's last harvest time begins at 0,
    // so the first fix is then seen as following a gap beyond the maximum age and opens a batch.
    pvtest::VirtualClockScope clock{100000};
    std::shared_ptr<External> external = std::make_shared<External>();
    std::shared_ptr<harvesttest::Harness> harness = std::make_shared<harvesttest::Harness>();
    std::shared_ptr<harvesttest::Gps> gps = std::make_shared<harvesttest::Gps>();
    std::shared_ptr<harvesttest::Trip> trip = std::make_shared<harvesttest::Trip>();
    std::shared_ptr<harvesttest::Proactive> proactive = std::make_shared<harvesttest::Proactive>();
    // Declared last, so it would be destroyed before the doubles, the clock and the temporary root
    // even without the reset in the destructor.
    std::unique_ptr<QJSubHarvesterRealtime> harvester;
};

} // namespace

// The capacity is the upload interval divided by the harvest interval, at most 500. So 120 / 1
// gives 120 and 0 / 1 gives 0, while a harvest interval of 0, which cannot be divided by, takes
// the limit.
TEST_F(RealtimeTest, CapacityFollowsTheRuleAndAFullRingDropsItsOldest) {
    struct Case {
        const char* name;
        double harvestInterval, uploadInterval;
        size_t capacity;
        int fixes;
        uint32_t kept;
    };
    const std::vector<Case> cases = {
        {"default 120 s / 1 s", 1, 120, 120, 121, 120},
        {"harvest interval 0: the limit", 0, 120, 500, 501, 500},
        {"upload interval 0: nothing kept", 1, 0, 0, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(rules(c.harvestInterval, c.uploadInterval));
        EXPECT_EQ(harvester->capacity(), c.capacity);
        drive(c.fixes);
        EXPECT_EQ(harvester->getPointCount(), c.kept);
        EXPECT_EQ(harvester->metrics().pointsSaved, uint32_t(c.fixes))
            << "saved counts even when nothing is kept";
    }
    // The 121st overwrote the first: an upload starts with the second fix.
    make();
    // Set after make(), so the collector read false when it was enabled. It learns of the
    // connection only through the notification that follows, and without that the upload would
    // have no budget.
    external->push = true;
    harvester->onStatusNotification(QJDaemonStatus_Type::kNotificationPushService, [] {
        QJDaemonStatus_Type::NotificationData d;
        d.flag = true;
        return d;
    }());
    const double first = clock.absoluteTime();
    // The fixes are stamped first to first + 120. The last one overwrites the slot of the oldest,
    // so the request holds 120 points from first + 1 on.
    drive(121);
    harvester->upload();
    ASSERT_EQ(external->submitted.size(), 1u);
    ASSERT_EQ(external->submitted[0].location_size(), 120);
    EXPECT_EQ(external->submitted[0].location(0).timestamp(), first + 1);
}

TEST_F(RealtimeTest, HarvestIntervalThresholdAndFirstFix) {
    make();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    const double t0 = clock.absoluteTime();
    deliver(fix(t0));
    EXPECT_EQ(harvester->getPointCount(), 1u);
    EXPECT_EQ(log.count("need to start a new batch"), 1u)
        << "the first fix's gap to 0 exceeds the maximum age";
    EXPECT_EQ(harvester->realtimeMetrics().pointsLostByBatchRestart, 0u);
    struct Case {
        double after;
        uint32_t count;
    };
    double last = t0;
    for (const auto& c : std::vector<Case>{{0.95, 2}, {0.85, 2}, {1.0, 3}}) {
        SCOPED_TRACE(c.after);
        deliver(fix(last + c.after));
        EXPECT_EQ(harvester->getPointCount(), c.count);
        // Only a kept fix moves the reference. The one at 0.85 s is dropped, so the next is
        // measured from t0 + 0.95 and stamped t0 + 1.95, which is also the last harvest time the
        // trip policy must have been told.
        if (c.count == 3 || c.after == 0.95)
            last += c.after;
    }
    EXPECT_EQ(trip->lastRealtimeHarvest, last);
    EXPECT_EQ(external->marks, 4) << "the traffic client is marked for every candidate";
    // The next fix comes 5 s later, well past the interval, so only the trip policy's refusal can
    // keep it out of the ring.
    trip->harvest = false;
    deliver(fix(last + 5));
    EXPECT_EQ(harvester->getPointCount(), 3u);
    EXPECT_TRUE(log.contains("Dropping location, not candidate for realtime harvest"));
    // The identifier of the user's trip must not appear in the log, not even in the debug lines
    // captured here.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("TRIP-1"), std::string::npos) << line;
}

// The number of points needed is the minimum duration divided by the harvest interval, rounded
// down: 30 / 4 is 7.5, so 7 points suffice and 6 do not. It is also held to the ring's capacity,
// since a ring of 20 / 1 = 20 points could never reach 30.
TEST_F(RealtimeTest, UploadNeedsEnoughPointsMotionAndBudget) {
    struct Case {
        const char* name;
        double harvestInterval;
        double uploadInterval;
        int points;
        bool moving, push, navigation, enabled;
        bool ready;
    };
    const std::vector<Case> cases = {
        {"30 points suffice with the defaults", 1, 120, 30, true, true, false, true, true},
        {"29 do not", 1, 120, 29, true, true, false, true, false},
        {"7 points at 4 s", 4, 120, 7, true, true, false, true, true},
        {"6 points at 4 s do not", 4, 120, 6, true, true, false, true, false},
        {"navigation app instead of push", 1, 120, 30, true, false, true, true, true},
        {"no budget", 1, 120, 30, true, false, false, true, false},
        {"not moving", 1, 120, 30, false, true, false, true, false},
        {"switched off", 1, 120, 30, true, true, false, false, false},
        {"a ring smaller than the duration uploads when full", 1, 20, 20, true, true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The push state is read when make() enables the collector, so it has to be set first.
        external->push = c.push;
        external->navigationClient = c.navigation;
        trip->moving = c.moving;
        make(rules(c.harvestInterval, c.uploadInterval));
        if (!c.enabled) {
            // A boolean in place of the dictionary switches uploading off. It is applied on top of
            // the case's own rules.
            auto off = PVMutableDictionary::create();
            off->setValue("Realtime", PVBoolean::create(false));
            harvester->applyHarvestRules(QJNameValuePair(off));
        }
        drive(c.points, c.harvestInterval);
        // The count is the same in every case, also when the user is not moving or the collector
        // is switched off. Those conditions hold back the upload, while the trip policy's separate
        // harvest flag decides what is collected.
        EXPECT_EQ(harvester->getPointCount(), uint32_t(c.points));
        EXPECT_EQ(harvester->uploadRequirementsMet(), c.ready);
    }
}

// A changed trip identifier empties the ring before the new fix is stored, so that no batch mixes
// two trips. The five old points count as lost by the restart in both cases, and also as lost by
// budget when neither push nor the navigation application would have allowed an upload.
TEST_F(RealtimeTest, ANewTripRestartsTheBatchAndCountsTheLoss) {
    struct Case {
        const char* name;
        bool push;
        uint32_t lostByBudget;
    };
    for (const auto& c : std::vector<Case>{{"no budget", false, 5}, {"push connected", true, 0}}) {
        SCOPED_TRACE(c.name);
        external->push = c.push;
        trip->data.tripId = "TRIP-1";
        make();
        drive(5);
        trip->data.tripId = "TRIP-2";
        drive(1);
        EXPECT_EQ(harvester->getPointCount(), 1u);
        EXPECT_EQ(harvester->realtimeMetrics().pointsLostByBatchRestart, 5u);
        EXPECT_EQ(harvester->realtimeMetrics().pointsLostByBudget, c.lostByBudget);
        // Pruning and clearing count as lost by budget only without one.
        clock.advance(70000);
        // The one point left is now 70000 s old, far past the maximum age. Without budget the loss
        // rises from 5 to 6; with push connected it stays 0.
        harvester->prune();
        EXPECT_EQ(harvester->getPointCount(), 0u);
        EXPECT_EQ(harvester->realtimeMetrics().pointsLostByBudget, c.lostByBudget + (c.push ? 0 : 1));
    }
}

TEST_F(RealtimeTest, UploadHandsOneRequestOfTheBatchToTheMapsService) {
    auto accessory = std::make_shared<PVExternalAccessory>();
    accessory->manufacturer = "Make";
    accessory->modelNumber = "M1";
    accessory->firmwareRevision = "3";
    gps->accessory = accessory;
    // Gives the upload its budget, as the push service is not connected in this test.
    external->navigationClient = true;
    // A list of bundle identifiers in one string, written as a JSON array. The request must carry
    // it taken apart, one entry for each element.
    trip->data.bundleIds = "[\"com.example.maps\"]";
    trip->data.motionActivity.type = QJMotionActivity::kTypeDriving;
    make();
    const double t0 = clock.absoluteTime();
    drive(28);
    deliver(fix(clock.absoluteTime(), 46.5, 6.6, kQJLocationTypeAccessory));
    clock.advance(1);
    deliver(fix(clock.absoluteTime(), 46.5, 6.6, kQJLocationTypeWifi));
    clock.advance(1);
    ASSERT_EQ(harvester->getPointCount(), 30u);
    // A point older than the collector's own age (900 s) is skipped.
    clock.advance(901 - 30);
    // The clock is at t0 + 901. The previous fix was at t0 + 29, a gap of 872 s, so this one still
    // joins the batch; a gap beyond 900 s would have restarted it and thrown the 30 points away.
    deliver(fix(clock.absoluteTime()));
    ASSERT_EQ(harvester->getPointCount(), 31u);
    harvester->upload();
    ASSERT_EQ(external->submitted.size(), 1u);
    const auto& r = external->submitted[0];
    EXPECT_EQ(r.tripid(), "TRIP-1");
    EXPECT_EQ(r.appbundleid(), "com.example.maps");
    ASSERT_EQ(r.appbundleids_size(), 1);
    EXPECT_EQ(r.mcc(), 228);
    ASSERT_TRUE(r.has_accessorymeta());
    EXPECT_EQ(r.accessorymeta().model(), "M1");
    // Of the 31 points, the one at t0 is 901 s old and skipped, the accessory fix goes into a list
    // of its own and the Wi-Fi fix is left out, which leaves 28. The point at t0 + 1 is exactly
    // 900 s old and still counts.
    EXPECT_EQ(r.location_size(), 28) << "the first is too old, the Wi-Fi fix is dropped, the last is new";
    EXPECT_GT(r.location(0).timestamp(), t0);
    EXPECT_EQ(r.location(0).motionactivity().type(), QJMotionActivity::kTypeDriving);
    ASSERT_EQ(r.accessorylocation_size(), 1);
    EXPECT_FALSE(r.accessorylocation(0).has_modeindicator());
    EXPECT_EQ(harness->assertions, std::vector<std::string>{"Submit"});
    // The upload empties the whole ring, including the points it left out of the request, so they
    // are not tried again.
    EXPECT_EQ(harvester->getPointCount(), 0u);
    EXPECT_EQ(harvester->realtimeMetrics().pointsLostByBatchRestart, 0u) << "an upload loses nothing";
}

// The timer is set to 31 s and the age limit is 30 s, compared strictly. When the timer fires
// after the last fix, that fix is 31 s old and past the limit; with 30 s for both, it would be
// exactly at the limit and nothing would be reported.
TEST_F(RealtimeTest, TrafficTimerIsPushed31sAheadAndReportsStoppedFixes) {
    make();
    ASSERT_TRUE(external->timerCallback);
    EXPECT_EQ(external->timerFirstFire, std::vector<double>{DBL_MAX}) << "never, until a fix comes";
    trip->harvest = false;
    const double t0 = clock.absoluteTime();
    deliver(fix(t0));
    ASSERT_FALSE(external->timer->fireDates.empty());
    EXPECT_EQ(external->timer->fireDates.back(), t0 + 31) << "also for fixes that are not kept";
    struct Case {
        double lastFixAge;
        size_t speedCalls;
    };
    for (const auto& c : std::vector<Case>{{30, 0}, {31, 1}}) {
        SCOPED_TRACE(c.lastFixAge);
        // The age is taken from the GPS monitor's last fix and not from the ring, which is empty
        // here because the trip policy refused the only fix.
        gps->last = fix(clock.absoluteTime() - c.lastFixAge);
        external->timerCallback();
        // The calls add up over the loop: none for an age of 30 s, then the single one for 31 s.
        EXPECT_EQ(gps->vehicularSpeedCalls.size(), c.speedCalls);
    }
    EXPECT_EQ(gps->vehicularSpeedCalls, std::vector<bool>{false});
    EXPECT_EQ(proactive->trafficTimerUpdates, 2) << "the proactive policy is told either way";
    harvester->shutdown();
    EXPECT_TRUE(external->timer->invalidated);
}

TEST_F(RealtimeTest, TrafficTimerHopsOntoTheHarvestersSilo) {
    auto queue = PVDispatchQueue::createSerial("RealtimeTestQueue");
    auto universe =
        QJIntersiloUniverse::newIsolatedUniverse(QJDispatchSilo::createWithUnderlyingQueue(queue));
    // The collector belongs to its silo, so it is both built and destroyed on the silo's queue,
    // while the timer callback comes from another thread.
    queue->sync([&] {
        harvester = std::make_unique<QJSubHarvesterRealtime>(universe, external, harness, harness, harness,
                                                             gps, proactive, trip, nullptr, nullptr);
    });
    gps->last = fix(clock.absoluteTime() - 100);
    external->timerCallback(); // from the test's thread, as from the main run loop
    // Nothing waits between the callback and this check, so the hop has to be synchronous: the
    // work on the silo is done when the callback returns.
    EXPECT_EQ(proactive->trafficTimerUpdates, 1);
    EXPECT_EQ(gps->vehicularSpeedCalls, std::vector<bool>{false});
    // Destroying it on the silo puts the clearing of the alive flag in order with the timer's
    // work. The callback has its own hold on the flag, so it can still look at it after the
    // collector is gone.
    queue->sync([&] { harvester.reset(); });
    external->timerCallback();
    EXPECT_EQ(proactive->trafficTimerUpdates, 1) << "a late timer does nothing once the collector is gone";
}

TEST_F(RealtimeTest, PushServiceStateAndMaximumAge) {
    external->push = true;
    make();
    EXPECT_TRUE(harvester->pushConnected()) << "read at enabling";
    QJDaemonStatus_Type::NotificationData off;
    off.flag = false;
    // The External still reports push as connected, so the change to false can come only from the
    // notification.
    harvester->onStatusNotification(QJDaemonStatus_Type::kNotificationPushService, off);
    EXPECT_FALSE(harvester->pushConnected());
    drive(3);
    // With push gone and no navigation client there is no budget, so the three points cleared
    // count as lost by it.
    harvester->clear();
    EXPECT_EQ(harvester->realtimeMetrics().pointsLostByBudget, 3u);
    harvester->disable();
    EXPECT_FALSE(harvester->pushConnected());

    pvtest::LogCapture log;
    struct Case {
        double uploadInterval;
        double configured;
        double age;
        bool fault;
    };
    // The age is the larger of 900 and twice the upload interval: 450 gives exactly 900 and 451
    // gives 902. Twice 40000 is 80000, cut to the configured 64800. In the last case 900 only
    // equals the configured maximum, yet that already counts as too high and is logged.
    const std::vector<Case> cases = {
        {120, 64800, 900, false},   {450, 64800, 900, false},    {451, 64800, 902, false},
        {1000, 64800, 2000, false}, {40000, 64800, 64800, true}, {120, 900, 900, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uploadInterval);
        harness->maxHarvestAge = c.configured;
        make(rules(1, c.uploadInterval));
        // Drops whatever make() logged, so that only the call below can produce the message.
        log.clear();
        EXPECT_EQ(harvester->getMaxHarvestAge(), c.age);
        EXPECT_EQ(log.contains("maxHarvestAge is too high"), c.fault);
    }
}

// Settings are picked up during make(), so each change to them needs a new collector. Platform and
// provider support is asked for anew on each isSupported() call, which is why the last checks can
// reuse one.
TEST_F(RealtimeTest, SettingsAndSupport) {
    external->minDuration = 8;
    external->realtimeSetting = false;
    make();
    EXPECT_EQ(harvester->minRealtimeHarvestDuration(), 8);
    EXPECT_FALSE(harvester->realtimeEnabled());
    // With the setting absent, the disabled state that follows can only come from the device not
    // being a phone.
    external->realtimeSetting.reset();
    external->phone = false;
    pvtest::LogCapture log;
    make();
    EXPECT_FALSE(harvester->realtimeEnabled());
    EXPECT_TRUE(log.contains("Device platform not eligible for real-time harvesting"));
    // make() called enable(), which has no effect on an unsupported device.
    EXPECT_FALSE(harvester->isEnabled());
    external->phone = true;
    harness->providers = 1 << 2;
    EXPECT_FALSE(harvester->isSupported()) << "neither Wi-Fi nor GPS";
    harness->providers = 1 << 1;
    EXPECT_TRUE(harvester->isSupported());
}

// Uses the real External, whose timer runs on the main run loop driven by the virtual clock. From
// 1000 the clock goes to 1030, before the fire date of 1031, and then to 1031.5, just past it. The
// interval of DBL_MAX means there is no repeat.
TEST(RealtimeExternal, TheTimerFiresOnTheMainRunLoopAndRequestsReachTheMapsJournal) {
    pvtest::VirtualClockScope clock(1000);
    PVMapsService::resetForTesting();
    QJSubHarvesterRealtimeExternal external(nullptr);
    int fired = 0;
    auto timer = external.createTimer(
        "TrafficServiceTimer", [&] { ++fired; }, DBL_MAX, DBL_MAX);
    timer->setNextFireDate(1031);
    clock.advance(30);
    EXPECT_EQ(fired, 0);
    clock.advance(1.5);
    EXPECT_EQ(fired, 1);
    // The callback refers to the local variable fired, so the timer must not fire again once the
    // test has returned.
    timer->invalidate();
    qjp::QJPLocationCollectionRequest request;
    request.add_location()->set_latitude(1);
    external.submitRealtimeRequest(request);
    ASSERT_EQ(PVMapsService::realtimeJournal().size(), 1u);
    EXPECT_EQ(PVMapsService::realtimeJournal()[0].locations, 1);
    PVMapsService::resetForTesting();
}

namespace {
// The least the real trip policy needs from outside: a bundle identifier for the trip. Returning
// false reports that there are no serving cells and no configured trip duration.
struct TripExternal : QJPolicyTripInterface::External {
    void applyBundleId(QJTracksHarvestDataType::HarvestData& data) override {
        data.bundleId = "com.example.maps";
    }
    bool getServingCells(std::vector<QJCell>&, bool) override { return false; }
    bool getMaxTripDuration(double&) override { return false; }
};
} // namespace

// Uses the real trip policy in place of the double, so the trip identifiers come from its own
// logic and the test can only compare them with each other.
TEST_F(RealtimeTest, EachBatchCarriesItsOwnTripWithTheRealTripPolicy) {
    auto policy = std::make_shared<QJPolicyTrip>(std::make_shared<TripExternal>(), harness, gps, proactive);
    external->push = true;
    harvester = std::make_unique<QJSubHarvesterRealtime>(nullptr, external, harness, harness, harness, gps,
                                                         proactive, policy, nullptr, nullptr);
    harvester->applyHarvestRules(QJNameValuePair());
    harvester->enable();
    auto driveTrip = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const QJDaemonLocation l = fix(clock.absoluteTime());
            // The order matters: the GPS monitor and the trip policy must know the fix before the
            // collector asks the policy about it, or the point would be stored with the trip
            // record of the fix before.
            gps->last = l;
            policy->onGpsLocation(l); // the controller hands the trip policy every validated fix first
            deliver(l);
            clock.advance(1);
        }
    };
    driveTrip(30);
    harvester->upload();
    driveTrip(30);
    harvester->upload();
    clock.advance(901); // a gap beyond 900 s without a stored fix: a new trip
    // The previous fix was 902 s before this one: the 1 s step after it plus the 901 s. That is
    // beyond 900 s, so the policy opens a new trip.
    driveTrip(30);
    harvester->upload();
    ASSERT_EQ(external->submitted.size(), 3u);
    EXPECT_FALSE(external->submitted[0].tripid().empty());
    EXPECT_EQ(external->submitted[0].tripid(), external->submitted[1].tripid()) << "one trip, one identifier";
    EXPECT_NE(external->submitted[1].tripid(), external->submitted[2].tripid())
        << "a new trip, a new identifier";
    for (const auto& r : external->submitted)
        EXPECT_EQ(r.location_size(), 30);
    // The third batch does restart, but the upload before it had already emptied the ring, so
    // there was nothing to lose.
    EXPECT_EQ(harvester->realtimeMetrics().pointsLostByBatchRestart, 0u);
}

TEST_F(RealtimeTest, TheTrafficClientIsKeyedAsTheClientManagerKeysPlatformBundles) {
    // A bundle installed as a link: the client manager keys it by where it resolves to, and the marks
    // of the traffic client must land on that same client.
    root.makeDirectory("System/Library/LocationBundles");
    const std::string target = root.makeDirectory("Shared/Bundles/Traffic.bundle");
    // The link must exist before make(), during which the collector works out the traffic client's
    // name. A key made from the unresolved path would differ from the client manager's.
    std::filesystem::create_directory_symlink(target,
                                              root.path("System/Library/LocationBundles/Traffic.bundle"));
    make();
    EXPECT_EQ(harvester->trafficClientName().key(),
              QJClientKeyForPlatformBundle("/System/Library/LocationBundles/Traffic.bundle"));
    // Both ways of naming the client, the key function for platform bundles and the name built
    // from a bundle path, have to give the same key.
    EXPECT_EQ(harvester->trafficClientName().key(), QJClientManager_Type::Name::fromGivenBundlePath(
                                                        "/System/Library/LocationBundles/Traffic.bundle")
                                                        .key());
}
