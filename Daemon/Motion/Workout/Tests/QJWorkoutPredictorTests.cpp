// The workout predictor on the virtual clock: its transition table entry by entry (state, event, guard
// inputs, expected state and what it tells its owner), then the roads through the owner's feeds.
#include "Daemon/Motion/Workout/QJWorkoutPredictor.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/PlatformInfo/Tests/QJHardwareForTests.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/Tests/QJWorkoutInputsTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using P = QJWorkoutPredictor;
using N = QJWorkoutPredictor_Type::Notification;
using Data = QJWorkoutPredictor_Type::NotificationData;
// Seconds the virtual clock moves per epoch. The predictor counts its delays in epochs, so 70 of
// them are 179.2 s here.
constexpr double kEpoch = 2.56;
// Sent with every motion state, also with those that carry no escalation. What tells the two apart
// is the escalation time, which is 0 by default.
constexpr uint32_t kCoprocessorRunning = 64;
// Must differ from the all-zero id, because the tests take a zero session id as the sign that a
// session has ended.
const P::Uuid kSession{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Drives one predictor through the same feeds its owner uses and records what it reports back.
// Time moves only when a test advances the clock, so waits of minutes cost nothing and epoch
// counts come out the same on each run.
class WorkoutPredictor : public pvtest::VirtualClockTest {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    // The key has to be gone before the predictor is built, because a session id found in the
    // cache makes the new predictor report a de-escalation at once. Clearing fHeard last lets each
    // test start from silence.
    void SetUp() override {
        forgetSession();
        make();
        epoch(); // the sources have seen an epoch before anything escalates
        fHeard.clear();
    }
    // The predictor goes first, so it is no longer there when the key is removed. Resetting the
    // platform caches drops the hardware a test may have put in, which would otherwise reach the
    // tests after it.
    void TearDown() override {
        fPredictor.reset();
        forgetSession();
        QJPlatformInfo::resetCachesForTesting();
    }
    // The predictor reloads the cache's file: the file must lose the key too.
    static void forgetSession() {
        QJDaemonCache::instance()->clear(P::kSessionIdKey, -1);
        QJDaemonCache::instance()->store();
    }
    // Also serves as a daemon restart, since the cache is left as it is. The old predictor is
    // destroyed before the records are cleared, so nothing it says on its way out is kept, while
    // anything the new one reports from its constructor is. The restart test depends on that
    // order. The input sources are shared with the predictor before.
    void make() {
        fPredictor.reset();
        fHeard.clear();
        fEvents.clear();
        fPredictor = std::make_unique<P>(fInputs.sources, [this](N n, const Data& d) {
            fHeard.push_back({n, d});
            if (n == QJWorkoutPredictor_Type::kNotificationWorkoutEvent)
                fEvents.push_back(d.workoutEvent);
        });
    }
    // What the owner heard, as "E<event>:<workout type>" for workout events and "N<n>:<flag>" for
    // detection active (3), Wi-Fi scans (5) and escalation metrics (7).
    std::string heard() const {
        // Notifications outside this list, such as the one for device motion, give no token. An
        // empty string therefore means that none of the listed ones came, not that the owner heard
        // nothing. Tokens stand in the order of arrival, so comparing the string also checks the
        // order.
        std::string out;
        for (const auto& [n, d] : fHeard) {
            std::string token;
            if (n == QJWorkoutPredictor_Type::kNotificationWorkoutEvent)
                token = "E" + std::to_string(d.workoutEvent.eventType) + ":" +
                        std::to_string(d.workoutEvent.workoutType);
            else if (n == 3 || n == 5 || n == 7)
                token = "N" + std::to_string(int(n)) + ":" + std::to_string(int(d.flag));
            if (!token.empty())
                out += (out.empty() ? "" : " ") + token;
        }
        return out;
    }
    // One epoch, optionally with a tier-1 running escalation of the given time.
    void epoch(double escalationTime = 0) {
        // The clock moves before the state is stamped, so the state carries the time after the
        // step. A caller who wants the escalation at the state's own time has to add kEpoch, as
        // escalate() does.
        clock.advance(kEpoch);
        auto state = qjtest::WorkoutInputs::at<P::MotionState>(clock.absoluteTime());
        state.workoutDetectionTime = escalationTime;
        state.workoutDetectionType = kCoprocessorRunning;
        fPredictor->feedMotionStateUpdate(state);
    }
    // A pedestrian label with location services on and the calibration bundle authorized: the wait for
    // the indoor/outdoor answer, its detector up.
    void enterIndoorOutdoorWait() {
        // Both settings must be in place before the label arrives, because the label is what
        // decides between waiting and going straight to kLabelAvailable. The device must have the
        // capability as well, so callers run useIndoorOutdoorCapability first.
        fPredictor->setLocationServicesEnabled(true);
        fPredictor->setMotionCalibrationAuthorization(1);
        escalate();
        label(1, 1);
    }
    // An epoch whose escalation is as old as the given age.
    void escalate(double age = 0) { epoch(clock.absoluteTime() + kEpoch - age); }
    // Takes the way a labeler's own result takes, through the component notification, so the label
    // is stored and judged as a real one. The clock does not move, and several labels in a row
    // share one time.
    void label(int32_t type, int32_t confidence) {
        Data d;
        d.label = {clock.absoluteTime(), type, confidence};
        fPredictor->onComponentNotification(QJWorkoutPredictor_Type::kNotificationLabelerUpdate, d);
    }
    // Carries kSession unless told otherwise. Tests about the session id pass their own, either
    // the predicted one or a zero one.
    static QJWorkoutPredictor::Settings userWorkout(int32_t type, const P::Uuid& id = kSession) {
        QJWorkoutPredictor::Settings s;
        s.sessionId = id;
        s.workoutType = type;
        return s;
    }
    // Devices with and without the indoor/outdoor capability (bit 39); false when none is known.
    static bool useIndoorOutdoorCapability(bool on) {
        // A false return leaves the hardware as it was, and the caller must then skip. On success
        // the override stays until the caches are reset, which TearDown does at the latest.
        const auto hardware = qjHardwareWithMotionCapability(39, on);
        if (!hardware)
            return false;
        QJPlatformInfo::resetCachesForTesting(hardware);
        return true;
    }

    // Declared before fPredictor, which works on these sources: members are destroyed in reverse
    // order, so the predictor is gone before they are.
    qjtest::WorkoutInputs fInputs;
    std::unique_ptr<P> fPredictor;
    // Holds every notification in order, while fEvents below keeps just the workout events, for
    // tests that need their session id or type. Both must outlive no predictor that could still
    // call back, which is why make() and TearDown reset it explicitly.
    std::vector<std::pair<N, Data>> fHeard;
    std::vector<QJMotionStateMediator_Type::WorkoutEvent> fEvents;
};

// ---- the table ----

struct Inputs {
    bool start = true, stop = true;
    // Any value but 0 acts like a switched-off preference in the rows: 1 keeps an escalation from
    // leaving kInit, and 2 sends a user start to kWorkoutConfirmedStopDisabled although stop
    // alerts are on.
    int32_t condition = 0;
    int32_t confidence = 1;      // of the stored label
    // Entries 19 to 21 show how this works with the delay and the confidence. At a delay of 70 a
    // confident label starts the workout at 70 epochs. An unconfident one still waits at 115 and
    // gives up at 116, which is 46 epochs past the delay.
    int32_t epochs = 0;          // since the escalation
    int32_t delay = P::kNoDelay; // start-reminder delay
    bool muted = false;          // a mute of the predicted type and location in force
    // Matters most after a stop. A 17 counts as the same workout as the user's 2 and takes the
    // stop back in entry 55, while a 1 is another workout and leaves kWorkoutStopped as it is.
    int32_t labelType = 2;       // of an ELabelerUpdate
    int32_t userType = 2;        // of the started workout (states 5 to 8 and EUserStartedWorkout)
    // Entries 58 and 59 compare this with the detected location: chosen 2 and detected 2 take the
    // stop back, chosen 2 and detected 1 return to kWorkoutStopped.
    int32_t userLocation = 0;    // chosen by the user
    int32_t eventLocation = 0;   // of an ELocationTypeUpdate
    // Decides where a pedestrian label leads. With it, label 1 goes to the indoor/outdoor wait
    // (entry 6); without it, the same label goes to kLabelAvailable (entry 7).
    bool indoorOutdoor = false;  // capability 39, location services on, calibration authorized
};

// One event fired from one forced state. Several rows may share an entry when different inputs
// lead to it, and rows with entry 0 expect the state to stay and the owner to hear nothing.
struct Row {
    int entry; // of the table (0: no entry takes the event)
    P::State from;
    P::Event event;
    Inputs in;
    P::State to;
    const char* heard;
};

// Takes a plain function pointer, to which a lambda without captures converts. An edit can
// therefore change only the Inputs it is handed, and each row stays independent of the others.
Inputs with(void (*edit)(Inputs&)) {
    Inputs in;
    edit(in);
    return in;
}

// Each row gets a new predictor, has its prediction and state written directly, fires a single
// event and compares the new state and the exact notifications. No road has to be walked to reach
// a state, so a wrong entry shows up alone. The price is that the setup must fill in by hand
// whatever the real road would have left behind.
TEST_F(WorkoutPredictor, EveryEntryOfTheTransitionTable) {
    // clang-format off
    const Row rows[] = {
        {1, P::kInit, P::EApEscalation, {}, P::kWaitForLabel, "N3:1 N7:0 E5:25"},
        {0, P::kInit, P::EApEscalation, with([](Inputs& i) { i.start = false; }), P::kInit, ""},
        {0, P::kInit, P::EApEscalation, with([](Inputs& i) { i.condition = 1; }), P::kInit, ""},
        {2, P::kInit, P::EUserStartedWorkout, {}, P::kWorkoutConfirmedStopEnabled, "E0:2"},
        {3, P::kInit, P::EUserStartedWorkout, with([](Inputs& i) { i.stop = false; }), P::kWorkoutConfirmedStopDisabled, "E0:2"},
        {3, P::kInit, P::EUserStartedWorkout, with([](Inputs& i) { i.condition = 2; }), P::kWorkoutConfirmedStopDisabled, "E0:2"},
        {4, P::kWaitForLabel, P::EUserStartedWorkout, {}, P::kWorkoutConfirmedStopEnabled, "E0:2"},
        {5, P::kWaitForLabel, P::EUserStartedWorkout, with([](Inputs& i) { i.stop = false; }), P::kWorkoutConfirmedStopDisabled, "N3:1 E0:2"},
        {6, P::kWaitForLabel, P::ELabelerUpdate, with([](Inputs& i) { i.labelType = 1; i.indoorOutdoor = true; }), P::kLabelAvailableWaitForIndoorOutdoor, "N5:1"},
        {7, P::kWaitForLabel, P::ELabelerUpdate, {}, P::kLabelAvailable, ""},
        {7, P::kWaitForLabel, P::ELabelerUpdate, with([](Inputs& i) { i.labelType = 1; }), P::kLabelAvailable, ""},
        {8, P::kWaitForLabel, P::EStopDetected, {}, P::kInit, "E5:0 N7:1 N3:0"},
        {9, P::kWaitForLabel, P::EPreferenceChanged, {}, P::kWaitForLabel, ""},
        {10, P::kWaitForLabel, P::EPreferenceChanged, with([](Inputs& i) { i.start = false; }), P::kInit, "E5:0 N3:0"},
        {11, P::kWaitForLabel, P::EMuteAlert, {}, P::kInit, "E6:25 E5:0 N3:0"},
        {12, P::kLabelAvailable, P::EUserStartedWorkout, {}, P::kWorkoutConfirmedStopEnabled, "E0:2"},
        {13, P::kLabelAvailable, P::EUserStartedWorkout, with([](Inputs& i) { i.stop = false; }), P::kWorkoutConfirmedStopDisabled, "N3:1 E0:2"},
        {14, P::kLabelAvailable, P::EStopDetected, {}, P::kInit, "E5:0 N7:1 N3:0"},
        {15, P::kLabelAvailable, P::ELabelerUpdate, {}, P::kLabelAvailable, ""},
        {16, P::kLabelAvailable, P::EPreferenceChanged, {}, P::kLabelAvailable, ""},
        {17, P::kLabelAvailable, P::EPreferenceChanged, with([](Inputs& i) { i.start = false; }), P::kInit, "E5:0 N3:0"},
        {18, P::kLabelAvailable, P::EStartReminderDelayExpired, with([](Inputs& i) { i.muted = true; }), P::kInit, "E5:0 N3:0"},
        {19, P::kLabelAvailable, P::EStartReminderDelayExpired, with([](Inputs& i) { i.delay = 70; i.epochs = 70; }), P::kWorkoutStarted, "E5:2"},
        {20, P::kLabelAvailable, P::EStartReminderDelayExpired, with([](Inputs& i) { i.confidence = 0; i.delay = 70; i.epochs = 115; }), P::kLabelAvailable, ""},
        {21, P::kLabelAvailable, P::EStartReminderDelayExpired, with([](Inputs& i) { i.confidence = 0; i.delay = 70; i.epochs = 116; }), P::kInit, "E5:0 N3:0"},
        {22, P::kLabelAvailable, P::EMuteAlert, {}, P::kInit, "E6:2 E5:0 N3:0"},
        {23, P::kLabelAvailableWaitForIndoorOutdoor, P::EUserStartedWorkout, {}, P::kWorkoutConfirmedStopEnabled, "E0:2 N5:0"},
        {24, P::kLabelAvailableWaitForIndoorOutdoor, P::EUserStartedWorkout, with([](Inputs& i) { i.stop = false; }), P::kWorkoutConfirmedStopDisabled, "N3:1 E0:2"},
        {25, P::kLabelAvailableWaitForIndoorOutdoor, P::EStopDetected, {}, P::kInit, "E5:0 N7:1 N3:0"},
        {26, P::kLabelAvailableWaitForIndoorOutdoor, P::ELabelerUpdate, with([](Inputs& i) { i.labelType = 19; }), P::kLabelAvailable, ""},
        {27, P::kLabelAvailableWaitForIndoorOutdoor, P::ELabelerUpdate, with([](Inputs& i) { i.labelType = 1; }), P::kLabelAvailableWaitForIndoorOutdoor, ""},
        {28, P::kLabelAvailableWaitForIndoorOutdoor, P::ELocationTypeUpdate, {}, P::kLabelAvailable, ""},
        {29, P::kLabelAvailableWaitForIndoorOutdoor, P::EPreferenceChanged, {}, P::kLabelAvailableWaitForIndoorOutdoor, ""},
        {30, P::kLabelAvailableWaitForIndoorOutdoor, P::EPreferenceChanged, with([](Inputs& i) { i.start = false; }), P::kInit, "E5:0 N3:0"},
        {31, P::kLabelAvailableWaitForIndoorOutdoor, P::EMuteAlert, {}, P::kInit, "E6:2 E5:0 N3:0"},
        {32, P::kWorkoutStarted, P::EUserStartedWorkout, {}, P::kWorkoutConfirmedStopEnabled, "E0:2"},
        {33, P::kWorkoutStarted, P::EUserStartedWorkout, with([](Inputs& i) { i.stop = false; }), P::kWorkoutConfirmedStopDisabled, "N3:1 E0:2"},
        {34, P::kWorkoutStarted, P::EStopDetected, {}, P::kInit, "E5:0 N7:1 N3:0"},
        {35, P::kWorkoutStarted, P::EMuteAlert, {}, P::kInit, "E6:2 E5:0 N3:0"},
        {36, P::kWorkoutStarted, P::EPreferenceChanged, {}, P::kWorkoutStarted, ""},
        {37, P::kWorkoutStarted, P::EPreferenceChanged, with([](Inputs& i) { i.start = false; }), P::kInit, "E5:0 N3:0"},
        {38, P::kWorkoutConfirmedStopDisabled, P::EWorkoutPaused, {}, P::kWorkoutConfirmedStopDisabled, "E2:2"},
        {39, P::kWorkoutConfirmedStopDisabled, P::EWorkoutResumed, {}, P::kWorkoutConfirmedStopDisabled, "E3:2"},
        {40, P::kWorkoutConfirmedStopDisabled, P::EUserEndedWorkout, {}, P::kInit, "E1:2 N3:0"},
        {41, P::kWorkoutConfirmedStopDisabled, P::EPreferenceChanged, {}, P::kWorkoutConfirmedStopEnabled, ""},
        {0, P::kWorkoutConfirmedStopDisabled, P::EPreferenceChanged, with([](Inputs& i) { i.stop = false; }), P::kWorkoutConfirmedStopDisabled, ""},
        {42, P::kWorkoutConfirmedStopEnabled, P::EWorkoutPaused, {}, P::kWorkoutConfirmedStopEnabled, "E2:2"},
        {43, P::kWorkoutConfirmedStopEnabled, P::EWorkoutResumed, {}, P::kWorkoutConfirmedStopEnabled, "E3:2"},
        {44, P::kWorkoutConfirmedStopEnabled, P::EUserEndedWorkout, {}, P::kInit, "E1:2 N3:0"},
        {45, P::kWorkoutConfirmedStopEnabled, P::EStopDetected, {}, P::kWorkoutStopped, "E4:2"},
        {46, P::kWorkoutConfirmedStopEnabled, P::EPreferenceChanged, {}, P::kWorkoutConfirmedStopEnabled, ""},
        {47, P::kWorkoutConfirmedStopEnabled, P::EPreferenceChanged, with([](Inputs& i) { i.stop = false; }), P::kWorkoutConfirmedStopDisabled, "N3:1"},
        {48, P::kWorkoutStopped, P::EWorkoutPaused, {}, P::kWorkoutStopped, "E2:2"},
        {49, P::kWorkoutStopped, P::EWorkoutResumed, {}, P::kWorkoutStopped, "E3:2"},
        {50, P::kWorkoutStopped, P::EUserEndedWorkout, {}, P::kInit, "E1:2 N3:0"},
        {51, P::kWorkoutStopped, P::EMuteAlert, {}, P::kWorkoutConfirmedStopEnabled, ""},
        {52, P::kWorkoutStopped, P::EPreferenceChanged, {}, P::kWorkoutStopped, ""},
        {53, P::kWorkoutStopped, P::EPreferenceChanged, with([](Inputs& i) { i.stop = false; }), P::kWorkoutConfirmedStopDisabled, "N3:1"},
        {54, P::kWorkoutStopped, P::ELabelerUpdate, with([](Inputs& i) { i.userType = 16; i.labelType = 1; i.userLocation = 2; i.indoorOutdoor = true; }), P::kConfirmStopRetraction, "N5:1"},
        {55, P::kWorkoutStopped, P::ELabelerUpdate, with([](Inputs& i) { i.labelType = 17; }), P::kWorkoutConfirmedStopEnabled, "E5:2"},
        {0, P::kWorkoutStopped, P::ELabelerUpdate, with([](Inputs& i) { i.labelType = 1; }), P::kWorkoutStopped, ""},
        {56, P::kConfirmStopRetraction, P::EWorkoutPaused, {}, P::kConfirmStopRetraction, "E2:2"},
        {57, P::kConfirmStopRetraction, P::EWorkoutResumed, {}, P::kConfirmStopRetraction, "E3:2"},
        {58, P::kConfirmStopRetraction, P::ELocationTypeUpdate, with([](Inputs& i) { i.userLocation = 2; i.eventLocation = 2; }), P::kWorkoutConfirmedStopEnabled, "E5:2"},
        {59, P::kConfirmStopRetraction, P::ELocationTypeUpdate, with([](Inputs& i) { i.userLocation = 2; i.eventLocation = 1; }), P::kWorkoutStopped, ""},
        {60, P::kConfirmStopRetraction, P::EMuteAlert, {}, P::kWorkoutConfirmedStopDisabled, "N3:1"},
        {61, P::kConfirmStopRetraction, P::EUserEndedWorkout, {}, P::kInit, "E1:2 N3:0"},
    };
    // clang-format on
    std::vector<bool> covered(62, false);
    for (const Row& row : rows) {
        SCOPED_TRACE("entry " + std::to_string(row.entry) + " from " + std::to_string(int(row.from)));
        const Inputs& in = row.in;
        // The capability is put in place before make(), so the predictor is built on the hardware
        // the row needs. A skipped row does not mark its entry as covered, which is why the check
        // at the end leaves out 6 and 54.
        if (in.indoorOutdoor && !useIndoorOutdoorCapability(true))
            continue; // no device of the profile has the capability
        make();
        fPredictor->feedAlertPreferences(in.start, in.stop); // in kInit: nothing takes it
        fPredictor->inputs().fBodyMetrics.condition = in.condition;
        if (in.indoorOutdoor) {
            fPredictor->setLocationServicesEnabled(true);
            fPredictor->setMotionCalibrationAuthorization(0);
        }
        const double now = clock.absoluteTime();
        // In kInit there is no session, so rows from there keep the empty prediction of a new
        // predictor. The others get what an escalation would have left.
        if (row.from != P::kInit) {
            auto& p = fPredictor->predictionForTesting();
            p.sessionId = kSession;
            p.escalatedWorkoutType = 2;
            // Before a label arrives the prediction is still 25, which the rows show in what is
            // heard: a mute in kWaitForLabel gives E6:25, and one after a label gives E6:2.
            p.predictedWorkoutType = row.from == P::kWaitForLabel ? 25 : 2;
            p.labelConfidence = in.confidence;
            p.epochsSinceEscalation = in.epochs;
            p.startReminderDelayEpochs = in.delay;
            p.startTime = now - 100;
            // Relies on the order of the states: the four with a workout the user started must
            // have the highest values, beginning with kWorkoutConfirmedStopEnabled. A state added
            // in between or a changed order would give the user's type to the wrong rows.
            if (row.from >= P::kWorkoutConfirmedStopEnabled) {
                p.userWorkoutType = in.userType;
                p.userLocationType = in.userLocation;
            }
        }
        // Type 2 and location 0 are those of the row's prediction, and the mute is 10 s into its
        // 1800 s. It thus applies, and the expired delay ends in kInit (entry 18) where it would
        // otherwise start a workout.
        if (in.muted) {
            auto& m = fPredictor->mutedPredictionForTesting();
            m.predictedWorkoutType = 2;
            m.detectedLocationType = 0;
            m.muteTime = now - 10;
            m.muteInterval = 1800;
        }
        // Comes after the prediction is complete. The record is cleared next, so the comparison
        // sees only what the event itself causes.
        fPredictor->setStateForTesting(row.from);
        fHeard.clear();

        const P::EscalationData escalation{now, 2};
        // The confidence is always 1 here. The confidence a row sets is that of the label stored
        // earlier, not of the one arriving.
        const P::LabelData label{in.labelType, 1, now};
        QJWorkoutStopDetectionEvent stop;
        stop.reason = 1;
        stop.timestamp = now - 5;
        const P::UserStartData start{kSession, now, in.userType, in.userLocation};
        const P::TimeData time{now};
        const P::MuteData mute{now, 1800};
        const P::LocationData location{in.eventLocation};
        // The pointer carries no type, so the event alone tells the predictor which structure to
        // read. Each case must hand over exactly the one its event expects. EPreferenceChanged and
        // EStartReminderDelayExpired carry no data and keep the null. The structures above live
        // until the event has been handled.
        const void* data = nullptr;
        switch (row.event) {
        case P::EApEscalation:
            data = &escalation;
            break;
        case P::ELabelerUpdate:
            data = &label;
            break;
        case P::EStopDetected:
            data = &stop;
            break;
        case P::EUserStartedWorkout:
            data = &start;
            break;
        case P::EUserEndedWorkout:
        case P::EWorkoutResumed:
        case P::EWorkoutPaused:
            data = &time;
            break;
        case P::ELocationTypeUpdate:
            data = &location;
            break;
        case P::EMuteAlert:
            data = &mute;
            break;
        default:
            break;
        }
        fPredictor->fireForTesting(row.event, data);
        EXPECT_EQ(int(fPredictor->state()), int(row.to));
        // The whole string has to match, so a missing, additional or reordered notification fails
        // the row. An empty string asks for silence.
        EXPECT_EQ(heard(), row.heard);
        // Whichever way a session ends, its id must go with it. Rows that stay in kInit had none
        // from the start and pass as well.
        if (row.to == P::kInit) {
            EXPECT_EQ(fPredictor->prediction().sessionId, P::Uuid{});
        }
        // Index 0 collects the rows that no entry takes and is not looked at later. The vector has
        // 62 places so that entries 1 to 61 can serve as indexes.
        covered[size_t(row.entry)] = true;
        QJPlatformInfo::resetCachesForTesting();
    }
    for (int entry = 1; entry <= 61; ++entry)
        if (entry != 6 && entry != 54) { // these need the capability some profiles lack
            EXPECT_TRUE(covered[size_t(entry)]) << "entry " << entry;
        }
}

// ---- the roads through the feeds ----

TEST_F(WorkoutPredictor, EscalationsAreFilteredByTimeAndByTheLastUserEnd) {
    // Equal to the time of the first state, as epoch() adds kEpoch before stamping it. The second
    // call sends a state 2.56 s later with the same escalation time, which must not count as a new
    // escalation: the owner hears one set of notifications, not two.
    const double escalation = clock.absoluteTime() + kEpoch;
    epoch(escalation);
    epoch(escalation); // the same escalation time again
    EXPECT_EQ(heard(), "N3:1 N7:0 E5:25");
    EXPECT_EQ(fPredictor->state(), P::kWaitForLabel);

    // A workout the user starts and ends; an escalation not after its end is refused.
    fPredictor->feedUserWorkoutStart(userWorkout(2));
    clock.advance(60);
    fPredictor->feedUserWorkoutStop();
    // Read after the stop, so this time survives the return to kInit although the session does
    // not. Later escalations are measured against it.
    const double end = fPredictor->prediction().lastUserEndTime;
    EXPECT_EQ(fPredictor->state(), P::kInit);
    fHeard.clear();
    // The state itself is 2.56 s after the end here, but its escalation time equals the end and is
    // refused. One second later is enough to be accepted, so the comparison is strict and uses the
    // escalation's time, not the state's.
    epoch(end);
    EXPECT_EQ(fPredictor->state(), P::kInit);
    epoch(end + 1);
    EXPECT_EQ(fPredictor->state(), P::kWaitForLabel);
}

TEST_F(WorkoutPredictor, AnOldEscalationCountsItsEpochsSoTheRunningReminderComesEarlier) {
    escalate(100);
    // 100 s make 39.06 epochs, of which the 39 whole ones count. The delay of 70 is known from the
    // escalation on, before any label has arrived.
    EXPECT_EQ(fPredictor->prediction().epochsSinceEscalation, 39);
    EXPECT_EQ(fPredictor->prediction().startReminderDelayEpochs, 70);
    label(2, 1);
    ASSERT_EQ(fPredictor->state(), P::kLabelAvailable);
    int epochs = 0;
    while (fPredictor->state() == P::kLabelAvailable && epochs < 100) {
        epoch();
        ++epochs;
    }
    // The 39 epochs credited at the escalation leave 70 - 39 = 31 to go. The label itself takes no
    // time. The loop's limit of 100 only keeps a broken countdown from running forever.
    EXPECT_EQ(epochs, 31);
    EXPECT_EQ(fPredictor->state(), P::kWorkoutStarted);
    ASSERT_FALSE(fEvents.empty());
    EXPECT_EQ(fEvents.back().eventType, 5);
    EXPECT_EQ(fEvents.back().workoutType, 2);
    // With the workout started the label has done its work, and the labeler is retired.
    EXPECT_FALSE(fPredictor->hasLabeler());
}

TEST_F(WorkoutPredictor, PendingAndNoWorkoutLabelsAreStoredButFireNothing) {
    escalate();
    const auto before = fPredictor->state();
    // Neither type names a workout to predict, so the state must not move. Both are still appended
    // to the smoothed classifications, which the count of 2 below confirms.
    for (int32_t type : {25, 0}) {
        label(type, 1);
        EXPECT_EQ(fPredictor->state(), before);
    }
    const auto& smoothed = fInputs.sources.tier2SmoothedClassification().entries();
    EXPECT_EQ(smoothed.size(), 2u);
}

TEST_F(WorkoutPredictor, AnUnconfidentLabelWaitsOutTheGraceThenDeEscalates) {
    escalate();
    label(2, 0);
    int epochs = 0;
    while (fPredictor->state() == P::kLabelAvailable && epochs < 200) {
        epoch();
        ++epochs;
    }
    // The delay of 70 passes without a start because the confidence is 0, and the session lives
    // for 46 more epochs in which a better label could come. This reaches through real epochs the
    // boundary that entries 20 and 21 set by hand.
    EXPECT_EQ(epochs, 70 + 46);
    EXPECT_EQ(fPredictor->state(), P::kInit);
    ASSERT_FALSE(fEvents.empty());
    // A workout event of type 0 is how the owner learns that the predicted session is over.
    EXPECT_EQ(fEvents.back().workoutType, 0);
}

TEST_F(WorkoutPredictor, AMuteCoversOnlyTheSameTypeAndLocationForItsInterval) {
    struct Case {
        int32_t type, location;
        double elapsed;
        P::State to;
    };
    const Case cases[] = {
        {2, 0, 100, P::kInit},            // muted
        {2, 0, 1801, P::kWorkoutStarted}, // the interval is over
        {1, 0, 100, P::kWorkoutStarted},  // another type (the label is walking)
        {2, 1, 100, P::kWorkoutStarted},  // another location
    };
    // In each round a type 2 prediction is dismissed, which mutes it for 1800 s, and a second
    // session is then brought to its reminder. It either starts the workout or, when the mute
    // applies, falls back to kInit.
    for (const auto& c : cases) {
        make();
        escalate();
        label(2, 1);
        fPredictor->feedUserDismissedAlert(clock.absoluteTime(), 1800); // de-escalates, muting running
        ASSERT_EQ(fPredictor->state(), P::kInit);
        EXPECT_EQ(fPredictor->mutedPrediction().predictedWorkoutType, 2);
        clock.advance(c.elapsed);
        escalate();
        // The third case needs a prediction that differs from the mute without a longer delay.
        // Type 1 would wait 234 epochs, so the label is 19, with 70 like type 2, and the mute is
        // rewritten to type 1 instead.
        label(c.type == 2 ? 2 : 19, 1); // a 70-epoch type either way
        // Written after the label and straight into the prediction, so no indoor/outdoor detector
        // is needed to obtain a location. Only the case with location 1 then differs from the
        // mute's 0.
        fPredictor->predictionForTesting().detectedLocationType = c.location;
        if (c.type != 2)
            fPredictor->mutedPredictionForTesting().predictedWorkoutType = c.type;
        // One short of the delay of 70, so the single epoch that follows makes the reminder due
        // and the mute is consulted there.
        fPredictor->predictionForTesting().epochsSinceEscalation = 69;
        epoch();
        EXPECT_EQ(fPredictor->state(), c.to) << c.type << "," << c.location << "," << c.elapsed;
    }
}

TEST_F(WorkoutPredictor, AUserStartKeepsThePredictedStartOnlyInThePredictedSession) {
    for (bool sameSession : {true, false}) {
        make();
        const double escalation = clock.absoluteTime() + kEpoch;
        epoch(escalation);
        const P::Uuid predicted = fPredictor->prediction().sessionId;
        clock.advance(30);
        P::Uuid other = predicted;
        // Flipping the bits of one byte guarantees an id that differs from the predicted one,
        // whatever that happens to be.
        other[0] ^= 0xFF;
        fPredictor->feedUserWorkoutStart(userWorkout(2, sameSession ? predicted : other));
        ASSERT_EQ(fPredictor->state(), P::kWorkoutConfirmedStopEnabled);
        // When the user accepts the predicted session, the workout reaches back to the escalation,
        // 30 s before. A start under another id is a workout of its own and begins now. The
        // session takes over the id of the start in both cases.
        EXPECT_EQ(fPredictor->prediction().startTime, sameSession ? escalation : clock.absoluteTime());
        EXPECT_EQ(fPredictor->prediction().sessionId, sameSession ? predicted : other);
        ASSERT_FALSE(fEvents.empty());
        EXPECT_EQ(fEvents.back().eventType, 0);
        // Ends the session, so the next round's predictor finds none left open in the cache and
        // begins with a clean record.
        fPredictor->feedUserWorkoutStop();
    }
}

TEST_F(WorkoutPredictor, PausesAndResumesRepeatNoEventAndAreDroppedBeforeAStart) {
    QJMotionCoprocessorInterface::ActivePedState paused;
    paused.state = 1;
    auto moving = paused;
    moving.state = 2;
    fPredictor->feedActivePedestrianState(paused); // kInit: dropped
    EXPECT_EQ(heard(), "");
    fPredictor->feedUserWorkoutStart(userWorkout(2));
    fHeard.clear();
    // Five states give three events: the first pause, the change to moving and the change back.
    // Repeats are dropped because the predictor compares with the pause state it already has.
    for (const auto& s : {paused, paused, moving, moving, paused})
        fPredictor->feedActivePedestrianState(s);
    // Skiing shares that pause state. It is paused from the loop above, so true resumes, the first
    // false pauses again and the second changes nothing, which adds E3 and E2.
    fPredictor->feedSkiState(true);
    fPredictor->feedSkiState(false);
    fPredictor->feedSkiState(false);
    EXPECT_EQ(heard(), "E2:2 E3:2 E2:2 E3:2 E2:2");
}

TEST_F(WorkoutPredictor, ASessionLeftInTheCacheIsDeEscalatedFirstAfterARestart) {
    escalate();
    const P::Uuid open = fPredictor->prediction().sessionId;
    std::string stored;
    ASSERT_TRUE(QJDaemonCache::instance()->get(P::kSessionIdKey, stored));
    // The id is stored as text: 32 hexadecimal digits for its 16 bytes and 4 hyphens make 36
    // characters.
    EXPECT_EQ(stored.size(), 36u);
    fPredictor.reset(); // the daemon goes away with the session open
    make();
    // Nothing has been fed since make(), so this event comes from the constructor. It ends the old
    // session under the old id, by which the owner can match it to what it heard before the
    // restart.
    ASSERT_FALSE(fEvents.empty());
    EXPECT_EQ(fEvents.front().eventType, 5);
    EXPECT_EQ(fEvents.front().workoutType, 0);
    EXPECT_EQ(fEvents.front().sessionId, open);
    // The key is removed once the session has been closed, so a further restart does not report it
    // again.
    EXPECT_FALSE(QJDaemonCache::instance()->get(P::kSessionIdKey, stored));
    EXPECT_EQ(fPredictor->prediction().sessionId, P::Uuid{});

    // Text that is no UUID is left alone.
    QJDaemonCache::instance()->set(P::kSessionIdKey, "not-a-uuid");
    // The value has to reach the file, because the new predictor reloads the cache from there and
    // would otherwise not see the text.
    QJDaemonCache::instance()->store();
    make();
    EXPECT_TRUE(fEvents.empty());
}

TEST_F(WorkoutPredictor, FoldsVariantsAndKnowsTheReminderDelays) {
    // Variants fold to one type so that they compare as the same workout: 16 and 20 count as 1,
    // and 17 and 21 as 2. A stop can thus be taken back by a label that names only a variant.
    // Types such as 19 and 27 stand for themselves.
    const std::pair<int32_t, int32_t> canonical[] = {{0, 26}, {28, 26}, {4, 3},  {5, 3},   {11, 10}, {16, 1},
                                                     {20, 1}, {17, 2},  {21, 2}, {19, 19}, {27, 27}};
    for (auto [type, folded] : canonical)
        EXPECT_EQ(P::canonicalWorkoutType(type), folded) << type;
    // In epochs of 2.56 s, 234 are about 599 s and 70 about 179 s. Types without a reminder, and
    // values such as -1 and 29, give kNoDelay, so callers need not check the range first.
    const std::pair<int32_t, int32_t> delays[] = {
        {1, 234}, {2, 70}, {14, 70}, {19, 70}, {3, P::kNoDelay}, {-1, P::kNoDelay}, {29, P::kNoDelay}};
    for (auto [type, delay] : delays)
        EXPECT_EQ(P::getDelayInEpochsForStartRemindersForLabel(type), delay) << type;
}

TEST_F(WorkoutPredictor, TheIndoorOutdoorWaitBringsItsDetectorsUpAndANonPedestrianLabelEndsIt) {
    if (!useIndoorOutdoorCapability(true))
        GTEST_SKIP() << "no device profile with the indoor/outdoor capability";
    fPredictor->setLocationServicesEnabled(true);
    fPredictor->setMotionCalibrationAuthorization(1);
    escalate();
    // Drops the notifications of the escalation, so that the two comparisons below show just the
    // Wi-Fi scans going on with the wait and off with its end.
    fHeard.clear();
    label(1, 1);
    EXPECT_EQ(fPredictor->state(), P::kLabelAvailableWaitForIndoorOutdoor);
    EXPECT_TRUE(fPredictor->hasIndoorOutdoorDetector());
    EXPECT_TRUE(fPredictor->hasTurnDetector());
    EXPECT_EQ(heard(), "N5:1");
    epoch(); // the detector runs beside its turn detector
    // Type 19 is not a pedestrian workout, so the question of indoor or outdoor no longer matters.
    // The detector is retired without having answered, and the scans it needed stop with it.
    label(19, 1);
    EXPECT_EQ(fPredictor->state(), P::kLabelAvailable);
    EXPECT_FALSE(fPredictor->hasIndoorOutdoorDetector());
    EXPECT_EQ(heard(), "N5:1 N5:0");
}

// Unforced, the detector answers through its callback at its time limit (150 s after its bringup),
// with whatever type it has by then, and the predictor leaves the wait and retires it.
TEST_F(WorkoutPredictor, TheIndoorOutdoorTimeLimitAnswersThroughTheCallback) {
    if (!useIndoorOutdoorCapability(true))
        GTEST_SKIP() << "no device profile with the indoor/outdoor capability";
    enterIndoorOutdoorWait();
    ASSERT_EQ(fPredictor->state(), P::kLabelAvailableWaitForIndoorOutdoor);
    // label() does not move the clock, so this is still the time at which the detector came up,
    // and the limit can be measured from here.
    const double broughtUp = clock.absoluteTime();
    fHeard.clear();
    while (fPredictor->hasIndoorOutdoorDetector() && clock.absoluteTime() - broughtUp < 200)
        epoch();
    EXPECT_FALSE(fPredictor->hasIndoorOutdoorDetector());
    EXPECT_GT(clock.absoluteTime() - broughtUp, 150);
    // The test sees the clock only in steps of 2.56 s: 58 epochs make 148.48 s and 59 make 151.04
    // s. The end can therefore be seen up to one epoch after the limit but not before it.
    EXPECT_LE(clock.absoluteTime() - broughtUp, 150 + kEpoch);
    EXPECT_EQ(fPredictor->state(), P::kLabelAvailable);
    EXPECT_EQ(fPredictor->prediction().detectedLocationType, 0) << "no evidence came in";
    EXPECT_NE(heard().find("N5:0"), std::string::npos) << heard();
}

// A motion state older than the one before (the coprocessor's clock set back) resets the detector: its
// epochs count again from the next step, while its time limit still counts from its bringup.
TEST_F(WorkoutPredictor, AnEarlierMotionStateRestartsTheIndoorOutdoorEvidenceNotItsTimeLimit) {
    if (!useIndoorOutdoorCapability(true))
        GTEST_SKIP() << "no device profile with the indoor/outdoor capability";
    enterIndoorOutdoorWait();
    ASSERT_EQ(fPredictor->state(), P::kLabelAvailableWaitForIndoorOutdoor);
    const double broughtUp = clock.absoluteTime();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Separates the two clocks: the step entry is stamped with the virtual clock, which always
    // goes forward, while the motion state takes whatever time the test gives it. The detector
    // thus keeps receiving evidence while the motion states go back.
    auto stepAndEpoch = [this](double stateTime) {
        clock.advance(kEpoch);
        auto step = qjtest::WorkoutInputs::at<QJExtendedStepCountEntry>(clock.absoluteTime());
        step.entry.distance = 2.5;
        fInputs.sources.extendedStepCount().add(step);
        auto state = qjtest::WorkoutInputs::at<P::MotionState>(stateTime);
        state.workoutDetectionType = kCoprocessorRunning;
        fPredictor->feedMotionStateUpdate(state);
    };
    for (int i = 0; i < 10; ++i)
        stepAndEpoch(clock.absoluteTime() + kEpoch);
    EXPECT_EQ(log.count("IndoorOutdoor[1][step]"), 1u);
    EXPECT_TRUE(log.contains("IndoorOutdoor[8][step]"));
    const double last = clock.absoluteTime();
    // The state is 30 s older than the one before, which starts the evidence again. The next one
    // repeats that time, and since it is equal and not older it must not start it once more.
    stepAndEpoch(last - 30); // older than the last
    stepAndEpoch(last - 30); // the same time again is no reset
    while (fPredictor->hasIndoorOutdoorDetector() && clock.absoluteTime() - broughtUp < 200)
        stepAndEpoch(clock.absoluteTime() + kEpoch);
    // The first epoch's log line appears once for the bringup and once for the reset. A third
    // would mean that the repeated time, or the return to the running clock, had reset the
    // evidence too.
    EXPECT_EQ(log.count("IndoorOutdoor[1][step]"), 2u) << "the evidence started again once";
    EXPECT_FALSE(fPredictor->hasIndoorOutdoorDetector());
    EXPECT_GT(clock.absoluteTime() - broughtUp, 150);
    EXPECT_LE(clock.absoluteTime() - broughtUp, 150 + kEpoch);
}

TEST_F(WorkoutPredictor, AForcedLocationAnswersAtOnceAndEndsTheDetector) {
    if (!useIndoorOutdoorCapability(true))
        GTEST_SKIP() << "no device profile with the indoor/outdoor capability";
    fPredictor->setLocationServicesEnabled(true);
    fPredictor->setMotionCalibrationAuthorization(0);
    // Has to be set before the label: the detector that the label brings up answers with this
    // value at once. No epoch lies between label() and the checks, so the wait has begun and ended
    // inside that one call.
    fPredictor->setForcedLocationType(2);
    escalate();
    label(1, 1);
    EXPECT_EQ(fPredictor->state(), P::kLabelAvailable);
    EXPECT_EQ(fPredictor->prediction().detectedLocationType, 2);
    EXPECT_FALSE(fPredictor->hasIndoorOutdoorDetector());
}

TEST_F(WorkoutPredictor, TheLabelerAndItsClassifierAskForDeviceMotionWhileTheSessionNeedsThem) {
    // Writes each request as 1 and each release as 0, in order. The labeler and its classifier
    // both need device motion, but the owner is told only when the first need arises and when the
    // last one ends, so a full session reads "10".
    auto deviceMotion = [this] {
        std::string out;
        for (const auto& [n, d] : fHeard)
            if (n == QJWorkoutPredictor_Type::kNotificationDeviceMotion)
                out += d.flag ? "1" : "0";
        return out;
    };
    escalate();
    EXPECT_TRUE(fPredictor->hasLabeler());
    EXPECT_TRUE(fPredictor->hasTier2Classifier());
    EXPECT_TRUE(fPredictor->hasStopDetector());
    EXPECT_EQ(deviceMotion(), "1");
    // Switching start alerts off ends the predicted session. The labeler goes at once, while the
    // classifier stays until its results have gone unread long enough.
    fPredictor->feedAlertPreferences(false, true); // de-escalates
    EXPECT_FALSE(fPredictor->hasLabeler());
    // Nobody reads the classifier's results any more: it goes after 30 s of epochs.
    for (int i = 0; i < 14; ++i)
        epoch();
    // Fourteen epochs are 35.84 s, past the 30 s a read keeps the classifier on. Its end is also
    // what releases device motion, which gives the 0 below.
    EXPECT_FALSE(fPredictor->hasTier2Classifier());
    EXPECT_EQ(deviceMotion(), "10");
}

TEST_F(WorkoutPredictor, AChargerStopsTheUsersWorkoutAndTheSameLabelTakesTheStopBack) {
    fPredictor->feedUserWorkoutStart(userWorkout(2));
    ASSERT_TRUE(fPredictor->hasStopDetector());
    fHeard.clear();
    auto charging = QJDaemonStatus_Type::kInitialBattery;
    charging.connected = true;
    fPredictor->feedChargingState(charging); // the stop detector reports from inside this call
    EXPECT_EQ(fPredictor->state(), P::kWorkoutStopped);
    // The detector has been retired by the time the call returns, although the call came from its
    // own report. A labeler takes its place, since only a new label can show that the workout goes
    // on.
    EXPECT_FALSE(fPredictor->hasStopDetector());
    EXPECT_TRUE(fPredictor->hasLabeler());
    label(17, 1); // a running variant: the same workout
    // Type 17 folds to 2, the type the user chose, so the stop is taken back. The two components
    // change places again: the stop detector returns and the labeler goes.
    EXPECT_EQ(fPredictor->state(), P::kWorkoutConfirmedStopEnabled);
    EXPECT_TRUE(fPredictor->hasStopDetector());
    EXPECT_FALSE(fPredictor->hasLabeler());
    EXPECT_EQ(heard(), "E4:2 E5:2");
}

// A client's workout start may carry no session id (the subscription leaves it null when the message has
// none): taking its stop back must not end the daemon, and the events keep the id the start gave.
TEST_F(WorkoutPredictor, AStopOfAWorkoutStartedWithoutASessionIdIsTakenBack) {
    // The zero id is passed explicitly, because the helper would otherwise fill in kSession.
    fPredictor->feedUserWorkoutStart(userWorkout(2, P::Uuid{}));
    ASSERT_EQ(fPredictor->state(), P::kWorkoutConfirmedStopEnabled);
    auto charging = QJDaemonStatus_Type::kInitialBattery;
    charging.connected = true;
    fPredictor->feedChargingState(charging);
    ASSERT_EQ(fPredictor->state(), P::kWorkoutStopped);
    // Removes the start and the stop, so the single event counted below is the one that takes the
    // stop back.
    fEvents.clear();
    label(2, 1);
    EXPECT_EQ(fPredictor->state(), P::kWorkoutConfirmedStopEnabled);
    EXPECT_TRUE(fPredictor->hasStopDetector());
    ASSERT_EQ(fEvents.size(), 1u);
    EXPECT_EQ(fEvents[0].eventType, 5);
    EXPECT_EQ(fEvents[0].workoutType, 2);
    EXPECT_EQ(fEvents[0].sessionId, P::Uuid{});
}

TEST_F(WorkoutPredictor, DeviceMotionFeedsTheClassifierWhileASessionReadsIt) {
    escalate();
    ASSERT_TRUE(fPredictor->hasTier2Classifier());
    QJWorkoutPredictorDMInput sample;
    for (int i = 0; i < 800; ++i) { // 8 s at 100 Hz
        // The stamps run 8 s ahead while the virtual clock stands still, so no epoch falls between
        // the samples. The classifier has to get its time from them.
        sample.timestamp = clock.absoluteTime() + i * 0.01;
        sample.userAcceleration[2] = 0.3f * float(std::sin(i * 0.1));
        fPredictor->feedDeviceMotion(sample);
    }
    // Only asks that some result arrived, not which: the signal is a sine on one axis and stands
    // for no particular workout.
    EXPECT_FALSE(fInputs.sources.tier2Classification().entries().empty());
}

} // namespace
