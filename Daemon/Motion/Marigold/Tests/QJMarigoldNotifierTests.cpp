// The heart-rate notifier on the main silo and the virtual clock, with the simulated heart-rate manager and
// health store: the stream's mode by its clients, demo and power-saving preferences, provider samples, the
// periodic read; workout sessions, the onset, the order of notifications per sample, the health store's
// statistics; the conversions and the activity log.
#include "Daemon/Motion/Marigold/QJMarigoldNotifier.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "External/ActivityLogger/Tests/QJActivityLoggerDouble.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Health/PVHealthStore.h"
#include "Platform/Health/PVHeartRateManager.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using Type = QJMarigoldNotifier_Type;
using Mediator = QJMotionStateMediator_Type;
using Mode = QJMarigoldNotifier::WSMarigoldMode;

// What one client has received, in order of arrival. numbers() drops the data, so a test can
// compare the order of notifications with a plain list.
struct Heard {
    std::vector<std::pair<int32_t, Type::NotificationData>> all;
    std::vector<int32_t> numbers() const {
        std::vector<int32_t> out;
        for (const auto& [n, d] : all)
            out.push_back(n);
        return out;
    }
};

// Drives one notifier by hand: tests put settings and preferences first, call make(), register
// clients with listen(), then feed events and beats and move the virtual clock. The helpers that
// post something drain before they return, so its effects can be checked on the next line.
class MarigoldNotifier : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulators are reached through static calls and so are shared by the tests; they are
        // reset before and after each one, so that no journal or health sample carries over.
        pvsim::HeartRate::reset();
        pvsim::Health::reset();
        QJFitnessTrackingMTX::instance().resetForTesting();
        // No neighbour services: the tests hand the notifier its events themselves.
        fUniverse->vendor()->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
    }
    void TearDown() override {
        // The clients were built on a reference to the notifier and go first. The drain then lets
        // queued work finish before the simulators are reset.
        fClients.clear();
        fNotifier.reset();
        pvtest::drain();
        pvsim::HeartRate::reset();
        pvsim::Health::reset();
    }
    void make() {
        fNotifier = std::make_shared<QJMarigoldNotifier>(fUniverse, &fSettings);
        pvtest::drain();
    }
    // A client of the local notifier registered for the numbers; returns its index.
    size_t listen(std::initializer_list<int32_t> numbers) {
        // Each Heard has its own allocation because the client keeps its raw address as context;
        // stored by value, it would move when the vector grows.
        fHeard.push_back(std::make_unique<Heard>());
        fClients.push_back(std::make_unique<Type::Notifier::Client>(
            *fNotifier,
            [](int, const int32_t& n, const Type::NotificationData& d, void* context) {
                static_cast<Heard*>(context)->all.emplace_back(n, d);
            },
            fHeard.back().get(), fUniverse));
        for (int32_t n : numbers)
            fClients.back()->registerForNotification(n);
        pvtest::drain();
        // The index serves both fHeard and fClients, which grow together. A test that clears one
        // and still wants to use indices must clear the other too.
        return fClients.size() - 1;
    }
    void unlisten(size_t client, int32_t n) {
        fClients[client]->unregisterForNotification(n);
        pvtest::drain();
    }
    // Hands the mediator's event straight to the notifier, stamped with the current virtual time.
    // In these tests workout type 1 is a walk, 2 a run, 3 cycling and 0 none.
    void event(int32_t kind, int32_t workoutType, int32_t location = 0) {
        Mediator::WorkoutEvent e;
        e.eventType = kind;
        e.workoutType = workoutType;
        e.locationType = location;
        e.eventTime = PVAbsoluteTimeGetCurrent();
        fNotifier->onMotionStateMediatorNotification(Mediator::kNotificationWorkoutEvent, e);
        pvtest::drain();
    }
    // Goes in through the simulated platform manager. The default confidence of 1 is what the
    // filter asks for outside a session; lower values pass only inside one, by the workout's
    // threshold.
    void beat(double rate, double confidence = 1.0) {
        pvsim::HeartRate::post({rate, confidence, 1, 0});
        pvtest::drain();
    }
    Mode mode() const { return fNotifier->currentMode(); }
    // Reading empties the journal, so each call returns what the manager was told since the call
    // before. Tests also call it just to discard the set-up's entries.
    std::vector<std::string> journal() {
        auto j = pvsim::HeartRate::journal();
        pvsim::HeartRate::clearJournal();
        return j;
    }
    static void preference(const char* domain, const char* key, bool value) {
        PVPreferences::setValue(key, PVBoolean::create(value), domain, "mobile");
    }

    // Members are destroyed in reverse order, so the clock, the temporary root and the settings
    // outlive the notifier and its clients.
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    QJFakeMotionSettings fSettings;
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    std::shared_ptr<QJMarigoldNotifier> fNotifier;
    std::vector<std::unique_ptr<Heard>> fHeard;
    std::vector<std::unique_ptr<Type::Notifier::Client>> fClients;
};

// A change in what the clients ask for takes effect 3 s later, in both directions; the checks at
// 2.9 s and 3 s pin the delay.
TEST_F(MarigoldNotifier, TheStreamStartsPassiveAndFollowsTheClientsOfOneAndFour) {
    make();
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive);
    EXPECT_TRUE(fNotifier->hasPlatformManager());
    EXPECT_EQ(journal(), (std::vector<std::string>{"stop", "queue", "handler", "opportunistic", "load"}));
    listen({Type::kNotificationMarigold});
    // Longer than the 3 s delay, so a passive stream here means that the client does not count,
    // not that a change is still pending.
    clock.advance(5);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive) << "a client of 0 only";
    const size_t first = listen({Type::kNotificationMarigoldActive});
    clock.advance(2.9);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive);
    clock.advance(0.1);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive);
    // Going active stops the manager and sets its queue and handler again before streaming begins.
    EXPECT_EQ(journal(), (std::vector<std::string>{"stop", "queue", "handler", "streaming options=1"}));
    // Registered before the first client leaves, so at every moment someone asks for the active
    // stream.
    const size_t second = listen({Type::kNotificationRawActive});
    unlisten(first, Type::kNotificationMarigoldActive);
    clock.advance(5);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive) << "the client of 4 still asks";
    unlisten(second, Type::kNotificationRawActive);
    clock.advance(2.9);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive);
    clock.advance(0.1);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive);
    // Asking for the mode it has touches the manager no more.
    journal();
    {
        // The test calls the setter directly and therefore takes the notifier's lock itself.
        MutexLock lock(fNotifier->mutex());
        fNotifier->setWSMarigoldMode(QJMarigoldNotifier::kModePassive);
    }
    EXPECT_TRUE(journal().empty());
}

// Demo mode holds the stream passive even without a workout; power saving does so only during one,
// and not for cycling.
TEST_F(MarigoldNotifier, DemoModeAndPowerSavingForcePassive) {
    preference(QJMarigoldNotifier::kDemoDomain, "StoreDemoMode", true);
    make();
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    listen({Type::kNotificationMarigoldActive});
    clock.advance(3);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive);
    EXPECT_TRUE(log.contains("Forcing passive mode,requestedHRMode,2,fStoreDemoMode,1"));
    // The second half needs a new notifier made under other preferences. Only the clients are
    // cleared, so indices from listen() no longer match fHeard; nothing below uses them.
    fClients.clear();
    fNotifier.reset();
    pvtest::drain();

    preference(QJMarigoldNotifier::kDemoDomain, "StoreDemoMode", false);
    preference(QJMarigoldNotifier::kWorkoutDomain, "EnablePowerSavingMode", true);
    make();
    listen({Type::kNotificationMarigoldActive});
    clock.advance(3);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive) << "no workout: power saving does not apply";
    event(Mediator::kEventStart, 1);
    // Checked without moving the clock: a workout's start changes the mode at once, unlike a
    // change of clients.
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive) << "a walk saves power";
    event(Mediator::kEventStop, 1);
    event(Mediator::kEventStart, 3);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive) << "cycling streams";
    event(Mediator::kEventStop, 3);
    event(Mediator::kEventStart, 2);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive) << "so does a run";
    // The workout application switches power saving off: its notice re-reads the preference.
    preference(QJMarigoldNotifier::kWorkoutDomain, "EnablePowerSavingMode", false);
    pvtest::drain();
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive);
    EXPECT_TRUE(log.contains("fSessionTrackerAppPowerSavingModeEnabled,0,fDidTurnOnActiveMarigold,1"));
}

// A provider's sample switches the platform stream off at once and starts a 3 s timer, which each
// further sample starts afresh.
TEST_F(MarigoldNotifier, AProviderTurnsTheStreamOffWhileItDelivers) {
    make();
    listen({Type::kNotificationMarigoldActive});
    const size_t heard = listen({Type::kNotificationMarigold});
    clock.advance(3);
    ASSERT_EQ(mode(), QJMarigoldNotifier::kModeActive);
    fNotifier->onProviderMarigoldData(88, 0.95, 4321);
    pvtest::drain();
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeOff);
    // Steps of 2.5 s stay under the 3 s limit but add up to 7.5 s. A timer that was not restarted
    // would run out after 3 s, and the second round, at 5 s, would find the stream on.
    for (int i = 0; i < 3; ++i) {
        clock.advance(2.5);
        fNotifier->onProviderMarigoldData(89 + i, 0.95, 4323.5 + 2.5 * i);
        pvtest::drain();
        EXPECT_EQ(mode(), QJMarigoldNotifier::kModeOff) << "each sample pushes the timer back";
    }
    clock.advance(2.9);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeOff);
    clock.advance(0.1);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive) << "3 s after the last, back to what clients ask";
    const auto& records = fHeard[heard]->all;
    ASSERT_EQ(records.size(), 4u);
    const QJMarigoldData& r = records[0].second.marigold;
    // Source 4 marks a provider, 3 the platform. The record counts as good at 0.95 outside a
    // session, where a platform sample would need full confidence.
    EXPECT_EQ(r.dataSource, 4);
    EXPECT_EQ(r.interpolation, 2);
    EXPECT_EQ(r.heartRate, 88);
    EXPECT_EQ(r.confidence, 0.95);
    EXPECT_EQ(r.timestamp, 4321);
    EXPECT_EQ(r.staleness, 0);
}

// A provider delivering every second holds the stream off through every other event that re-evaluates the
// mode (a workout's start and end, the workout application's preferences, the periodic read and its end),
// until 3 s after its last sample.
TEST_F(MarigoldNotifier, NothingTurnsTheStreamBackOnWhileAProviderDelivers) {
    // Short enough for the read to come due at 4, 8 and 12 s after make(), all while the provider
    // holds the stream off.
    fSettings.put("PeriodicHeartRateReadInterval", 4.0);
    fSettings.put("PeriodicHeartRateReadDuration", 2.0);
    make();
    listen({Type::kNotificationMarigoldActive});
    clock.advance(3);
    ASSERT_EQ(mode(), QJMarigoldNotifier::kModeActive);
    fNotifier->onProviderMarigoldData(88, 0.95, 100);
    pvtest::drain();
    ASSERT_EQ(mode(), QJMarigoldNotifier::kModeOff);
    journal();
    // One event per second, each followed by a provider sample, so the 3 s hold never runs out in
    // the loop. The two empty entries let time alone pass, for whatever the timers do.
    const std::vector<std::function<void()>> events = {
        [&] { event(Mediator::kEventStart, 1); },
        [&] { event(Mediator::kEventStop, 1); },
        [&] { event(Mediator::kEventUpdate, 3); },
        [&] {
            preference(QJMarigoldNotifier::kWorkoutDomain, "EnablePowerSavingMode", true);
            pvtest::drain();
        },
        [&] { event(Mediator::kEventUpdate, 0); },
        [] {},
        [] {},
    };
    for (size_t i = 0; i < events.size(); ++i) {
        clock.advance(1);
        events[i]();
        EXPECT_EQ(mode(), QJMarigoldNotifier::kModeOff) << "event " << i;
        fNotifier->onProviderMarigoldData(89, 0.95, 101 + double(i));
        pvtest::drain();
    }
    // The mode is looked at only after each event, so a short switch on and off in between would
    // go unseen; the journal would show it. Streaming entries carry their options, hence the
    // comparison by prefix.
    for (const std::string& call : journal())
        EXPECT_TRUE(call != "opportunistic" && call.rfind("streaming", 0) != 0)
            << "switched back on: " << call;
    clock.advance(2.9);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeOff);
    clock.advance(0.1);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive) << "3 s after the last sample, what the clients ask";
}

// A started workout and a predicted one both open sessions, but only the prediction of a definite
// type is passed on to the platform's manager.
TEST_F(MarigoldNotifier, WorkoutEventsStartAndStopTheSessions) {
    make();
    journal();
    event(Mediator::kEventStart, 2);
    EXPECT_TRUE(fNotifier->inSession());
    EXPECT_EQ(fNotifier->workoutType(), 2);
    const double started = fNotifier->statistics().sessionStartTime;
    // Moves the clock so that a restarted session would have a different start time.
    clock.advance(10);
    event(Mediator::kEventStart, 2);
    EXPECT_EQ(fNotifier->statistics().sessionStartTime, started) << "the same workout again restarts nothing";
    event(Mediator::kEventStop, 2);
    EXPECT_FALSE(fNotifier->inSession());
    EXPECT_EQ(fNotifier->workoutType(), 0);
    EXPECT_FALSE(fNotifier->statistics().active);
    EXPECT_TRUE(journal().empty()) << "a started workout tells the manager nothing";
    event(Mediator::kEventUpdate, 25);
    EXPECT_TRUE(fNotifier->inSession()) << "a prediction of an undetermined workout starts sessions";
    EXPECT_EQ(fNotifier->workoutType(), 25);
    EXPECT_TRUE(journal().empty()) << "without a workout session for the manager";
    // The prediction becomes definite within the running session. Workout type 2 has activity code
    // 37, and location 1 is reported as indoor.
    event(Mediator::kEventUpdate, 2, 1);
    EXPECT_EQ(fNotifier->workoutType(), 2);
    EXPECT_EQ(journal(), (std::vector<std::string>{"workout activity=37 indoor=1"}));
    EXPECT_TRUE(fNotifier->interpolator().sessionActive());
    event(Mediator::kEventUpdate, 26);
    EXPECT_FALSE(fNotifier->inSession()) << "a prediction of no workout stops them";
    EXPECT_FALSE(fNotifier->interpolator().sessionActive());
}

// Follows the notification numbers of single samples: 0, 1 and, in the onset window, 2 for each
// processed record, then 5 and 4 for the sample itself.
TEST_F(MarigoldNotifier, NotificationsOfOneSampleInOrderAndTheOnsetWindow) {
    fSettings.put("NotifyHROnset", true);
    make();
    const size_t c = listen({0, 1, 2, 4, 5});
    beat(70); // the filter's first sample: held at once
    EXPECT_EQ(fHeard[c]->numbers(), (std::vector<int32_t>{0, 1, 5, 4})) << "no onset outside a session";
    fHeard[c]->all.clear();
    event(Mediator::kEventStart, 3);
    clock.advance(1);
    beat(80, 0.9);
    EXPECT_EQ(fHeard[c]->numbers(), (std::vector<int32_t>{0, 1, 2, 5, 4}));
    fHeard[c]->all.clear();
    clock.advance(1);
    beat(82, 0.1); // rejected by cycling's 0.3: a pending slot
    // The rejected beat releases no processed record yet, so only the sample's own two
    // notifications go out.
    EXPECT_EQ(fHeard[c]->numbers(), (std::vector<int32_t>{5, 4}));
    fHeard[c]->all.clear();
    clock.advance(1);
    beat(84, 0.9);
    EXPECT_EQ(fHeard[c]->numbers(), (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 5, 4}))
        << "the slot, then the sample";
    EXPECT_EQ(fHeard[c]->all[0].second.marigold.interpolation, 1);
    // Halfway in time between 80 and 84. That the rejected beat was also 82 is chance;
    // interpolation 1 shows that the value was computed.
    EXPECT_DOUBLE_EQ(fHeard[c]->all[0].second.marigold.heartRate, 82);
    fHeard[c]->all.clear();
    clock.advance(90);
    beat(86, 0.9);
    EXPECT_EQ(fHeard[c]->numbers(), (std::vector<int32_t>{0, 1, 5, 4})) << "no onset after 90 s";
}

// The same start and beat give an onset when the setting is on, so the silence comes from the
// setting alone.
TEST_F(MarigoldNotifier, NoOnsetWhenTheSettingIsOff) {
    fSettings.put("NotifyHROnset", false);
    make();
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    const size_t c = listen({2});
    event(Mediator::kEventStart, 3);
    clock.advance(1);
    beat(80, 0.9);
    EXPECT_TRUE(fHeard[c]->all.empty());
    EXPECT_TRUE(
        log.contains("Skipping HRonset notification; defaults write NotifyHROnset to YES to enable."));
}

TEST_F(MarigoldNotifier, ThePeriodicReadOutsideWorkouts) {
    fSettings.put("PeriodicHeartRateReadInterval", 100.0);
    fSettings.put("PeriodicHeartRateReadDuration", 10.0);
    make();
    clock.advance(99);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive);
    clock.advance(1);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive);
    clock.advance(10);
    // With no client asking, the read's end after 10 s takes the stream back to passive.
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive);
    event(Mediator::kEventStart, 3);
    clock.advance(100);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive) << "a workout leaves the mode alone";
    event(Mediator::kEventStop, 3);
    // Reads come due at 100, 200 and 300 s. The one at 200 s fell in the workout and was passed
    // over; the clock now stands at 300 s. A timer restarted at the workout's end, at 210 s, would
    // not fire before 310 s.
    clock.advance(90);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive) << "the timer kept its period";
}

TEST_F(MarigoldNotifier, TheHealthStoresStatisticsAtAWorkoutsStart) {
    const double now = clock.absoluteTime();
    // Both samples lie in the store before the workout starts, because the start is what triggers
    // the queries.
    pvsim::Health::addSample(
        {PVHealthStore::kTypeRestingHeartRate, now - 600, now - 500, 52, "count/min", {}, {}});
    pvsim::Health::addSample(
        {PVHealthStore::kTypeWalkingHeartRateAverage, now - 400, now - 300, 96, "count/min", {}, {}});
    make();
    const size_t c = listen({Type::kNotificationHealthStatistic});
    event(Mediator::kEventStart, 1);
    ASSERT_EQ(fHeard[c]->all.size(), 2u);
    const auto& resting = fHeard[c]->all[0].second.healthStatistic;
    EXPECT_EQ(resting.beatsPerMinute, 52);
    EXPECT_EQ(resting.startTime, now - 600);
    EXPECT_EQ(resting.endTime, now - 500);
    EXPECT_FALSE(resting.isWalkingAverage);
    EXPECT_TRUE(fHeard[c]->all[1].second.healthStatistic.isWalkingAverage);
    // Needed for the next start to count: a second start of the running workout restarts nothing.
    event(Mediator::kEventStop, 1);
    // A failing store is logged; nothing is posted.
    pvtest::LogCapture log;
    pvsim::Health::failNextQuery(PVHealthStore::kErrorDatabaseInaccessible);
    event(Mediator::kEventStart, 1);
    // Two records from the first workout and one from the second: only one query was set to fail,
    // and its failure does not hold back the other.
    EXPECT_EQ(fHeard[c]->all.size(), 3u) << "the second query of the two still answers";
    EXPECT_TRUE(log.contains("Vitara error type: RestingHeartRate, error: 6"));
}

TEST_F(MarigoldNotifier, ErrorsAndMissingDataStillMakeARawSample) {
    make();
    const size_t c = listen({Type::kNotificationRaw});
    listen({Type::kNotificationMarigoldActive});
    clock.advance(3);
    pvtest::LogCapture log;
    // Three inputs, three raw samples: an error and a missing reading each become a sample with
    // the error flag set, and the third has a mode and a context that the conversions turn into 0.
    pvsim::HeartRate::postError(7, "sensor off");
    pvsim::HeartRate::postNoData();
    pvsim::HeartRate::post({72, 0.9, 3, 9});
    pvtest::drain();
    ASSERT_EQ(fHeard[c]->all.size(), 3u);
    EXPECT_TRUE(fHeard[c]->all[0].second.marigold.error);
    EXPECT_TRUE(fHeard[c]->all[1].second.marigold.error);
    const QJMarigoldData& last = fHeard[c]->all[2].second.marigold;
    EXPECT_FALSE(last.error);
    EXPECT_EQ(last.mode, 0) << "the platform's mode 3 is 0";
    EXPECT_EQ(last.context, 0);
    EXPECT_EQ(last.dataSource, 3);
    EXPECT_TRUE(log.contains("#Warning Error in getting marigold data: sensor off (7)"));
    EXPECT_TRUE(log.contains("#Warning Received nil marigold data"));
    EXPECT_TRUE(log.contains("Unrecognized WSHeartRateContext 9, defaulting to None"));
}

// Feeds an infinite rate or confidence between accepted beats and checks everything published: the
// slot interpolated across it as well as values held later.
TEST_F(MarigoldNotifier, ASampleThatIsNoFiniteNumberIsNeverPublishedNorInterpolatedFrom) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const struct {
        bool session;
        double rate, confidence;
    } cases[] = {{false, kInf, 1.0}, {true, kInf, 0.9}, {false, 85, kInf}, {true, 85, kInf}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "session " << c.session << " rate " << c.rate << " confidence " << c.confidence);
        make();
        const size_t heard = listen({Type::kNotificationMarigold});
        if (c.session)
            event(Mediator::kEventStart, 3);
        // Enough to pass in each situation: outside a session the filter wants 1, while cycling
        // accepts 0.9.
        const double confidence = c.session ? 0.9 : 1.0;
        clock.advance(1);
        beat(70, confidence);
        clock.advance(1);
        beat(80, confidence);
        clock.advance(1);
        pvsim::HeartRate::post({c.rate, c.confidence, 1, 0});
        pvtest::drain();
        // The sample is refused by the ordinary quality check, with reason -5 in a session and -6
        // outside one.
        EXPECT_EQ(fNotifier->interpolator().filter().lastReason(), c.session ? -5 : -6);
        clock.advance(1);
        // An accepted beat after the bad one makes the interpolator fill the slot between. Had the
        // infinite sample been taken as a neighbour, the result would not be finite.
        beat(90, confidence);
        clock.advance(40); // past the interpolator's time-out: the held slots too
        beat(60, 0.1);
        // The loop below would pass on an empty list, so something must have been published.
        ASSERT_FALSE(fHeard[heard]->all.empty());
        for (const auto& [n, d] : fHeard[heard]->all) {
            EXPECT_TRUE(std::isfinite(d.marigold.heartRate)) << d.marigold.heartRate;
            EXPECT_TRUE(std::isfinite(d.marigold.confidence)) << d.marigold.confidence;
        }
        fClients.clear();
        // Cleared along with fClients, so that the next case's index 0 refers to its own Heard.
        fHeard.clear();
        fNotifier.reset();
        pvtest::drain();
    }
}

TEST_F(MarigoldNotifier, EverySampleGoesToTheActivityLog) {
    qjtest::ActivityLoggerDouble::registerOnce();
    // Undoes SetUp's choice, under which neighbour services are unsupported, so that the notifier
    // made next can reach the activity logger's double.
    fUniverse->vendor()->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorSameName);
    qjtest::ActivityLoggerDouble::clear();
    make();
    listen({Type::kNotificationMarigoldActive});
    clock.advance(3);
    // At 0.8 outside a session the filter rejects this beat, yet it must be logged: the log takes
    // the samples as they come in, not only the accepted ones.
    beat(75, 0.8);
    fNotifier->onProviderMarigoldData(90, 0.5, 100);
    pvtest::drain();
    std::lock_guard<std::mutex> lock(qjtest::ActivityLoggerDouble::mutex());
    const auto& logged = qjtest::ActivityLoggerDouble::entries();
    ASSERT_EQ(logged.size(), 2u);
    std::vector<double> rates;
    for (const auto& entry : logged) {
        auto sample = entry->valueForKeyAs<PVDictionary>("allDayHeartRate");
        ASSERT_TRUE(sample);
        double rate = 0;
        sample->valueForKeyAs<PVNumber>("heartRate")->getDouble(rate);
        rates.push_back(rate);
        // The sample's time is the record's; the container's own stays 0.0.
        double container = -1, start = 0;
        // The start value of -1 makes a read that fails show up, since 0 is the expected result.
        entry->valueForKeyAs<PVNumber>("timestamp")->getDouble(container);
        sample->valueForKeyAs<PVNumber>("startTime")->getDouble(start);
        EXPECT_EQ(container, 0.0);
        EXPECT_GT(start, 0.0);
    }
    EXPECT_EQ(rates, (std::vector<double>{75, 90}));
}

TEST_F(MarigoldNotifier, AWorkoutsEndSendsItsHeartRateSummaryToTheActivityLog) {
    qjtest::ActivityLoggerDouble::registerOnce();
    fUniverse->vendor()->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorSameName);
    make();
    event(Mediator::kEventStart, 2);
    clock.advance(1);
    beat(120, 0.9);
    clock.advance(1);
    beat(124, 0.9);
    clock.advance(10);
    // Drops the entries written for the two beats, so that what follows comes from the workout's
    // end.
    qjtest::ActivityLoggerDouble::clear();
    event(Mediator::kEventStop, 2);
    std::lock_guard<std::mutex> lock(qjtest::ActivityLoggerDouble::mutex());
    std::vector<PVDictionaryRef> sessions;
    // Entries of other kinds lack this key and are passed over.
    for (const auto& entry : qjtest::ActivityLoggerDouble::entries())
        if (auto session = entry->valueForKeyAs<PVDictionary>("sessionMarigoldData"))
            sessions.push_back(session);
    ASSERT_EQ(sessions.size(), 1u) << "one summary per workout";
    int64_t count = 0;
    auto n = sessions[0]->valueForKeyAs<PVNumber>("nMarigold");
    ASSERT_TRUE(n);
    n->getSInt64(count);
    // The statistics keep their counters after a session stops and clear them only at the next
    // start, so the sent figure can still be compared.
    EXPECT_EQ(count, int64_t(fNotifier->statistics().nMarigold));
    EXPECT_GE(count, 2);
    EXPECT_TRUE(sessions[0]->valueForKey("activityType"));
    // Written only if the session had at least one good record, so its presence shows that a beat
    // was accepted.
    EXPECT_TRUE(sessions[0]->valueForKey("meanGoodMarigold"));
}

TEST_F(MarigoldNotifier, TheForegroundShortensTheInterpolatorsTimeOut) {
    make();
    const struct {
        int32_t notification;
        double timeout;
    } cases[] = {{4, 6}, {2, 30}, {6, 6}, {3, 30}, {9, 6}, {7, 30}, {8, 30}};
    // All go to one notifier in turn, and most entries differ from the one before, so a
    // notification that was ignored would leave the wrong time-out. The last two both give 30 s.
    for (const auto& c : cases) {
        fNotifier->onAppMonitorNotification(c.notification);
        EXPECT_EQ(fNotifier->interpolator().timeout(), c.timeout) << c.notification;
    }
}

// After shutdown the client is still registered but no longer counted, and stopping is the last
// thing the manager is told.
TEST_F(MarigoldNotifier, ShutDownTheStreamIsOffAndNothingIsCounted) {
    make();
    listen({Type::kNotificationMarigoldActive});
    journal();
    fNotifier->shutdown();
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeOff);
    EXPECT_FALSE(fNotifier->hasPlatformManager());
    const Type::Notification active = Type::kNotificationMarigoldActive;
    EXPECT_EQ(fNotifier->countClients(&active, 1), 0);
    EXPECT_EQ(journal().back(), "stop");
    beat(80); // no manager listens any more
}

TEST(MarigoldNotifierConversions, ContextsModesAndActivityCodes) {
    // Known contexts move up by one, which leaves 0 free for none; values on either side of the
    // range become 0.
    for (int32_t c = 0; c <= 6; ++c)
        EXPECT_EQ(QJMarigoldNotifier::convertMarigoldContext(c), c + 1);
    EXPECT_EQ(QJMarigoldNotifier::convertMarigoldContext(7), 0);
    EXPECT_EQ(QJMarigoldNotifier::convertMarigoldContext(-1), 0);
    const int32_t modes[][2] = {{1, 1}, {2, 2}, {3, 0}, {4, 4}, {0, 0}, {5, 0}};
    for (const auto& m : modes)
        EXPECT_EQ(QJMarigoldNotifier::convertMarigoldMode(m[0]), m[1]) << m[0];
    // 3000 is the code for everything without one of its own: the undetermined types as well as 0
    // and negative numbers.
    const int32_t codes[][2] = {{1, 52},  {2, 37},    {3, 13},  {6, 57},    {14, 3000}, {15, 52},  {19, 46},
                                {24, 24}, {25, 3000}, {27, 21}, {28, 3000}, {0, 3000},  {-5, 3000}};
    for (const auto& c : codes)
        EXPECT_EQ(QJMarigoldNotifier::workoutActivityCode(c[0]), c[1]) << c[0];
}

} // namespace

// A detection the user never takes up (a prediction, then no workout) leaves the next workout its onset.
TEST_F(MarigoldNotifier, TheWorkoutAfterAWithdrawnPredictionHasItsOnset) {
    fSettings.put("NotifyHROnset", true);
    make();
    const size_t c = listen({2});
    event(Mediator::kEventUpdate, 2);
    clock.advance(30);
    event(Mediator::kEventUpdate, 0);
    EXPECT_FALSE(fNotifier->onsetTracker().inSession());
    // Far beyond the onset window, which is over by 90 s. If the tracker still counted from the
    // prediction, the beat would come 631 s into its session and give no onset.
    clock.advance(600);
    event(Mediator::kEventStart, 2);
    clock.advance(1);
    beat(80, 0.9);
    ASSERT_EQ(fHeard[c]->numbers(), (std::vector<int32_t>{2}));
}
