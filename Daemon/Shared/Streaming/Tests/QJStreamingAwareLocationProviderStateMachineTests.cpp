#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderStateMachine.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace QJLocationProvider_Type;
using Machine = QJStreamingAwareLocationProviderStateMachine;
using LocalGps = QJStreamingAwareLocationProviderLocalGPSStateMachine;
using NoGps = QJStreamingAwareLocationProviderNoLocalGPSStateMachine;
using Strings = std::vector<std::string>;

namespace {

struct FakeTimer : Machine::Timer {
    void setFireTime(double t) override { fireTime = t; }
    void setHandler(std::function<void(double)> h) override { handler = std::move(h); }
    void enable() override { enabled = true; }
    void disable() override { enabled = false; }
    double fireTime = 0;
    bool enabled = false;
    std::function<void(double)> handler;
};

// Records what the machine asks for; the registrations as a map source -> kind -> (registered, motion).
struct FakeDelegate : Machine::Delegate {
    void setLocationRegistration(Machine::LocationSource source, Notification n, bool enable,
                                 const RegInfo& info) override {
        registered[source][n] = enable;
        if (enable)
            includeMotion[source] = info.includeMotion;
        calls.push_back({source, enable, info.includeMotion});
    }
    void forwardNotification(Notification n, const NotificationData& data) override {
        forwarded.push_back(std::to_string(n) +
                            (data.location.type == kQJLocationTypeGPS ? " local" : " remote"));
    }
    void setMotionAlarmRegistration(bool enable) override {
        motionAlarm = enable;
        calls.push_back({-1, enable, false});
    }
    void setStepCountRegistration(bool enable) override {
        stepCounts = enable;
        ++stepCountCalls;
    }
    std::unique_ptr<Machine::Timer> createTimer() override {
        auto t = std::make_unique<FakeTimer>();
        timers.push_back(t.get());
        return t;
    }

    // "local:1 remote:0": the kind registered with each source, '-' when none.
    std::string sources() const {
        auto kind = [&](int source) -> std::string {
            auto it = registered.find(source);
            if (it == registered.end())
                return "-";
            for (const auto& [n, on] : it->second)
                if (on)
                    return std::to_string(n);
            return "-";
        };
        return "local:" + kind(0) + " remote:" + kind(1);
    }
    // The calls in their order: "start local", "start remote motion", "stop remote", "alarm on"; a start or
    // a stop is one call for each of the three kinds.
    Strings steps() const {
        Strings out;
        for (size_t i = 0; i < calls.size();) {
            const Call& c = calls[i];
            if (c.source < 0) {
                out.push_back(c.enable ? "alarm on" : "alarm off");
                ++i;
                continue;
            }
            std::string step = "stop";
            bool motion = false;
            size_t end = i;
            for (; end < calls.size() && end < i + 3 && calls[end].source == c.source; ++end)
                if (calls[end].enable) {
                    step = "start";
                    motion = calls[end].motion;
                }
            out.push_back(step + (c.source == 0 ? " local" : " remote") + (motion ? " motion" : ""));
            i = end;
        }
        return out;
    }
    // Fires every enabled timer due at t.
    void fireTimersAt(double t) {
        for (FakeTimer* timer : timers)
            if (timer->enabled && timer->fireTime <= t) {
                timer->enabled = false;
                timer->handler(t);
            }
    }

    std::map<int, std::map<int, bool>> registered;
    std::map<int, bool> includeMotion;
    Strings forwarded;
    bool motionAlarm = false;
    bool stepCounts = false;
    int stepCountCalls = 0;
    std::vector<FakeTimer*> timers;
    struct Call {
        int source; // -1: the remote motion alarm
        bool enable;
        bool motion;
    };
    std::vector<Call> calls;
};

NotificationData fixFrom(Machine::LocationSource source, MotionDetected motion = kMotionUnknown,
                         double t = 0) {
    NotificationData d;
    d.location.type = source == Machine::kLocal ? kQJLocationTypeGPS : kQJLocationTypeWifi;
    d.location.timestamp = t;
    d.motionDetected = motion;
    return d;
}

template <class M> struct Fixture {
    Fixture() { machine.setDelegate(&delegate); }
    void want(int n, bool on = true) { machine.clientInterestChanged(static_cast<Notification>(n), on, now); }
    void deliver(Machine::LocationSource s, int n, MotionDetected motion = kMotionUnknown) {
        NotificationData d = fixFrom(s, motion, now);
        machine.handleLocationNotification(s, static_cast<Notification>(n), d, now);
    }
    void at(double t) {
        now = t;
        delegate.fireTimersAt(t);
    }
    FakeDelegate delegate;
    M machine;
    double now = 1000;
};

} // namespace

TEST(QJStreamingAwareStateMachines, PassthroughUsesTheLocalSourceAndForwardsEverything) {
    Fixture<QJStreamingAwareLocationProviderPassthroughStateMachine> f;
    f.want(0);
    EXPECT_EQ(f.delegate.sources(), "local:0 remote:-"); // no downgrade: it cannot forbid local GNSS
    f.deliver(Machine::kLocal, 0);
    f.deliver(Machine::kLocal, 9);
    f.deliver(Machine::kLocal, 7);
    EXPECT_EQ(f.delegate.forwarded, (Strings{"0 local", "9 local", "7 local"}));
    f.want(0, false);
    EXPECT_EQ(f.delegate.sources(), "local:- remote:-");
}

// The no-local-GNSS machine, event by event.
TEST(QJStreamingAwareStateMachines, NoLocalGpsTransitionTable) {
    struct Step {
        const char* event;
        int state;
        const char* sources;
    };
    Fixture<NoGps> f;
    auto run = [&](const char* event) {
        const std::string e = event;
        if (e == "want 0")
            f.want(0);
        else if (e == "drop 0")
            f.want(0, false);
        else if (e == "want 1")
            f.want(1);
        else if (e == "drop 1")
            f.want(1, false);
        else if (e == "remote 9")
            f.deliver(Machine::kRemote, 9);
        else if (e == "remote 0")
            f.deliver(Machine::kRemote, 0);
        else if (e == "local 9")
            f.deliver(Machine::kLocal, 9);
        else if (e == "local 1")
            f.deliver(Machine::kLocal, 1);
    };
    const Step steps[] = {
        {"want 1", NoGps::kReducedLocal, "local:1 remote:-"},
        {"local 9", NoGps::kReducedBoth, "local:1 remote:1"},
        {"local 1", NoGps::kReducedLocal, "local:1 remote:-"},
        {"want 0", NoGps::kBestRemote, "local:- remote:0"},
        {"remote 9", NoGps::kBestBoth, "local:0 remote:0"},
        {"remote 0", NoGps::kBestRemote, "local:- remote:0"},
        {"drop 0", NoGps::kReducedLocal, "local:1 remote:-"},
        {"drop 1", NoGps::kNone, "local:- remote:-"},
    };
    for (const Step& s : steps) {
        run(s.event);
        EXPECT_EQ(f.machine.state(), s.state) << s.event;
        EXPECT_EQ(f.delegate.sources(), s.sources) << s.event;
    }
}

TEST(QJStreamingAwareStateMachines, NoLocalGpsFiltersBySourceAndPassesUnavailabilityOnceNoSourceDelivers) {
    Fixture<NoGps> f;
    f.want(1);
    f.deliver(Machine::kRemote, 0); // state 4: a remote fix that came before the stop is dropped
    EXPECT_TRUE(f.delegate.forwarded.empty());
    f.deliver(Machine::kLocal, 9); // state 3: both run, the phone not heard from yet: not passed on
    f.deliver(Machine::kRemote, 0);
    f.deliver(Machine::kRemote, 9); // now neither source delivers
    EXPECT_EQ(f.delegate.forwarded, (Strings{"0 remote", "9 remote"}));
}

TEST(QJStreamingAwareStateMachines, LocalGpsDowngradesWithoutAnAccuracyAssertion) {
    Fixture<LocalGps> f;
    f.want(0);
    EXPECT_EQ(f.machine.state(), LocalGps::kBestRemote);
    EXPECT_EQ(f.delegate.sources(), "local:- remote:0");
    f.deliver(Machine::kRemote, 9);
    EXPECT_EQ(f.machine.state(), LocalGps::kBestBoth);
    EXPECT_EQ(f.delegate.sources(), "local:1 remote:0"); // downgraded to Wi-Fi accuracy

    f.machine.setLocalGpsForbidden(false, f.now); // a 5 m assertion
    EXPECT_EQ(f.delegate.sources(), "local:0 remote:0");
    f.machine.setLocalGpsForbidden(true, f.now); // released: provider start re-runs at once
    EXPECT_EQ(f.delegate.sources(), "local:1 remote:0");

    f.deliver(Machine::kRemote, 0); // the phone is back: local stops
    EXPECT_EQ(f.machine.state(), LocalGps::kBestRemote);
    EXPECT_EQ(f.delegate.sources(), "local:- remote:0");
}

// Each fix runs the state decisions again; what they say is written when it changes, the repetitions are
// debug lines. The downgrade is said once per change of the forbidden state.
TEST(QJStreamingAwareStateMachines, TheDecisionsAtEveryFixAreLoggedWhenTheyChange) {
    pvtest::LogCapture log;
    Fixture<LocalGps> f;
    f.want(0);
    f.deliver(Machine::kRemote, 9); // the phone is unavailable: local GNSS, downgraded
    for (int i = 0; i < 10; ++i)
        f.deliver(Machine::kLocal, 1);
    f.deliver(Machine::kRemote, 9); // still unavailable
    const pvtest::LogFilter atDefault{.type = kPVLogTypeDefault};
    EXPECT_EQ(log.count("\"#Stream Source no longer available\", \"source\":1", atDefault), 1u);
    EXPECT_EQ(log.count("#Stream Local GPS is forbidden right now.  Downgrading to wifi accuracy", atDefault),
              1u);
    EXPECT_EQ(
        log.count("\"#Stream Starting location for source\", \"source\":0, \"notification\":1", atDefault),
        1u);
    EXPECT_EQ(log.count("\"#Stream Source now available\", \"source\":0", atDefault), 1u);
    EXPECT_EQ(log.count("#Stream Starting providers", atDefault), 2u); // state 2, then 1
    EXPECT_EQ(log.count("#Stream Setting motion alarm state", atDefault), 1u);

    f.machine.setLocalGpsForbidden(false, f.now);
    f.deliver(Machine::kLocal, 0);
    f.machine.setLocalGpsForbidden(true, f.now);
    f.deliver(Machine::kLocal, 1);
    f.deliver(Machine::kLocal, 1);
    EXPECT_EQ(log.count("#Stream Local GPS is forbidden right now.", atDefault), 2u);
    // Local GNSS itself, then the downgrade again: each a change of what the local source is started with.
    EXPECT_EQ(log.count("\"#Stream Starting location for source\", \"source\":0", atDefault), 3u);
}

TEST(QJStreamingAwareStateMachines, LocalGpsReducedAccuracyAndFiltering) {
    Fixture<LocalGps> f;
    f.want(2);
    EXPECT_EQ(f.machine.state(), LocalGps::kReducedLocal);
    EXPECT_EQ(f.delegate.sources(), "local:2 remote:-");
    f.deliver(Machine::kLocal, 9); // the phone joins: not passed on
    EXPECT_EQ(f.machine.state(), LocalGps::kReducedBoth);
    EXPECT_EQ(f.delegate.sources(), "local:2 remote:2");
    f.deliver(Machine::kRemote, 2);
    f.deliver(Machine::kLocal, 2);
    EXPECT_EQ(f.machine.state(), LocalGps::kReducedLocal);
    f.deliver(Machine::kRemote, 2); // dropped in state 5
    EXPECT_EQ(f.delegate.forwarded, (Strings{"2 remote", "2 local"}));
}

// Workout classes: the workout state, forced GNSS, step counts and the motion alarm.
TEST(QJStreamingAwareStateMachines, ANewLocalGpsMachineWaitsForItsFirstDecision) {
    Fixture<LocalGps> f;
    EXPECT_EQ(f.machine.state(), LocalGps::kNone);
    EXPECT_EQ(f.machine.workoutState(), LocalGps::kPreferRemote);
    EXPECT_FALSE(f.machine.isInWorkout());
    EXPECT_FALSE(f.machine.workoutForcesGpsOn());
    EXPECT_EQ(f.machine.workoutStartTime(), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(f.delegate.registered.empty());
    EXPECT_TRUE(f.delegate.timers.empty() || !f.delegate.timers[0]->enabled);
}

TEST(QJStreamingAwareStateMachines, LocalGpsWorkoutClasses) {
    struct Case {
        int32_t type;
        bool remoteUnavailable;
        int workoutState;
        bool forced;
        bool steps;
        const char* sources;
        bool motionAlarm;
    } cases[] = {
        {1, false, LocalGps::kPreferRemote, true, true, "local:1 remote:0", false},  // pedestrian: forced
        {19, false, LocalGps::kPreferLocal, false, false, "local:1 remote:-", true}, // local-preferred
        {5, false, LocalGps::kPreferRemote, true, false, "local:1 remote:0", false},
        {5, true, LocalGps::kPreferRemoteUnavailable, true, false, "local:1 remote:0", false},
        {40, false, LocalGps::kPreferRemote, true, false, "local:1 remote:0", false}, // above 27: other
    };
    for (const Case& c : cases) {
        Fixture<LocalGps> f;
        f.want(0);
        if (c.remoteUnavailable)
            f.deliver(Machine::kRemote, 9);
        f.machine.handleWorkoutChange(c.type, f.now);
        EXPECT_EQ(f.machine.state(), LocalGps::Workout) << c.type;
        EXPECT_EQ(f.machine.workoutState(), c.workoutState) << c.type;
        EXPECT_EQ(f.machine.workoutForcesGpsOn(), c.forced) << c.type;
        EXPECT_EQ(f.delegate.stepCounts, c.steps) << c.type;
        EXPECT_EQ(f.delegate.sources(), c.sources) << c.type;
        EXPECT_EQ(f.delegate.motionAlarm, c.motionAlarm) << c.type;
        if (c.forced) {
            EXPECT_TRUE(f.delegate.includeMotion[Machine::kRemote]) << c.type;
        }
    }
}

// A workout that prefers the phone while the phone is away settles on "remote unavailable": the decision at
// every fix does not pass through "prefer remote" on its way there (a line each way at every fix).
TEST(QJStreamingAwareStateMachines, AWorkoutWithThePhoneAwayStaysRemoteUnavailableAtEveryFix) {
    pvtest::LogCapture log;
    Fixture<LocalGps> f;
    f.want(0);
    f.deliver(Machine::kRemote, 9);
    f.machine.handleWorkoutChange(23, f.now); // skiing: prefers the phone
    for (int fix = 0; fix < 5; ++fix) {
        f.at(f.now + 1);
        f.deliver(Machine::kLocal, 0);
        EXPECT_EQ(f.machine.workoutState(), LocalGps::kPreferRemoteUnavailable);
    }
    EXPECT_EQ(log.count("#Stream Changing workout state"), 1u);
}

TEST(QJStreamingAwareStateMachines, LocalGpsForcedGnssEndsAfter240Seconds) {
    Fixture<LocalGps> f;
    f.want(0);
    f.machine.setLocalGpsForbidden(false, f.now); // an assertion finer than 100 m
    f.machine.handleWorkoutChange(1, f.now);
    EXPECT_EQ(f.delegate.sources(), "local:0 remote:0");
    f.at(f.now + 239);
    EXPECT_TRUE(f.machine.workoutForcesGpsOn());
    f.at(1000 + 240);
    EXPECT_FALSE(f.machine.workoutForcesGpsOn());
    EXPECT_EQ(f.machine.workoutState(), LocalGps::kPreferRemote);
    EXPECT_EQ(f.delegate.sources(), "local:- remote:0");
}

// The phone standing still while the watch steps: the watch takes over after 30 s, the phone again 15 s
// after it moves.
TEST(QJStreamingAwareStateMachines, LocalGpsPedestrianMotionCompatibility) {
    Fixture<LocalGps> f;
    f.want(0);
    f.machine.handleWorkoutChange(2, f.now);
    f.at(f.now + 240); // forced GNSS over
    ASSERT_EQ(f.machine.workoutState(), LocalGps::kPreferRemote);

    f.machine.handleStepCount({.startTime = f.now, .entry = {}, .rawPace = 1.2}, f.now);
    f.machine.handleRemoteMotion(kMotionNotMoving, f.now);
    EXPECT_EQ(f.machine.workoutState(), LocalGps::kPreferRemote);
    const double still = f.now;
    f.at(still + 20);
    f.machine.handleStepCount({.startTime = f.now, .entry = {}, .rawPace = 1.2}, f.now);
    f.at(still + 30); // the motion-confidence timer
    EXPECT_EQ(f.machine.workoutState(), LocalGps::kPreferLocal);
    EXPECT_EQ(f.delegate.sources(), "local:1 remote:-");
    EXPECT_TRUE(f.delegate.motionAlarm);

    f.machine.handleRemoteMotion(kMotionMoving, f.now);
    EXPECT_EQ(f.machine.workoutState(), LocalGps::kPreferLocal);
    const double moving = f.now;
    f.at(moving + 15);
    EXPECT_EQ(f.machine.workoutState(), LocalGps::kPreferRemote);
    EXPECT_EQ(f.delegate.sources(), "local:- remote:0");
    EXPECT_FALSE(f.delegate.motionAlarm);

    // Without recent steps a still phone does not hand over.
    f.machine.handleRemoteMotion(kMotionNotMoving, f.now);
    f.at(f.now + 31);
    EXPECT_EQ(f.machine.workoutState(), LocalGps::kPreferRemote);
}

TEST(QJStreamingAwareStateMachines, LocalGpsWorkoutStartTimeFollowsTheClass) {
    Fixture<LocalGps> f;
    f.want(0);
    f.machine.handleWorkoutChange(1, 1000);
    f.machine.handleWorkoutChange(24, 1100); // another pedestrian type: same workout
    EXPECT_EQ(f.machine.workoutStartTime(), 1000);
    f.machine.handleWorkoutChange(19, 1200);
    EXPECT_EQ(f.machine.workoutStartTime(), 1200);
    f.machine.handleWorkoutChange(26, 1300);
    EXPECT_FALSE(f.machine.isInWorkout());
    EXPECT_EQ(f.machine.state(), LocalGps::kBestRemote);
}

TEST(QJStreamingAwareStateMachines, LocalGpsWorkoutFiltersFixesAndReadsMotionFromThePhone) {
    Fixture<LocalGps> f;
    f.want(0);
    f.machine.handleWorkoutChange(2, f.now);
    f.at(f.now + 240);
    f.delegate.forwarded.clear();
    f.deliver(Machine::kLocal, 0); // workout state 1: the local fix is dropped
    f.deliver(Machine::kRemote, 0, kMotionMoving);
    f.deliver(Machine::kLocal, 9); // not a location notification, but the phone delivers: not passed on
    EXPECT_EQ(f.delegate.forwarded, (Strings{"0 remote"}));
    ASSERT_FALSE(f.delegate.timers.empty());
}

TEST(QJStreamingAwareStateMachines, StartWithoutInterestTurnsIntoAStop) {
    Fixture<NoGps> f;
    f.machine.startLocationForSource(Machine::kRemote, defaultRegInfo());
    EXPECT_EQ(f.delegate.sources(), "local:- remote:-");
    EXPECT_EQ(f.machine.availability(Machine::kRemote), Machine::kStopped);
}

// One source's unavailability reaches the clients only once no other started source may still deliver:
// falling back to the other source is no loss of location, the other's losing it too is.
TEST(QJStreamingAwareStateMachines, LocalGpsPassesUnavailabilityOnlyWhenNoOtherSourceMayDeliver) {
    struct Row {
        const char* name;
        int wanted;
        int workout;
        Machine::LocationSource unavailable, delivering;
    };
    const Row rows[] = {
        {"best, phone away", 0, 26, Machine::kRemote, Machine::kLocal},
        {"reduced, local away", 1, 26, Machine::kLocal, Machine::kRemote},
        {"workout, phone away", 0, 5, Machine::kRemote, Machine::kLocal},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture<LocalGps> f;
        f.machine.handleWorkoutChange(row.workout, f.now - 1000); // past the forced-GNSS span
        f.want(row.wanted);
        f.deliver(row.unavailable, 9); // the other source joins, not heard from yet
        EXPECT_EQ(f.delegate.sources().find('-'), std::string::npos) << f.delegate.sources();
        EXPECT_TRUE(f.delegate.forwarded.empty());
        f.deliver(row.delivering, row.wanted);
        f.deliver(row.unavailable, 9); // while the other delivers
        EXPECT_EQ(f.delegate.forwarded.size(), 1u);
        f.deliver(row.delivering, 9); // and now the other is lost too
        ASSERT_EQ(f.delegate.forwarded.size(), 2u);
        EXPECT_EQ(f.delegate.forwarded[1].substr(0, 2), "9 ");
    }
}

// A workout's end moves best accuracy to the phone, which is away, and back to both sources: the phone's
// unavailability is not passed on while the watch's own source is starting again. Where the watch is the
// only started source (a local-preferred workout), its unavailability is.
TEST(QJStreamingAwareStateMachines, AWorkoutsEndWithThePhoneAwayTellsNoUnavailability) {
    for (int workout : {19, 5}) {
        SCOPED_TRACE(workout);
        Fixture<LocalGps> f;
        f.machine.handleWorkoutChange(workout, f.now - 1000);
        f.want(0);
        f.deliver(Machine::kRemote, 9);
        f.deliver(Machine::kLocal, 0);
        f.delegate.forwarded.clear();
        f.machine.handleWorkoutChange(0, f.now);
        f.deliver(Machine::kRemote, 9); // the phone's retained word, at the new registration
        EXPECT_EQ(f.machine.state(), LocalGps::kBestBoth);
        EXPECT_EQ(f.delegate.sources(), "local:1 remote:0");
        f.deliver(Machine::kLocal, 0);
        EXPECT_EQ(f.delegate.forwarded, (Strings{"0 local"}));
    }
    Fixture<LocalGps> f;
    f.machine.handleWorkoutChange(19, f.now - 1000);
    f.want(0);
    EXPECT_EQ(f.delegate.sources(), "local:1 remote:-");
    f.deliver(Machine::kLocal, 9);
    EXPECT_EQ(f.delegate.forwarded, (Strings{"9 local"}));
}

// Each state applied to the two sources in its order, with the motion alarm last, and the motion samples
// cleared only where the alarm goes off outside the workout and the best-accuracy states.
TEST(QJStreamingAwareStateMachines, LocalGpsStartProvidersByState) {
    struct Row {
        const char* name;
        std::function<void(Fixture<LocalGps>&)> setUp, last;
        int state;
        Strings steps;
        bool cleared;
    };
    auto want = [](int n) { return [n](Fixture<LocalGps>& f) { f.want(n); }; };
    auto workout = [](int type, double ago) {
        return [type, ago](Fixture<LocalGps>& f) { f.machine.handleWorkoutChange(type, f.now - ago); };
    };
    auto away = [](Machine::LocationSource s) { return [s](Fixture<LocalGps>& f) { f.deliver(s, 9); }; };
    auto fix = [](Fixture<LocalGps>& f) { f.deliver(Machine::kLocal, 1); };
    const Row rows[] = {
        {"nothing wanted", want(0), [](Fixture<LocalGps>& f) { f.want(0, false); }, LocalGps::kNone,
         {"stop local", "stop remote", "alarm off"}, true},
        {"best, phone away", want(0), away(Machine::kRemote), LocalGps::kBestBoth,
         {"start local", "start remote", "alarm off"}, false},
        {"best from the phone", [](Fixture<LocalGps>&) {}, want(0), LocalGps::kBestRemote,
         {"stop local", "start remote", "alarm off"}, false},
        {"reduced, local away", want(1), away(Machine::kLocal), LocalGps::kReducedBoth,
         {"start local", "start remote", "alarm off"}, true},
        {"reduced from the watch", [](Fixture<LocalGps>&) {}, want(1), LocalGps::kReducedLocal,
         {"start local", "stop remote", "alarm off"}, true},
        {"workout favouring the watch", want(0), workout(19, 0), LocalGps::Workout,
         {"start local", "stop remote", "alarm on"}, false},
        {"workout, GNSS forced on", want(0), workout(5, 0), LocalGps::Workout,
         {"start local", "start remote motion", "alarm off"}, false},
        {"workout favouring the phone",
         [](Fixture<LocalGps>& f) {
             f.machine.handleWorkoutChange(5, f.now - 1000); // past the forced-GNSS span
             f.want(0);
         },
         fix, LocalGps::Workout, {"stop local", "start remote motion", "alarm off"}, false},
        {"workout using both",
         [](Fixture<LocalGps>& f) {
             f.machine.handleWorkoutChange(5, f.now - 1000);
             f.want(0);
             f.deliver(Machine::kRemote, 9);
         },
         fix, LocalGps::Workout, {"start local", "start remote motion", "alarm off"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pvtest::LogCapture log;
        Fixture<LocalGps> f;
        EXPECT_TRUE(f.delegate.calls.empty()) << "a new machine starts and stops nothing";
        row.setUp(f);
        f.delegate.calls.clear();
        const size_t clearedBefore = log.count("#Stream Clearing motion sample data");
        row.last(f);
        EXPECT_EQ(f.machine.state(), row.state);
        EXPECT_EQ(f.delegate.steps(), row.steps);
        EXPECT_EQ(log.count("#Stream Clearing motion sample data") > clearedBefore, row.cleared);
    }
}

// Leaving a workout that favoured the watch goes back to favouring the phone; the same state again
// changes nothing and says nothing.
TEST(QJStreamingAwareStateMachines, LocalGpsLeavingTheWorkoutResetsTheWorkoutState) {
    pvtest::LogCapture log;
    Fixture<LocalGps> f;
    f.want(0);
    f.machine.handleWorkoutChange(19, f.now);
    ASSERT_EQ(f.machine.workoutState(), LocalGps::kPreferLocal);
    const size_t changes = log.count("#Stream Changing state");
    f.machine.handleWorkoutChange(19, f.now);
    EXPECT_EQ(log.count("#Stream Changing state"), changes);
    f.machine.handleWorkoutChange(0, f.now);
    EXPECT_EQ(f.machine.state(), LocalGps::kBestRemote);
    EXPECT_EQ(f.machine.workoutState(), LocalGps::kPreferRemote);
    EXPECT_EQ(log.count("#Stream Changing state"), changes + 1);
}
