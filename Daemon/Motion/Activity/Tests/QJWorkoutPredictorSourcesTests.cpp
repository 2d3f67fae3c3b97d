// The workout predictor's input buffers with a double of their notifier clients: activation and its
// 30-s expiry, the latest-entry window, retention, time rollbacks, the notification numbers each source
// takes, the registration order, and the classifier and turn buffers that are never active.
#include "Daemon/Motion/Activity/QJWorkoutPredictorSourcesImpl.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/QJNotifierServiceDouble.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Every registration change of every source, as "<log name> +n" / "<log name> -n".
struct Registrations {
    std::vector<std::string> calls;
    // Hands over the calls so far and leaves the list empty, so each expectation sees only the
    // changes made since the previous take().
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// Stands in for a source's notifier client: it registers nowhere and writes each call into a log
// shared by the sources, which makes the order across sources checkable.
class RecordingClient final : public QJWorkoutPredictorSourceClient {
public:
    RecordingClient(std::string name, Registrations& log) : fName(std::move(name)), fLog(log) {}
    void registerForNotification(int32_t n) override {
        fLog.calls.push_back(fName + " +" + std::to_string(n));
    }
    void unregisterForNotification(int32_t n) override {
        fLog.calls.push_back(fName + " -" + std::to_string(n));
    }

private:
    std::string fName;
    Registrations& fLog;
};

class WorkoutPredictorSources : public ::testing::Test {
protected:
    WorkoutPredictorSources()
        : fUniverse(std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create())),
          fSources(fUniverse, [this](const std::string& name) {
              return std::make_unique<RecordingClient>(name, fRegistrations);
          }) {}

    template <class T> static T at(double t) {
        T e{};
        QJWorkoutPredictorEntryTime<T>::set(e, t);
        return e;
    }
    template <class Buffer> static std::vector<double> times(const Buffer& b) {
        std::vector<double> out;
        for (const auto& e : b.entries())
            out.push_back(QJWorkoutPredictorEntryTime<std::decay_t<decltype(e)>>::get(e));
        return out;
    }

    // Each notifier-fed source in turn: switched on by a read at 50 s, off by an update 31 s later.
    void switchEveryNotifierFedSourceOnAndOff() {
        // The read at 50 keeps a source active until 80, so the update at 81 finds it expired.
        // Each source finishes its on and off before the next begins, which gives the callers a
        // fixed order to compare.
        const double now = 50;
        auto activate = [&](auto& source) {
            source.update(now);
            source.refreshActive();
            source.update(now + 31);
        };
        activate(fSources.elevation());
        activate(fSources.heartRate());
        activate(fSources.odometer());
        activate(fSources.stepCount());
        activate(fSources.extendedStepCount());
        activate(fSources.swim());
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    // Declared before fSources: the clients hold a reference to it, and members are destroyed in
    // reverse order, so the log outlives the clients that write to it.
    Registrations fRegistrations;
    QJWorkoutPredictorSourcesImpl fSources;
};

// The deadline is the time of the last update plus 30 s, since refreshActive() takes no time of
// its own: update(100) and a refresh give 130, update(200) and a refresh give 230.
TEST_F(WorkoutPredictorSources, ActivationExpiresThirtySecondsAfterTheLastRequest) {
    auto& elevation = fSources.elevation();
    EXPECT_TRUE(fRegistrations.calls.empty()) << "creating the clients registers nothing";
    elevation.update(100);
    EXPECT_TRUE(elevation.refreshActive());
    EXPECT_EQ(fRegistrations.take(), (std::vector<std::string>{"Elevation +7", "Elevation +3"}));
    EXPECT_TRUE(elevation.refreshActive()) << "asking again while active registers nothing more";
    EXPECT_TRUE(fRegistrations.take().empty());

    elevation.update(130); // exactly 30 s: still active
    EXPECT_TRUE(elevation.isActive());
    // 130.5 is past 130, so the update itself switches the source off; no separate call is needed.
    // The numbers are given up in the order they were taken.
    elevation.update(130.5);
    EXPECT_FALSE(elevation.isActive());
    EXPECT_EQ(fRegistrations.take(), (std::vector<std::string>{"Elevation -7", "Elevation -3"}));
    // Already inactive: a later update must not unregister a second time.
    elevation.update(200);
    EXPECT_TRUE(fRegistrations.take().empty());

    EXPECT_TRUE(elevation.refreshActive());
    EXPECT_EQ(fRegistrations.take(), (std::vector<std::string>{"Elevation +7", "Elevation +3"}));
    EXPECT_DOUBLE_EQ(elevation.activeUntil(), 230);
}

// The expected list pins both the numbers and their order, 7 before 3 for elevation and 4 before 2
// for the odometer, and the same order on the way out.
TEST_F(WorkoutPredictorSources, EveryNotifierFedSourceRegistersItsOwnNotifications) {
    switchEveryNotifierFedSourceOnAndOff();
    EXPECT_EQ(fRegistrations.take(),
              (std::vector<std::string>{
                  "Elevation +7", "Elevation +3", "Elevation -7", "Elevation -3", "HeartRate +4",
                  "HeartRate -4", "Odometer +4", "Odometer +2", "Odometer -4", "Odometer -2", "StepCount +0",
                  "StepCount -0", "ExtendedStepCount +1", "ExtendedStepCount -1", "Swim +0", "Swim -0"}));
}

// Each source's switching says what it does in one line: the odometer enables and disables its message,
// the other sources activate and deactivate.
TEST_F(WorkoutPredictorSources, EachSourceLogsOneLineWhenSwitchedOnAndOff) {
    pvtest::LogCapture log({.category = "Workout"}, kPVLogTypeDebug);
    switchEveryNotifierFedSourceOnAndOff();
    std::vector<std::string> switching;
    for (const std::string& line : log.lines())
        if (line.find(" src ") != std::string::npos)
            switching.push_back(line);
    // The source's name is private in the unified log; the order of the sources tells them apart.
    const std::string on = "activate src <private>", off = "deactivate src <private>";
    EXPECT_EQ(switching,
              (std::vector<std::string>{on, off, on, off, "enable message src <private>",
                                        "disable message src <private>", on, off, on, off, on, off}))
        << "elevation, heart rate, odometer, step count, extended step count, swim";
}

// Feeds the sources directly, without activating them, so what is tested is each source's own
// filter on the number. Step count and extended step count share one payload and are told apart by
// 0 and 1. None of the six notifier-fed sources registers for -1, yet four of them accept it.
TEST_F(WorkoutPredictorSources, NotificationsEachSourceTakes) {
    QJOdometerNotifier_Type::NotificationData odometer{};
    odometer.odometer.startTime = 10;
    odometer.elevation.startTime = 10;
    QJStepCountNotifier_Type::NotificationData steps{};
    steps.entry.startTime = 10;
    steps.extended.startTime = 10;
    QJMarigoldNotifier_Type::NotificationData heart{};
    heart.marigold.startTime = 10;
    QJSwimNotifier_Type::NotificationData swim{};
    swim.entry.startTime = 10;

    struct Case {
        const char* source;
        int32_t notification;
        bool taken;
    };
    // 3 and 7 are the numbers elevation registers for, and they come with the same payload type,
    // so the odometer has to refuse them.
    const Case cases[] = {
        {"Odometer", 2, true},
        {"Odometer", 4, true},
        {"Odometer", 3, false},
        {"Odometer", 7, false},
        {"HeartRate", 4, true},
        {"HeartRate", -1, true},
        {"HeartRate", 0, false},
        {"StepCount", 0, true},
        {"StepCount", -1, true},
        {"StepCount", 1, false},
        {"ExtendedStepCount", 1, true},
        {"ExtendedStepCount", -1, true},
        {"ExtendedStepCount", 0, false},
        {"Swim", 0, true},
        {"Swim", -1, true},
        {"Swim", 2, false},
    };
    for (const Case& c : cases) {
        // Fresh sources for each row: entries left by an earlier row would spoil the count of 0 or
        // 1.
        QJWorkoutPredictorSourcesImpl sources(fUniverse, [this](const std::string& name) {
            return std::make_unique<RecordingClient>(name, fRegistrations);
        });
        const std::string name = c.source;
        size_t count = 0;
        if (name == "Odometer") {
            sources.odometer().onNotification(c.notification, odometer);
            count = sources.odometer().entries().size();
        } else if (name == "HeartRate") {
            sources.heartRate().onNotification(c.notification, heart);
            count = sources.heartRate().entries().size();
        } else if (name == "StepCount") {
            sources.stepCount().onNotification(c.notification, steps);
            count = sources.stepCount().entries().size();
        } else if (name == "ExtendedStepCount") {
            sources.extendedStepCount().onNotification(c.notification, steps);
            count = sources.extendedStepCount().entries().size();
        } else {
            sources.swim().onNotification(c.notification, swim);
            count = sources.swim().entries().size();
        }
        EXPECT_EQ(count, c.taken ? 1u : 0u) << c.source << " " << c.notification;
    }
}

// Both 3 and 7 feed one grade estimator: the entry sent with 7 is graded against the one sent with
// 3. A rise of 50 over the second from 1000 to 1001 is expected as a vertical speed of 0.5.
TEST_F(WorkoutPredictorSources, TheElevationSourceKeepsOnlyGradedEntries) {
    auto& elevation = fSources.elevation();
    QJOdometerNotifier_Type::NotificationData data{};
    data.elevation.source = kQJElevationSourcePhone;
    data.elevation.startTime = 1000;
    elevation.onNotification(3, data);
    EXPECT_TRUE(elevation.entries().empty()) << "the first entry only starts the grade estimator";
    data.elevation.startTime = 1001;
    data.elevation.elevationAscended = 50;
    elevation.onNotification(7, data);
    ASSERT_EQ(elevation.entries().size(), 1u);
    EXPECT_EQ(elevation.entries()[0].gradeType, 2);
    EXPECT_FLOAT_EQ(float(elevation.entries()[0].verticalSpeed), 0.5f);
    elevation.onNotification(2, data); // an odometer number: ignored
    EXPECT_EQ(elevation.entries().size(), 1u);
}

TEST_F(WorkoutPredictorSources, LatestWindowRetentionAndRollbacks) {
    auto& steps = fSources.stepCount();
    steps.add(at<QJStepCountEntry>(100));
    QJStepCountEntry out;
    struct Case {
        double now;
        bool found;
    } cases[] = {{110, false}, {109.9, true}, {100, true}, {99.9, false}};
    // With an entry at 100 and a window of 10 s, an age of 10 is already too old and 9.9 is not;
    // at 99.9 the entry lies in the future and is not returned.
    for (const Case& c : cases)
        EXPECT_EQ(steps.getItemAt(c.now, out), c.found) << c.now;

    steps.add(at<QJStepCountEntry>(105));
    steps.add(at<QJStepCountEntry>(120));
    // 120 is the newest entry but lies after 112; 105 is 7 s old and inside the window, so the
    // search goes back to it.
    ASSERT_TRUE(steps.getItemAt(112, out));
    EXPECT_EQ(out.startTime, 105) << "an entry after now is passed over";

    // An entry older than the newest clears the buffer.
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    steps.add(at<QJStepCountEntry>(119));
    // The late entry itself survives: the old ones are cleared and 119 is stored.
    EXPECT_EQ(times(steps), std::vector<double>{119});
    EXPECT_TRUE(log.contains("time rollback on add, newItemTime, 119.000000, lastItemTime, 120.000000"));

    // Retention: 299 s old stays, 301 s old goes.
    auto& pressure = fSources.watchPressure();
    for (double t : {0.0, 2.0, 10.0})
        pressure.add(at<QJWorkoutPredictorWatchPressure>(t));
    pressure.update(301);
    EXPECT_EQ(times(pressure), (std::vector<double>{2, 10}));

    // An update time going back clears the buffer and the latest entry; an active buffer stays active.
    steps.update(200);
    steps.refreshActive();
    // Drops the registration that the refresh has just caused, so the check below sees only what
    // the rollback does.
    fRegistrations.take();
    steps.update(150);
    EXPECT_TRUE(steps.entries().empty());
    EXPECT_EQ(steps.lastItem().startTime, -1);
    EXPECT_TRUE(steps.isActive());
    // The deadline follows the clock back: 150 + 30 = 180 instead of the 230 set before. Left at
    // 230, it would hold the source on for 80 s after the rollback.
    EXPECT_DOUBLE_EQ(steps.activeUntil(), 180);
    EXPECT_TRUE(fRegistrations.take().empty());
    EXPECT_TRUE(log.contains("time rollback on update, currentTime, 150.000000, lastUpdateTime, 200.000000"));
}

// The same rules with other limits. Against a window of 210, the entry at 1000 is found at 1209
// (209 s old) but not at 1210. Against a retention of 780, it is kept at 1779 and dropped at 1781.
TEST_F(WorkoutPredictorSources, ExerciseMinutesHaveTheirOwnWindowAndRetention) {
    auto& minutes = fSources.exerciseMinutes();
    minutes.add(at<QJExerciseMinuteData>(1000));
    QJExerciseMinuteData out;
    EXPECT_TRUE(minutes.getItemAt(1209, out));
    EXPECT_FALSE(minutes.getItemAt(1210, out));
    minutes.update(1779);
    EXPECT_EQ(minutes.entries().size(), 1u);
    minutes.update(1781);
    EXPECT_TRUE(minutes.entries().empty());

    struct Case {
        const char* what;
        double window, retention;
    };
    const Case table[] = {
        {"elevation", fSources.elevation().window(), fSources.elevation().retention()},
        {"turns", fSources.turns().window(), fSources.turns().retention()},
        {"swim", fSources.swim().window(), fSources.swim().retention()},
        {"exercise minutes", minutes.window(), minutes.retention()},
    };
    // Rows pair with the table by index, window first and retention second, so a source added to
    // one must take the same place in the other.
    const double expected[][2] = {{10, 300}, {15, 300}, {10, 300}, {210, 780}};
    for (size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(table[i].window, expected[i][0]) << table[i].what;
        EXPECT_EQ(table[i].retention, expected[i][1]) << table[i].what;
    }
}

// Without an activation function there is nothing to switch on: refreshActive() answers false and
// the deadline stays at DBL_MIN, while add(), update() and getItemAt() still work.
TEST_F(WorkoutPredictorSources, ClassifierAndTurnBuffersAreNeverActiveYetReadable) {
    auto& classifier = fSources.tier2Classification();
    auto& turns = fSources.turns();
    classifier.update(100);
    turns.update(100);
    EXPECT_FALSE(classifier.refreshActive());
    EXPECT_FALSE(turns.refreshActive());
    EXPECT_FALSE(classifier.isActive());
    EXPECT_EQ(classifier.activeUntil(), DBL_MIN);
    classifier.add(at<QJWorkoutClassifier_Type::QJWorkoutClassifierResult>(95));
    // At 101 this turn is 13 s old, so a window of 10 s would miss it.
    turns.add(at<QJWorkoutPredictorTurnDetector::Turn>(88));
    classifier.update(101);
    turns.update(101);
    QJWorkoutClassifier_Type::QJWorkoutClassifierResult result;
    QJWorkoutPredictorTurnDetector::Turn turn;
    EXPECT_TRUE(classifier.getItemAt(101, result));
    EXPECT_TRUE(turns.getItemAt(101, turn)) << "15-s window";
    EXPECT_FALSE(fSources.tier2SmoothedClassification().getItemAt(101, result));

    // A producer that installs its switch makes the buffer active.
    std::vector<bool> switched;
    turns.setActivationFunction([&](bool on) {
        switched.push_back(on);
        return true;
    });
    // Active until 101 + 30 = 131, so update(200) calls the switch with false. The switch runs
    // once for each change of state.
    EXPECT_TRUE(turns.refreshActive());
    turns.update(200);
    EXPECT_EQ(switched, (std::vector<bool>{true, false}));
}

} // namespace

namespace {

// A swim notifier double reached by name: it counts the registrations and publishes.
inline constexpr char kSwimDoubleSilo[] = "QJSwimNotifierSilo";
class SwimNotifierDouble final : public QJNotifierServiceDouble<QJSwimNotifier_Type, kSwimDoubleSilo> {};

TEST(WorkoutPredictorSourceFromNotifier, RegistersWithTheNotifierOnlyWhileActive) {
    // The class registration and the silo below belong to the process, so they are made once even
    // if the test is repeated in the same run.
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<SwimNotifierDouble>("QJSwimNotifier"); });
    static QJSiloRef silo = QJDispatchSilo::create("WorkoutPredictorSourcesTestSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    ASSERT_TRUE(universe->vendor()->ensureServiceIsRunning(QJSwimNotifier_Type::kServiceName));
    auto onNotifierSilo = [&](auto work) { SwimNotifierDouble::getSilo()->sync([&] { work(); }); };
    // The service begins on its silo; the double is read there once it has.
    pvtest::drain();
    std::shared_ptr<SwimNotifierDouble::Notifier> notifier;
    // sInstance is weak; locking it gives the test a strong reference, which it gives back on the
    // same silo at the end.
    onNotifierSilo([&] { notifier = SwimNotifierDouble::sInstance.lock(); });
    ASSERT_TRUE(notifier);

    std::unique_ptr<QJWorkoutPredictorSources::Swim> swim;
    // The source is created, updated, read and destroyed on the test's silo.
    silo->sync([&] { swim = std::make_unique<QJWorkoutPredictorSources::Swim>(universe, 10, 300); });
    pvtest::drain();
    // Starts at -1, so a block that did not run cannot pass for a count of 0.
    int registered = -1;
    onNotifierSilo([&] { registered = notifier->registered; });
    EXPECT_EQ(registered, 0) << "creating the client registers nothing";

    silo->sync([&] {
        swim->update(500);
        swim->refreshActive();
    });
    // Registration travels from the source's silo to the notifier's, so the queues are drained
    // before the count is read.
    pvtest::drain();
    onNotifierSilo([&] {
        registered = notifier->registered;
        QJSwimNotifier_Type::NotificationData data;
        // 5 s before the read at 500, so the entry falls inside the 10 s window.
        data.entry.startTime = 495;
        data.entry.numberOfStrokes = 12;
        data.entry.style = 2;
        MutexLock lock(notifier->mutex());
        notifier->notifyClientsWithData(0, data, false);
    });
    pvtest::drain();
    EXPECT_EQ(registered, 1);
    QJSwimEntry latest;
    bool found = false;
    silo->sync([&] { found = swim->getItemAt(500, latest); });
    ASSERT_TRUE(found);
    EXPECT_EQ(latest.numberOfStrokes, 12);

    // One second past the deadline of 500 + 30 = 530.
    silo->sync([&] { swim->update(531); });
    pvtest::drain();
    onNotifierSilo([&] { registered = notifier->registered; });
    EXPECT_EQ(registered, 0) << "30 s without a request: unregistered";

    // Teardown goes from client to service: the source on its own silo, then the test's reference
    // to the notifier, then the services.
    silo->sync([&] { swim.reset(); });
    onNotifierSilo([&] { notifier.reset(); }); // its mutex belongs to that silo
    universe->vendor()->retireAllServices();
    pvtest::drain();
}

} // namespace
