/*
 * Follows a workout from first detection to its end and reports it to one owner callback. The
 * feeds turn outside input into events for a 61-row transition table, whose guards and actions sit
 * in Machine and work on fCurrentPrediction. Actions bring up or retire the stop detector, the
 * labeler and the location detector; these answer through onComponentNotification, which fires
 * further events into the same table. Motion-state updates drive the components, while device
 * motion feeds the producers behind their sources. Feeds that can tear a component down hold a
 * ComponentCall, so that a component outlives its own callback.
 */
#include "Daemon/Motion/Workout/QJWorkoutPredictor.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"
#include "Daemon/Motion/Workout/QJWorkoutIndoorOutdoorDetector.h"
#include "Daemon/Motion/Workout/QJWorkoutLabeler.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorTurnDetector.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorVehicular.h"
#include "Daemon/Motion/Workout/QJWorkoutStopDetector.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXSkiData.h"
#include "Platform/MotionFramework/JXWorkout.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace {
const PVLogRef& workoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}
#define WP_LOG(type, level, ...) QJ_COMMON_LOG(workoutLog(), type, level, __VA_ARGS__)
#define WP_DEFAULT(...) WP_LOG(kPVLogTypeDefault, 2, __VA_ARGS__)

using Uuid = QJWorkoutPredictor::Uuid;

// An all-zero id stands for "no session": teardown leaves it in fCurrentPrediction, and the
// constructor and doUserStartedWorkout test for it.
bool isNull(const Uuid& id) {
    for (uint8_t b : id)
        if (b != 0)
            return false;
    return true;
}

std::string uuidText(const Uuid& id) {
    // 32 hexadecimal digits, 4 hyphens and the terminating zero make 37. parseUuid reads the same
    // form back from the cache.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
                  id[12], id[13], id[14], id[15]);
    return text;
}

// The standard 36-character form only (8-4-4-4-12 hexadecimal digits).
bool parseUuid(const std::string& text, Uuid& out) {
    // Parsed into a local array first, so out keeps its old value when the text is refused. The
    // copy needs Uuid to hold 16 contiguous bytes.
    uint8_t bytes[16];
    if (!JXUUIDFromText(text, bytes))
        return false;
    std::memcpy(out.data(), bytes, sizeof bytes);
    return true;
}

Uuid randomUuid() {
    static std::random_device device;
    Uuid id;
    for (auto& b : id)
        b = uint8_t(device());
    // The two masks keep the random low bits and fix the high ones: 0xAB here becomes 0x4B, and
    // 0xFF in byte 8 becomes 0xBF.
    id[6] = uint8_t((id[6] & 0x0F) | 0x40); // version 4
    id[8] = uint8_t((id[8] & 0x3F) | 0x80); // RFC 4122 variant
    return id;
}

bool isPedestrianWorkout(int32_t type) {
    // The test is made on the motion activity type that the workout type maps to, so no second
    // list of workout numbers has to be kept in step here.
    return QJMotionActivity::isTypePedestrian(JXWorkout::QJMotionActivityTypeFromJXWorkoutType(type));
}

// The location type a workout type implies: the outdoor and indoor variants of walking, running and
// cycling; undecided for every other type.
int32_t locationTypeForWorkoutType(int32_t type) {
    // The six types listed are among those canonicalWorkoutType folds together, so the location
    // has to be read from the raw type: 16 gives 1 here, but its canonical form 1 gives 0.
    switch (type) {
    case 4:
    case 15:
    case 17:
        return 2;
    case 5:
    case 16:
    case 18:
        return 1;
    default:
        return 0;
    }
}

using Data = QJWorkoutPredictor_Type::NotificationData;
} // namespace

// ---- the transition table ----

struct QJWorkoutPredictor::Machine {
    // The table's functions are static and receive the base machine. The downcast holds because
    // the table is handed to the base by QJWorkoutPredictor's own constructor.
    static QJWorkoutPredictor& self(JXFiniteStateMachine* m) { return *static_cast<QJWorkoutPredictor*>(m); }
    // The cast is unchecked: the payload given to fire must have the type that the guards and
    // actions in that event's rows read. EStartReminderDelayExpired and EPreferenceChanged carry a
    // null pointer, so their rows may use just functions that ignore d.
    template <class T> static const T& data(const void* d) { return *static_cast<const T*>(d); }

    // Guards.
    static bool shouldEscalate(JXFiniteStateMachine* m, const void* d) {
        auto& p = self(m);
        const bool start = p.isStartEnabled();
        // The detection must be strictly later than the end of the last workout the user ended, so
        // one dating from that workout does not open a new session. lastUserEndTime survives
        // teardown for this test.
        const bool isNew = p.fCurrentPrediction.lastUserEndTime < data<EscalationData>(d).time;
        WP_DEFAULT("{\"msg%{public}.0s\":\"Check if workout should escalate.\", \"is start "
                   "enabled\":%{public}hhd, \"is new\":%{public}hhd}",
                   "", start, isNew);
        return start && isNew;
    }
    static bool isStartEnabled(JXFiniteStateMachine* m, const void*) { return self(m).isStartEnabled(); }
    static bool isStopEnabled(JXFiniteStateMachine* m, const void*) { return self(m).isStopEnabled(); }
    static bool isWaitingForIndoorOutdoorDisambiguation(JXFiniteStateMachine* m, const void* d) {
        return self(m).isWaitingForIndoorOutdoorDisambiguation(data<LabelData>(d));
    }
    static bool shouldMuteStart(JXFiniteStateMachine* m, const void*) { return self(m).shouldMuteStart(); }
    static bool isLabelConfident(JXFiniteStateMachine* m, const void*) {
        // Confidence has to be exactly 1; with another value the reminder waits, at most for the
        // length of the grace.
        return self(m).fCurrentPrediction.labelConfidence == 1;
    }
    // The reminder event comes again with each update, so an unconfident label has
    // kStartReminderGraceEpochs epochs to firm up before the next row gives the session up. The
    // 64-bit arithmetic keeps the sum of delay and grace from overflowing.
    static bool isWithinStartReminderGrace(JXFiniteStateMachine* m, const void*) {
        const auto& p = self(m).fCurrentPrediction;
        return int64_t(p.epochsSinceEscalation) <
               int64_t(p.startReminderDelayEpochs) + kStartReminderGraceEpochs;
    }
    static bool isLabelNotPedestrian(JXFiniteStateMachine*, const void* d) {
        return !isPedestrianWorkout(data<LabelData>(d).type);
    }
    static bool isSameWorkout(JXFiniteStateMachine* m, const void* d) {
        return self(m).isSameWorkout(data<LabelData>(d));
    }
    static bool needsLocationCheckForStopRetraction(JXFiniteStateMachine* m, const void* d) {
        return self(m).needsLocationCheckForStopRetraction(data<LabelData>(d));
    }
    static bool isSameLocation(JXFiniteStateMachine* m, const void* d) {
        const auto& p = self(m).fCurrentPrediction;
        const int32_t location = data<LocationData>(d).locationType;
        WP_DEFAULT("Checking if resuming in the same location: previous=%{public}ld new=%{public}ld",
                   long(p.userLocationType), long(location));
        // kConfirmStopRetraction is entered only with a user location other than 0, so an
        // undecided answer (0) counts as a different place and the stop stands.
        return location == p.userLocationType;
    }

    // Actions.
    static void enterWaitForLabel(JXFiniteStateMachine* m, const void* d) {
        self(m).enterWaitForLabel(data<EscalationData>(d));
    }
    // The start is recorded first because bringupStopDetector picks the type to watch from
    // userWorkoutType. The labeler goes last: with the user's own type known, labels are not
    // needed again until a stop is detected.
    static void enterWorkoutConfirmedStopEnabled(JXFiniteStateMachine* m, const void* d) {
        auto& p = self(m);
        WP_DEFAULT("User confirmed start of a workout (and stop is enabled).");
        p.doUserStartedWorkout(data<UserStartData>(d));
        p.bringupStopDetector();
        p.teardownLabeler();
    }
    // Used from the state that waits for the location, so the location detector has to go as well:
    // the user's start ends the wait for its answer.
    static void enterWorkoutConfirmedStopEnabledFromIndoorOutdoorWait(JXFiniteStateMachine* m,
                                                                      const void* d) {
        enterWorkoutConfirmedStopEnabled(m, d);
        auto& p = self(m);
        p.teardownIndoorOutdoor();
        p.notifyFlag(QJWorkoutPredictor_Type::kNotificationWifiScans, false);
    }
    static void doUserStartedWorkout(JXFiniteStateMachine* m, const void* d) {
        self(m).doUserStartedWorkout(data<UserStartData>(d));
    }
    static void partialTeardownThenUserStarted(JXFiniteStateMachine* m, const void* d) {
        // The components go first, but this leaves fCurrentPrediction alone, so
        // doUserStartedWorkout can still compare the user's session id with the predicted one and
        // keep the earlier start time.
        self(m).partialTeardownWhenStopIsDisabled();
        self(m).doUserStartedWorkout(data<UserStartData>(d));
    }
    static void enterLabelAvailable(JXFiniteStateMachine* m, const void* d) {
        self(m).enterLabelAvailable(data<LabelData>(d));
    }
    static void enterLabelAvailableWaitForIndoorOutdoor(JXFiniteStateMachine* m, const void* d) {
        WP_DEFAULT("Transitioned to kLabelAvailable state, wait for indoor/outdoor.");
        self(m).enterLabelAvailable(data<LabelData>(d));
        self(m).bringupIndoorOutdoor();
    }
    static void updateLabel(JXFiniteStateMachine* m, const void* d) {
        self(m).updateLabel(data<LabelData>(d));
    }
    // Taken when the label turns out not to be pedestrian, which leaves no location to wait for.
    // Unlike updateLabel alone, this also moves the session's start to the label's own start time.
    static void updateLabelTeardownIndoorOutdoor(JXFiniteStateMachine* m, const void* d) {
        const auto& l = data<LabelData>(d);
        WP_DEFAULT("Updating label startTime to %{public}f and tearing down indoor/outdoor.", l.startTime);
        auto& p = self(m);
        p.updateLabel(l);
        p.fCurrentPrediction.startTime = l.startTime;
        p.teardownIndoorOutdoor();
    }
    // Stores the answer and nothing more; onComponentNotification retires the detector once the
    // event has been handled.
    static void updateIndoorOutdoorState(JXFiniteStateMachine* m, const void* d) {
        WP_DEFAULT("Received indoor/outdoor update.");
        self(m).fCurrentPrediction.detectedLocationType = data<LocationData>(d).locationType;
    }
    static void stoppedBeforeStartConfirmation(JXFiniteStateMachine* m, const void* d) {
        self(m).enterWorkoutStoppedBeforeStartConfirmation(data<QJWorkoutStopDetectionEvent>(d));
    }
    static void stoppedAfterStartConfirmation(JXFiniteStateMachine* m, const void* d) {
        self(m).enterWorkoutStoppedAfterStartConfirmation(data<QJWorkoutStopDetectionEvent>(d));
    }
    static void teardownAndNotifyDeEscalation(JXFiniteStateMachine* m, const void*) {
        self(m).teardownAndNotifyDeEscalation();
    }
    static void muteStartAlertAndTeardown(JXFiniteStateMachine* m, const void* d) {
        self(m).muteStartAlertAndTeardown(data<MuteData>(d));
    }
    static void enterWorkoutStarted(JXFiniteStateMachine* m, const void*) { self(m).enterWorkoutStarted(); }
    // Pausing does not change the state of the machine. That a session is paused is remembered
    // just as the type of fLastWorkoutEvent, which the pause and resume feeds look at.
    static void sendPaused(JXFiniteStateMachine* m, const void* d) {
        auto& p = self(m);
        p.sendWorkoutEvent(2, p.fCurrentPrediction.userWorkoutType, data<TimeData>(d).time);
    }
    static void sendResumed(JXFiniteStateMachine* m, const void* d) {
        auto& p = self(m);
        p.sendWorkoutEvent(3, p.fCurrentPrediction.userWorkoutType, data<TimeData>(d).time);
    }
    static void endUserWorkout(JXFiniteStateMachine* m, const void* d) {
        self(m).endUserWorkout(data<TimeData>(d));
    }
    static void bringupStopDetector(JXFiniteStateMachine* m, const void*) { self(m).bringupStopDetector(); }
    static void partialTeardownWhenStopIsDisabled(JXFiniteStateMachine* m, const void*) {
        self(m).partialTeardownWhenStopIsDisabled();
    }
    // A dismissed stop alert puts the workout back under watch with a new stop detector. The old
    // one was already retired when the stop was reported; the teardown makes sure that no earlier
    // state is carried over.
    static void restartStopDetector(JXFiniteStateMachine* m, const void*) {
        self(m).teardownStopDetector();
        self(m).bringupStopDetector();
    }
    static void enterConfirmStopRetraction(JXFiniteStateMachine* m, const void*) {
        WP_DEFAULT("User started activity again. Check to see if we should retract stop alert. Bringing up "
                   "indoor/outdoor detector.");
        self(m).bringupIndoorOutdoor();
    }
    static void retractStopAlert(JXFiniteStateMachine* m, const void*) { self(m).retractStopAlert(); }
    // The answer did not match the user's location, so the stop stands. The stop detector has been
    // gone since the stop was reported. The labeler keeps running, so a later label of the same
    // workout can start another location check.
    static void teardownCheckingLocationForStopRetractionState(JXFiniteStateMachine* m, const void*) {
        WP_DEFAULT("Tearing down StopDetector and IndoorOutdoor detector.");
        self(m).teardownIndoorOutdoor();
    }
};

namespace {
using M = QJWorkoutPredictor::Machine;
using P = QJWorkoutPredictor;
constexpr auto always = JXFiniteStateMachine::guardAlways;
// Rows with this action take the event and change nothing. They are needed: without them
// EPreferenceChanged would reach the `always` row below and end the session, or its stop
// detection, although the alert is still enabled.
constexpr auto none = JXFiniteStateMachine::actionNone;
} // namespace

// A row is state, event, next state, guard, action. Where a state and event have several rows, an
// unconditional one stands last as the fallback, so order matters. EStartReminderDelayExpired in
// kLabelAvailable shows it: a muted start goes to kInit, else confidence 1 goes to
// kWorkoutStarted, else the grace keeps the state, else the session is dropped. The count 61 is
// repeated in the constructor and has to change with the table.
const JXFiniteStateMachine::Transition QJWorkoutPredictor::kTransitions[61] = {
    {P::kInit, P::EApEscalation, P::kWaitForLabel, M::shouldEscalate, M::enterWaitForLabel},
    {P::kInit, P::EUserStartedWorkout, P::kWorkoutConfirmedStopEnabled, M::isStopEnabled,
     M::enterWorkoutConfirmedStopEnabled},
    {P::kInit, P::EUserStartedWorkout, P::kWorkoutConfirmedStopDisabled, always, M::doUserStartedWorkout},
    {P::kWaitForLabel, P::EUserStartedWorkout, P::kWorkoutConfirmedStopEnabled, M::isStopEnabled,
     M::enterWorkoutConfirmedStopEnabled},
    {P::kWaitForLabel, P::EUserStartedWorkout, P::kWorkoutConfirmedStopDisabled, always,
     M::partialTeardownThenUserStarted},
    {P::kWaitForLabel, P::ELabelerUpdate, P::kLabelAvailableWaitForIndoorOutdoor,
     M::isWaitingForIndoorOutdoorDisambiguation, M::enterLabelAvailableWaitForIndoorOutdoor},
    {P::kWaitForLabel, P::ELabelerUpdate, P::kLabelAvailable, always, M::enterLabelAvailable},
    {P::kWaitForLabel, P::EStopDetected, P::kInit, always, M::stoppedBeforeStartConfirmation},
    {P::kWaitForLabel, P::EPreferenceChanged, P::kWaitForLabel, M::isStartEnabled, none},
    {P::kWaitForLabel, P::EPreferenceChanged, P::kInit, always, M::teardownAndNotifyDeEscalation},
    {P::kWaitForLabel, P::EMuteAlert, P::kInit, always, M::muteStartAlertAndTeardown},
    {P::kLabelAvailable, P::EUserStartedWorkout, P::kWorkoutConfirmedStopEnabled, M::isStopEnabled,
     M::enterWorkoutConfirmedStopEnabled},
    {P::kLabelAvailable, P::EUserStartedWorkout, P::kWorkoutConfirmedStopDisabled, always,
     M::partialTeardownThenUserStarted},
    {P::kLabelAvailable, P::EStopDetected, P::kInit, always, M::stoppedBeforeStartConfirmation},
    {P::kLabelAvailable, P::ELabelerUpdate, P::kLabelAvailable, always, M::updateLabel},
    {P::kLabelAvailable, P::EPreferenceChanged, P::kLabelAvailable, M::isStartEnabled, none},
    {P::kLabelAvailable, P::EPreferenceChanged, P::kInit, always, M::teardownAndNotifyDeEscalation},
    {P::kLabelAvailable, P::EStartReminderDelayExpired, P::kInit, M::shouldMuteStart,
     M::teardownAndNotifyDeEscalation},
    {P::kLabelAvailable, P::EStartReminderDelayExpired, P::kWorkoutStarted, M::isLabelConfident,
     M::enterWorkoutStarted},
    {P::kLabelAvailable, P::EStartReminderDelayExpired, P::kLabelAvailable, M::isWithinStartReminderGrace,
     none},
    {P::kLabelAvailable, P::EStartReminderDelayExpired, P::kInit, always, M::teardownAndNotifyDeEscalation},
    {P::kLabelAvailable, P::EMuteAlert, P::kInit, always, M::muteStartAlertAndTeardown},
    {P::kLabelAvailableWaitForIndoorOutdoor, P::EUserStartedWorkout, P::kWorkoutConfirmedStopEnabled,
     M::isStopEnabled, M::enterWorkoutConfirmedStopEnabledFromIndoorOutdoorWait},
    {P::kLabelAvailableWaitForIndoorOutdoor, P::EUserStartedWorkout, P::kWorkoutConfirmedStopDisabled, always,
     M::partialTeardownThenUserStarted},
    {P::kLabelAvailableWaitForIndoorOutdoor, P::EStopDetected, P::kInit, always,
     M::stoppedBeforeStartConfirmation},
    {P::kLabelAvailableWaitForIndoorOutdoor, P::ELabelerUpdate, P::kLabelAvailable, M::isLabelNotPedestrian,
     M::updateLabelTeardownIndoorOutdoor},
    {P::kLabelAvailableWaitForIndoorOutdoor, P::ELabelerUpdate, P::kLabelAvailableWaitForIndoorOutdoor,
     always, M::updateLabel},
    {P::kLabelAvailableWaitForIndoorOutdoor, P::ELocationTypeUpdate, P::kLabelAvailable, always,
     M::updateIndoorOutdoorState},
    {P::kLabelAvailableWaitForIndoorOutdoor, P::EPreferenceChanged, P::kLabelAvailableWaitForIndoorOutdoor,
     M::isStartEnabled, none},
    {P::kLabelAvailableWaitForIndoorOutdoor, P::EPreferenceChanged, P::kInit, always,
     M::teardownAndNotifyDeEscalation},
    {P::kLabelAvailableWaitForIndoorOutdoor, P::EMuteAlert, P::kInit, always, M::muteStartAlertAndTeardown},
    {P::kWorkoutStarted, P::EUserStartedWorkout, P::kWorkoutConfirmedStopEnabled, M::isStopEnabled,
     M::enterWorkoutConfirmedStopEnabled},
    {P::kWorkoutStarted, P::EUserStartedWorkout, P::kWorkoutConfirmedStopDisabled, always,
     M::partialTeardownThenUserStarted},
    {P::kWorkoutStarted, P::EStopDetected, P::kInit, always, M::stoppedBeforeStartConfirmation},
    {P::kWorkoutStarted, P::EMuteAlert, P::kInit, always, M::muteStartAlertAndTeardown},
    {P::kWorkoutStarted, P::EPreferenceChanged, P::kWorkoutStarted, M::isStartEnabled, none},
    {P::kWorkoutStarted, P::EPreferenceChanged, P::kInit, always, M::teardownAndNotifyDeEscalation},
    {P::kWorkoutConfirmedStopDisabled, P::EWorkoutPaused, P::kWorkoutConfirmedStopDisabled, always,
     M::sendPaused},
    {P::kWorkoutConfirmedStopDisabled, P::EWorkoutResumed, P::kWorkoutConfirmedStopDisabled, always,
     M::sendResumed},
    {P::kWorkoutConfirmedStopDisabled, P::EUserEndedWorkout, P::kInit, always, M::endUserWorkout},
    {P::kWorkoutConfirmedStopDisabled, P::EPreferenceChanged, P::kWorkoutConfirmedStopEnabled,
     M::isStopEnabled, M::bringupStopDetector},
    {P::kWorkoutConfirmedStopEnabled, P::EWorkoutPaused, P::kWorkoutConfirmedStopEnabled, always,
     M::sendPaused},
    {P::kWorkoutConfirmedStopEnabled, P::EWorkoutResumed, P::kWorkoutConfirmedStopEnabled, always,
     M::sendResumed},
    {P::kWorkoutConfirmedStopEnabled, P::EUserEndedWorkout, P::kInit, always, M::endUserWorkout},
    {P::kWorkoutConfirmedStopEnabled, P::EStopDetected, P::kWorkoutStopped, always,
     M::stoppedAfterStartConfirmation},
    {P::kWorkoutConfirmedStopEnabled, P::EPreferenceChanged, P::kWorkoutConfirmedStopEnabled,
     M::isStopEnabled, none},
    {P::kWorkoutConfirmedStopEnabled, P::EPreferenceChanged, P::kWorkoutConfirmedStopDisabled, always,
     M::partialTeardownWhenStopIsDisabled},
    {P::kWorkoutStopped, P::EWorkoutPaused, P::kWorkoutStopped, always, M::sendPaused},
    {P::kWorkoutStopped, P::EWorkoutResumed, P::kWorkoutStopped, always, M::sendResumed},
    {P::kWorkoutStopped, P::EUserEndedWorkout, P::kInit, always, M::endUserWorkout},
    {P::kWorkoutStopped, P::EMuteAlert, P::kWorkoutConfirmedStopEnabled, always, M::restartStopDetector},
    {P::kWorkoutStopped, P::EPreferenceChanged, P::kWorkoutStopped, M::isStopEnabled, none},
    {P::kWorkoutStopped, P::EPreferenceChanged, P::kWorkoutConfirmedStopDisabled, always,
     M::partialTeardownWhenStopIsDisabled},
    {P::kWorkoutStopped, P::ELabelerUpdate, P::kConfirmStopRetraction, M::needsLocationCheckForStopRetraction,
     M::enterConfirmStopRetraction},
    {P::kWorkoutStopped, P::ELabelerUpdate, P::kWorkoutConfirmedStopEnabled, M::isSameWorkout,
     M::retractStopAlert},
    {P::kConfirmStopRetraction, P::EWorkoutPaused, P::kConfirmStopRetraction, always, M::sendPaused},
    {P::kConfirmStopRetraction, P::EWorkoutResumed, P::kConfirmStopRetraction, always, M::sendResumed},
    {P::kConfirmStopRetraction, P::ELocationTypeUpdate, P::kWorkoutConfirmedStopEnabled, M::isSameLocation,
     M::retractStopAlert},
    {P::kConfirmStopRetraction, P::ELocationTypeUpdate, P::kWorkoutStopped, always,
     M::teardownCheckingLocationForStopRetractionState},
    {P::kConfirmStopRetraction, P::EMuteAlert, P::kWorkoutConfirmedStopDisabled, always,
     M::partialTeardownWhenStopIsDisabled},
    {P::kConfirmStopRetraction, P::EUserEndedWorkout, P::kInit, always, M::endUserWorkout},
};

// ---- construction ----

QJWorkoutPredictor::QJWorkoutPredictor(QJWorkoutPredictorSources& sources,
                                       QJWorkoutPredictor_Type::OnWorkoutPrediction callback)
    : JXFiniteStateMachine(kTransitions, 61, kInit, kUnloggedMachineId),
      fInputs(std::make_unique<QJWorkoutPredictorInputs>(sources)), fCharging{-1, false, false, 0, false, 0},
      fOnWorkoutPrediction(std::move(callback)) {
    // notify calls the callback without testing it, and the constructor may already send through
    // it below, so the owner has to be ready before it builds the predictor.
    PV_ASSERT(fOnWorkoutPrediction);
    fLastWorkoutEvent.sessionId = {};
    fLastWorkoutEvent.workoutType = 26;
    fLastWorkoutEvent.locationType = 0;
    fLastWorkoutEvent.startTime = kLargest;
    fLastWorkoutEvent.endTime = kLargest;
    // 7 is none of the event types sent in this code (0 to 6), so neither the pause filter (2) nor
    // the resume filter (3) holds anything back before the first event.
    fLastWorkoutEvent.eventType = 7;
    fLastWorkoutEvent.eventTime = kLargest;
    // The turn detector and the tier-2 classifier are created through these two switches, as their
    // sources turn on. Both functions capture this, so the destructor has to take them back.
    sources.turns().setActivationFunction([this](bool on) { return onTurnDetectorActivation(on); });
    sources.tier2Classification().setActivationFunction(
        [this](bool on) { return onTier2ClassifierActivation(on); });

    QJDaemonCache::instance()->refresh();
    Uuid saved{};
    // An id still in the cache means that a session was open when the last run ended, since
    // teardown clears it. Event 5 with type 0 tells the clients that this session is over.
    if (getSessionIdFromCache(saved) && !isNull(saved)) {
        WP_DEFAULT("Workout Predictor - Saved session id found, sending de-escalation: %s",
                   uuidText(saved).c_str());
        // sendWorkoutEvent takes the id from fCurrentPrediction, so the old one is lent to it for
        // this single event. It is nulled again at once because no session is open in kInit.
        fCurrentPrediction.sessionId = saved;
        sendWorkoutEvent(5, 0, PVAbsoluteTimeGetCurrent());
        fCurrentPrediction.sessionId = {};
        clearSessionIdInCache();
    }
}

QJWorkoutPredictor::~QJWorkoutPredictor() {
    // The sources outlive the predictor: their switches must not reach it any more.
    fInputs->fSources.turns().setActivationFunction({});
    fInputs->fSources.tier2Classification().setActivationFunction({});
    // Plain resets instead of the teardown methods: the owner is sent nothing more, and the cached
    // session id stays, so the next construction can close a session that was open.
    fTier2Classifier.reset();
    fTurnDetector.reset();
    fIndoorOutdoorDetector.reset();
    fLabeler.reset();
    fStopDetector.reset();
    fRetired.clear();
    // Last, because the labeler and the location detector, retired ones included, hold references
    // to it.
    fInputs.reset();
}

// ---- feeds ----

void QJWorkoutPredictor::fire(Event e, const void* data) {
    // An event that comes while the machine cannot take one is dropped, not queued.
    if (!canSignal())
        return;
    signal(e, data);
}

// One call counts as one epoch. Events from the epoch count and from a new detection are fired
// before the inputs are refreshed, so a component they bring up gets its first update in the same
// call. The component pointers are tested right before use, since the update of one component can
// retire or replace another.
void QJWorkoutPredictor::feedMotionStateUpdate(const MotionState& motionState) {
    // Needed because the stop detector's update can report a stop, and the action for it retires
    // that same detector while its update is still on the stack.
    ComponentCall call(*this);
    auto& p = fCurrentPrediction;
    // Counting goes on while a delay is set; a user start sets kNoDelay and so ends it. The event
    // is repeated with each update past the delay, so a label that comes late still meets it. For
    // type 2 (delay 70) and a detection that was 10 epochs old at escalation, the 60th update
    // after it is the first to fire.
    if (p.startReminderDelayEpochs != kNoDelay) {
        // Saturates: a count that reached the largest value is long past any reminder and its grace.
        if (p.epochsSinceEscalation < std::numeric_limits<int32_t>::max())
            ++p.epochsSinceEscalation;
        if (p.epochsSinceEscalation >= p.startReminderDelayEpochs)
            fire(EStartReminderDelayExpired, nullptr);
    }
    QJMotionActivity activity;
    QJMotionStateUtils::toMotionActivity(activity, motionState);
    // A detection time of 0 or less means that there is no detection.
    if (activity.workoutDetectionTime > 0) {
        const int32_t type = canonicalWorkoutType(
            JXWorkout::JXWorkoutTypeFromQJMotionActivityType(activity.workoutDetectionType));
        // A detection repeated in later motion states has the same time and is acted on once. The
        // time is stored before the checks, so a detection refused by the range test or by
        // shouldEscalate is not tried again either, until endUserWorkout clears the mark.
        if (activity.workoutDetectionTime != p.lastEscalationTime) {
            p.lastEscalationTime = activity.workoutDetectionTime;
            WP_DEFAULT("New AP escalation detected for workout type, %{public}ld, at time, %{public}f",
                       long(type), activity.workoutDetectionTime);
            // The time comes from the coprocessor's report: one whose epoch count from now does not fit
            // the session's 32-bit count (some 174 years away) is no escalation the session could time.
            if (!epochsSince(activity.workoutDetectionTime)) {
                WP_LOG(kPVLogTypeError, 0,
                       "Ignoring AP escalation at time, %{public}f: more than 2147483647 epochs from now",
                       activity.workoutDetectionTime);
            } else {
                const EscalationData escalation{activity.workoutDetectionTime, type};
                fire(EApEscalation, &escalation);
            }
        }
    }
    fStateLogCounter += 1;
    // One line per 23 updates, which is about 59 s at 2.56 s an epoch.
    if (fStateLogCounter >= 23) {
        WP_DEFAULT("Current state of Workout Predictor: %{public}d", int(currentState));
        fStateLogCounter = 0;
    }
    // Refreshed before the components run: the labeler, for one, reads the activity for its
    // smoother from here.
    fInputs->update(motionState);
    // Motion-state time went backwards, so what the two detectors gathered no longer fits the new
    // times. They start over before they see this update. The time is stored afterwards, so a
    // single step back resets them once.
    if (motionState.startTime < fLastMotionStateTime) {
        if (fStopDetector)
            fStopDetector->reset();
        if (fIndoorOutdoorDetector)
            fIndoorOutdoorDetector->reset();
    }
    fLastMotionStateTime = motionState.startTime;
    if (fStopDetector)
        fStopDetector->update();
    if (fLabeler)
        fLabeler->update();
    if (fIndoorOutdoorDetector) {
        if (!fTurnDetector) {
            // The detector reads turns: bring their producer back rather than run without it.
            WP_LOG(kPVLogTypeFault, 0, "IndoorOutdoor detector needs the turn detector to be active.");
            fInputs->fSources.turns().refreshActive();
        }
        // refreshActive can bring the turn detector back within the call, through
        // onTurnDetectorActivation. If it is still absent, the location detector skips this epoch.
        if (fTurnDetector && fIndoorOutdoorDetector)
            fIndoorOutdoorDetector->update();
    }
}

void QJWorkoutPredictor::feedUserWorkoutStart(const Settings& settings) {
    ComponentCall call(*this);
    // The start time is the moment of the call, not a time from the client. doUserStartedWorkout
    // may still keep an earlier, predicted start for the session.
    const UserStartData start{settings.sessionId, PVAbsoluteTimeGetCurrent(), settings.workoutType,
                              settings.locationType};
    fire(EUserStartedWorkout, &start);
}

void QJWorkoutPredictor::feedUserWorkoutStop() {
    // 26 as the user's type means that no user workout is running. A session that is merely
    // predicted cannot be ended this way: its states have no row for EUserEndedWorkout.
    if (fCurrentPrediction.userWorkoutType == 26) {
        WP_LOG(kPVLogTypeFault, 0, "Workout, Error stopping, no active workouts");
        return;
    }
    ComponentCall call(*this);
    const TimeData end{PVAbsoluteTimeGetCurrent()};
    fire(EUserEndedWorkout, &end);
}

void QJWorkoutPredictor::feedUserDismissedAlert(double time, double muteInterval) {
    ComponentCall call(*this);
    // What a dismissal does depends on the state. Before the user's start it mutes start alerts
    // and ends the predicted session; in kWorkoutStopped it restarts the stop detector; in
    // kConfirmStopRetraction it leaves the workout without stop detection.
    const MuteData mute{time, muteInterval};
    fire(EMuteAlert, &mute);
}

void QJWorkoutPredictor::feedAlertPreferences(bool startEnabled, bool stopEnabled) {
    ComponentCall call(*this);
    // Both flags are stored before the event, because its guards read them. The event is sent even
    // when nothing has changed; the rows with `none` cover an alert that is still enabled.
    fStartAlertEnabled = startEnabled;
    fStopAlertEnabled = stopEnabled;
    fire(EPreferenceChanged, nullptr);
}

void QJWorkoutPredictor::feedActivePedestrianState(
    const QJMotionCoprocessorInterface::ActivePedState& state) {
    // State 0 says nothing either way; 1 is a pause, and other values are a resumption. No
    // ComponentCall is needed, since the pause and resume actions send an event and retire
    // nothing.
    if (state.state == 0)
        return;
    const TimeData at{state.startTime};
    if (state.state == 1) {
        // Holds back a repeat of the last event. Another event in between lifts this: after a
        // pause (2) and a detected stop (4), a second pause goes out.
        if (fLastWorkoutEvent.eventType != 2)
            fire(EWorkoutPaused, &at);
    } else if (fLastWorkoutEvent.eventType != 3) {
        fire(EWorkoutResumed, &at);
    }
}

void QJWorkoutPredictor::feedSkiState(bool moving) {
    // The ski state comes without a time, so the event is stamped with the current one.
    const TimeData now{PVAbsoluteTimeGetCurrent()};
    if (!moving) {
        if (fLastWorkoutEvent.eventType != 2)
            fire(EWorkoutPaused, &now);
    } else if (fLastWorkoutEvent.eventType != 3) {
        fire(EWorkoutResumed, &now);
    }
}

void QJWorkoutPredictor::feedDeviceMotion(const QJWorkoutPredictorDMInput& input) {
    // The two producers exist while their sources are switched on. update returns true when a
    // result is ready, and the result goes into the source for the components to read; this method
    // fires no event itself.
    if (fTier2Classifier) {
        QJWorkoutClassifier_Type::QJWorkoutClassifierResult result;
        if (fTier2Classifier->update(input, result))
            fInputs->fSources.tier2Classification().add(result);
    }
    if (fTurnDetector) {
        QJWorkoutPredictorTurnDetector::Turn turn;
        if (fTurnDetector->update(input, turn))
            fInputs->fSources.turns().add(turn);
    }
}

void QJWorkoutPredictor::feedWifiScanResult(const QJWifiService_Type::ScanResult& scan, double time) {
    ComponentCall call(*this);
    // A scan that comes while there is no location detector is dropped.
    if (fIndoorOutdoorDetector)
        fIndoorOutdoorDetector->feedWifiScanResult(scan, time);
}

void QJWorkoutPredictor::feedChargingState(const QJWorkoutPredictorCharging& charging) {
    ComponentCall call(*this);
    // Kept even without a stop detector, because bringupStopDetector hands it to a new one. Wrist,
    // vehicle and geofence input is not kept here: it goes to the stop detector that exists at
    // that moment, or nowhere.
    fCharging = charging;
    if (fStopDetector)
        fStopDetector->updateChargingState(charging);
}

void QJWorkoutPredictor::feedWristState(int32_t state) {
    ComponentCall call(*this);
    if (fStopDetector)
        fStopDetector->updateWristState(state);
}

void QJWorkoutPredictor::feedVehicularState(const QJWorkoutPredictorVehicular& vehicular) {
    ComponentCall call(*this);
    if (fStopDetector)
        fStopDetector->updateVehicularState(vehicular);
}

void QJWorkoutPredictor::feedGeoFenceExit() {
    ComponentCall call(*this);
    if (fStopDetector)
        fStopDetector->didExitGeoFence();
}

void QJWorkoutPredictor::feedBodyMetrics(const QJBodyMetrics& metrics) {
    // Fires no event: a new condition takes effect when isStartEnabled or isStopEnabled is next
    // asked, so a session already open goes on until then.
    fInputs->fBodyMetrics = metrics;
}

double QJWorkoutPredictor::geoFenceRadius(int32_t workoutType) const {
    // The radius is computed from the type alone. The detector's existence just decides whether
    // there is a fence to speak of, and without it the answer is 0.
    return fStopDetector ? QJWorkoutStopDetector::geoFenceRadius(workoutType) : 0;
}

bool QJWorkoutPredictor::supportsGeoFenceStop(int32_t workoutType) const {
    return fStopDetector && QJWorkoutStopDetector::supportsGeoFenceStop(workoutType);
}

void QJWorkoutPredictor::setDeviceOrientation(const QJWristaraOrientation& orientation) {
    // Remembered as well as passed on, since a classifier brought up later is built from it.
    fDeviceOrientation = orientation;
    if (fTier2Classifier)
        fTier2Classifier->setDeviceOrientation(orientation);
}

void QJWorkoutPredictor::setMotionCalibrationAuthorization(int32_t authorization) {
    fMotionCalibrationAuthorization = authorization;
}

void QJWorkoutPredictor::setLocationServicesEnabled(bool enabled) {
    fLocationServicesEnabled = enabled;
}

void QJWorkoutPredictor::setForcedLocationType(int32_t locationType) {
    // Read in bringupIndoorOutdoor, so it does not touch a detector that is already running until
    // that method is called again. 0 forces nothing.
    fForcedLocationType = locationType;
}

void QJWorkoutPredictor::setMaxSecondsForLocationTypeDisambiguation(double seconds) {
    // kSmallest marks the value as unset. Another value replaces the detector's default of 150 s
    // the next time bringupIndoorOutdoor runs with a detector in place.
    fMaxSecondsForLocationTypeDisambiguation = seconds;
}

QJMotionStateMediator_Type::WorkoutEvent QJWorkoutPredictor::currentSession() const {
    QJMotionStateMediator_Type::WorkoutEvent session;
    const auto& p = fCurrentPrediction;
    session.sessionId = p.sessionId;
    session.workoutType = p.userWorkoutType;
    // The user's choice outranks the detector's answer, and 0 remains if neither is known.
    // sendWorkoutEvent applies the same rule, so the two places have to stay alike.
    session.locationType = p.userLocationType != 0 ? p.userLocationType : p.detectedLocationType;
    session.startTime = p.startTime;
    session.endTime = p.endTime;
    return session;
}

void QJWorkoutPredictor::onComponentNotification(QJWorkoutPredictor_Type::Notification n, const Data& data) {
    switch (n) {
    case QJWorkoutPredictor_Type::kNotificationStopDetected:
        fire(EStopDetected, &data.stopEvent);
        break;
    // The owner gets the detector's words first, then the machine moves. One answer ends the
    // detector, even an undecided 0 after the time limit, and with it the wait in
    // kLabelAvailableWaitForIndoorOutdoor. The teardown after the event finds nothing to do if the
    // action has already retired the detector, as retractStopAlert does.
    case QJWorkoutPredictor_Type::kNotificationPredictorState: {
        notify(n, data);
        const LocationData location{data.words[0]};
        fire(ELocationTypeUpdate, &location);
        teardownIndoorOutdoor();
        break;
    }
    case QJWorkoutPredictor_Type::kNotificationLabelerUpdate:
        fInputs->fSources.tier2SmoothedClassification().add(data.label);
        // The source gets the label in either case, but types 0 and 25 do not drive the machine.
        // 25 is what enterWaitForLabel fills in before a label is known.
        if (data.label.workoutType != 0 && data.label.workoutType != 25) {
            const LabelData label{data.label.workoutType, data.label.confidence, data.label.startTime};
            fire(ELabelerUpdate, &label);
        }
        break;
    default:
        break;
    }
}

// ---- helpers ----

int32_t QJWorkoutPredictor::canonicalWorkoutType(int32_t type) {
    // Folds variants into a base type so that workouts can be compared: 4 and 5 become 3, while
    // 15, 16 and 20 become 1. Values outside 1 to 27 become 26, and a result fed in again comes
    // back unchanged. The location contained in a variant is lost, so isSameWorkout cannot tell an
    // indoor variant from an outdoor one.
    if (type < 1 || type > 27)
        return 26;
    switch (type) {
    case 4:
    case 5:
        return 3;
    case 11:
        return 10;
    case 15:
    case 16:
    case 20:
        return 1;
    case 17:
    case 18:
    case 21:
        return 2;
    default:
        return type;
    }
}

int32_t QJWorkoutPredictor::getDelayInEpochsForStartRemindersForLabel(int32_t type) {
    // The unsigned comparison sends negative types out together with those above 28, without a log
    // line; a type in range but without a delay is logged. At 2.56 s an epoch, 234 epochs are
    // about 599 s and 70 are about 179 s. kNoDelay stops the count in feedMotionStateUpdate, so
    // such a type gets no reminder.
    if (uint32_t(type) > 28)
        return kNoDelay;
    switch (type) {
    case 1:
        return 234;
    case 2:
    case 9:
    case 12:
    case 14:
    case 19:
        return 70;
    default:
        WP_LOG(kPVLogTypeError, 0, "Failed to get workout start reminder delay for workout type: %ld.",
               long(type));
        return kNoDelay;
    }
}

// ---- notifications ----

void QJWorkoutPredictor::notify(QJWorkoutPredictor_Type::Notification n, const Data& d) {
    fOnWorkoutPrediction(n, d);
}

void QJWorkoutPredictor::notifyFlag(QJWorkoutPredictor_Type::Notification n, bool flag, int32_t type) {
    Data d;
    d.flag = flag;
    d.type = type;
    notify(n, d);
}

// The event is filled from fCurrentPrediction, so callers set id, types and times before this call
// and tear down after it. Event types: 0 user start, 1 user end, 2 pause, 3 resume, 4 stop
// detected, 5 prediction changed, 6 start alert muted. With 5 the workout type says more: 25 waits
// for a label, 0 takes the prediction back, and another type is the start reminder or a withdrawn
// stop.
void QJWorkoutPredictor::sendWorkoutEvent(int32_t eventType, int32_t workoutType, double time) {
    WP_DEFAULT("{\"msg%{public}.0s\":\"Sending workout event\", \"event time\":\"%{public}f\", \"event "
               "type\":%{public}ld, \"workout type\":%{public}ld}",
               "", time, long(eventType), long(workoutType));
    const auto& p = fCurrentPrediction;
    Data d;
    auto& e = d.workoutEvent;
    e.sessionId = p.sessionId;
    e.workoutType = workoutType;
    e.locationType = p.userLocationType != 0 ? p.userLocationType : p.detectedLocationType;
    e.startTime = p.startTime;
    e.endTime = p.endTime;
    e.eventType = eventType;
    e.eventTime = time;
    // Stored before the owner is told, so a pause or resume fed from inside the callback is
    // already compared with this event.
    fLastWorkoutEvent = e;
    notify(QJWorkoutPredictor_Type::kNotificationWorkoutEvent, d);
}

void QJWorkoutPredictor::notifyDetectionActive() {
    // The flag follows currentState at the moment of the call and the type comes from
    // fCurrentPrediction, so the point in an action where this is called decides what the owner
    // hears.
    notifyFlag(QJWorkoutPredictor_Type::kNotificationWorkoutDetected, currentState != kInit,
               fCurrentPrediction.escalatedWorkoutType);
}

void QJWorkoutPredictor::notifySessionFunnel() {
    Data d;
    // Shows how far the session got: the type detected, the type reminded of and the type the user
    // started, with 0 for a step not reached. A type 1 session that is muted before its reminder
    // gives 1, 0, 0.
    d.words[0] = fFunnelEscalatedType;
    d.words[1] = fFunnelRemindedType;
    d.words[2] = fFunnelUserStartedType;
    notify(QJWorkoutPredictor_Type::kNotificationAllDayMetrics, d);
    // Zeroed so that a session is reported once: after a user start has sent the three types,
    // teardown finds zeros and stays silent.
    fFunnelEscalatedType = fFunnelRemindedType = fFunnelUserStartedType = 0;
}

void QJWorkoutPredictor::notifyDeviceMotionNeeded() {
    // Device motion is wanted while at least one of the two producers exists, so this has to be
    // called after their pointers have changed.
    notifyFlag(QJWorkoutPredictor_Type::kNotificationDeviceMotion, fTier2Classifier || fTurnDetector);
}

// ---- guards ----

bool QJWorkoutPredictor::isStartEnabled() const {
    // A body condition other than 0 disables start alerts whatever the preference says;
    // isStopEnabled applies the same rule to stop alerts.
    return fStartAlertEnabled && fInputs->fBodyMetrics.condition == 0;
}

bool QJWorkoutPredictor::isStopEnabled() const {
    return fStopAlertEnabled && fInputs->fBodyMetrics.condition == 0;
}

bool QJWorkoutPredictor::isWaitingForIndoorOutdoorDisambiguation(const LabelData& l) const {
    // A location already detected in this session is not asked for again.
    const bool pedestrian = isPedestrianWorkout(l.type) && fCurrentPrediction.detectedLocationType == 0;
    // Authorizations 0 and 1 pass. The unsigned comparison turns a negative value into a very
    // large one, so it fails.
    const bool permission = fLocationServicesEnabled && uint32_t(fMotionCalibrationAuthorization) <= 1;
    const bool capable = QJPlatformInfo::motionCaps().indoorOutdoorDisambiguation();
    WP_DEFAULT("isWaitingForIndoorOutdoorDisambiguation,%{public}d,permission,%{public}d,enabled,%{public}d",
               int(pedestrian), int(permission), int(capable));
    return pedestrian && permission && capable;
}

bool QJWorkoutPredictor::shouldMuteStart() const {
    const auto& muted = fMuteStartAlert;
    const auto& p = fCurrentPrediction;
    // The distance in time is absolute, so the mute also holds if the clock reads earlier than
    // muteTime. Muted at 1000 for 600 s, the alert is held back at 1500 (500 < 600) and let
    // through at 1600. Type and detected location have to match as well: the same type in another
    // kind of place is not muted.
    const bool mute = muted.muteInterval > std::fabs(PVAbsoluteTimeGetCurrent() - muted.muteTime) &&
                      p.predictedWorkoutType == muted.predictedWorkoutType &&
                      p.detectedLocationType == muted.detectedLocationType;
    WP_DEFAULT(
        "{\"msg%{public}.0s\":\"should mute - start\", \"previous workout type\":%{public}ld, \"current "
        "workout type\":%{public}ld, \"previous workout location type\":%{public}ld, \"current workout "
        "location type\":%{public}ld, \"should mute\":%{public}d, \"previous mute time - "
        "start\":\"%{public}f\", \"previous mute interval - start\":\"%{public}f\"}",
        "", long(muted.predictedWorkoutType), long(p.predictedWorkoutType), long(muted.detectedLocationType),
        long(p.detectedLocationType), int(mute), muted.muteTime, muted.muteInterval);
    return mute;
}

bool QJWorkoutPredictor::isSameWorkout(const LabelData& l) const {
    // Both sides are made canonical first, so a user type 15 and a label 1 are the same workout.
    const int32_t previous = canonicalWorkoutType(fCurrentPrediction.userWorkoutType);
    const int32_t next = canonicalWorkoutType(l.type);
    WP_LOG(kPVLogTypeDebug, 2, "Checking if resuming the same workout: previous=%{public}ld new=%{public}ld",
           long(previous), long(next));
    if (previous == next)
        WP_DEFAULT("Checking to see if we should retract stop alert. Workout is the same.");
    return previous == next;
}

bool QJWorkoutPredictor::needsLocationCheckForStopRetraction(const LabelData& l) const {
    // With no user location to compare, or a label that is not pedestrian, the next table row
    // decides by the type alone and can take the stop back at once. In the other cases the
    // canonical types hide indoor and outdoor, so the location has to be detected first.
    if (fCurrentPrediction.userLocationType == 0 || !isPedestrianWorkout(l.type))
        return false;
    return isSameWorkout(l) && QJPlatformInfo::motionCaps().indoorOutdoorDisambiguation();
}

// Whole epochs between now and time, either way (the divisor is the single-precision 2.56); nothing when
// the count does not fit 32 bits or the time is not a number.
std::optional<int32_t> QJWorkoutPredictor::epochsSince(double time) {
    // 100 s in either direction is 39.06 epochs and gives 39; the sign is lost. The callers treat
    // a missing value differently: feedMotionStateUpdate refuses the detection, while
    // enterWaitForLabel falls back to the largest count.
    return PVTruncateToInteger<int32_t>(std::fabs(PVAbsoluteTimeGetCurrent() - time) / double(2.56f));
}

// ---- actions ----

void QJWorkoutPredictor::enterWaitForLabel(const EscalationData& e) {
    auto& p = fCurrentPrediction;
    // The id is cached as soon as it exists, so that the constructor of a later run can close the
    // session if this one ends before teardown.
    p.sessionId = randomUuid();
    saveSessionIdInCache(p.sessionId);
    fFunnelEscalatedType = e.type;
    // Stays 25 until the labeler answers. It has to be set before bringupStopDetector, which reads
    // it while there is no user type.
    p.predictedWorkoutType = 25;
    p.startTime = e.time;
    // Refused before the event when it does not fit; the largest count (past every grace) otherwise.
    p.epochsSinceEscalation = epochsSince(e.time).value_or(std::numeric_limits<int32_t>::max());
    // The count above starts at the age of the detection, not at 0, so a late report shortens the
    // wait: type 1 (234) reported 34 epochs late reaches its delay after 200 more.
    p.startReminderDelayEpochs = getDelayInEpochsForStartRemindersForLabel(e.type);
    p.escalatedWorkoutType = e.type;
    bringupLabeler();
    bringupStopDetector();
    WP_DEFAULT("{\"msg%{public}.0s\":\"Transitioned to kWaitForLabel state.\", \"escalated workout "
               "type\":%{public}ld, \"elapsed epochs\":%{public}d}",
               "", long(e.type), p.epochsSinceEscalation);
    notifyDetectionActive();
    // false opens the escalation; enterWorkoutStoppedBeforeStartConfirmation sends true when a
    // stop ends it.
    notifyFlag(QJWorkoutPredictor_Type::kNotificationEscalation, false, e.type);
    sendWorkoutEvent(5, 25, PVAbsoluteTimeGetCurrent());
}

void QJWorkoutPredictor::enterLabelAvailable(const LabelData& l) {
    WP_DEFAULT("Transitioned to kLabelAvailable state.");
    auto& p = fCurrentPrediction;
    // The reminder delay is left as the escalated type set it; it changes with the next label,
    // through updateLabel.
    p.predictedWorkoutType = l.type;
    p.labelConfidence = l.confidence;
    // The stop detector still gets 25 rather than the label. enterWorkoutStarted gives it the
    // labelled type once the reminder goes out.
    if (fStopDetector)
        fStopDetector->setWorkoutType(25, p.detectedLocationType, QJWorkoutStopModel::StartType(0));
}

void QJWorkoutPredictor::updateLabel(const LabelData& l) {
    WP_LOG(kPVLogTypeInfo, 2, "Updating label to %{public}ld.", long(l.type));
    auto& p = fCurrentPrediction;
    p.predictedWorkoutType = l.type;
    p.labelConfidence = l.confidence;
    // The delay follows the label while the epoch count runs on. If type 1 (234) changes to type 2
    // (70) at epoch 100, the next motion state counts 101 and fires the reminder event at once. A
    // type without a delay gets kNoDelay, which stops the count.
    p.startReminderDelayEpochs = getDelayInEpochsForStartRemindersForLabel(l.type);
}

void QJWorkoutPredictor::enterWorkoutStarted() {
    WP_DEFAULT("Transitioned to kWorkoutStarted.");
    // shouldMuteStart has let this reminder through, so a mute left over from another type, place
    // or time is spent.
    resetMuteStartAlert();
    // From here the label is fixed: kWorkoutStarted has no row for label updates.
    teardownLabeler();
    auto& p = fCurrentPrediction;
    if (fStopDetector)
        fStopDetector->setWorkoutType(p.predictedWorkoutType, p.detectedLocationType,
                                      QJWorkoutStopModel::StartType(1));
    sendWorkoutEvent(5, p.predictedWorkoutType, PVAbsoluteTimeGetCurrent());
    fFunnelRemindedType = p.predictedWorkoutType;
}

void QJWorkoutPredictor::logStopDetected(const QJWorkoutStopDetectionEvent& e) {
    WP_DEFAULT(
        "{\"msg%{public}.0s\":\"Workout stop detected\", \"at\":\"%{public}f\", \"endTime\":\"%{public}f\", "
        "\"reason\":%{public}d}",
        "", PVAbsoluteTimeGetCurrent(), e.timestamp, int(e.reason));
    // More than logging: this is the end time that the event sent next carries, and endUserWorkout
    // later compares it with the user's own end.
    fCurrentPrediction.endTime = e.timestamp;
}

void QJWorkoutPredictor::enterWorkoutStoppedBeforeStartConfirmation(const QJWorkoutStopDetectionEvent& e) {
    WP_DEFAULT("Transitioned to kInit (stop was detected prior to start confirmation).");
    logStopDetected(e);
    // This event and the flag after it need the session id and the escalated type, so teardown has
    // to come last.
    sendWorkoutEvent(5, 0, PVAbsoluteTimeGetCurrent());
    notifyFlag(QJWorkoutPredictor_Type::kNotificationEscalation, true,
               fCurrentPrediction.escalatedWorkoutType);
    teardown();
}

void QJWorkoutPredictor::enterWorkoutStoppedAfterStartConfirmation(const QJWorkoutStopDetectionEvent& e) {
    WP_DEFAULT("Transitioned to kWorkoutStopped (stop was detected after start confirmation).");
    logStopDetected(e);
    sendWorkoutEvent(4, fCurrentPrediction.userWorkoutType, PVAbsoluteTimeGetCurrent());
    // The stop detector has done its work. A new labeler, without earlier smoothing, now watches
    // whether the user goes on: its labels lead to retractStopAlert or to the location check. The
    // session stays open until the user ends it.
    teardownStopDetector();
    teardownLabeler();
    bringupLabeler();
}

void QJWorkoutPredictor::doUserStartedWorkout(const UserStartData& e) {
    WP_DEFAULT("User confirmed start of a workout.");
    resetMuteStartAlert();
    auto& p = fCurrentPrediction;
    p.userWorkoutType = e.type;
    p.userLocationType = e.locationType;
    p.startReminderDelayEpochs = kNoDelay;
    p.epochsSinceEscalation = 0;
    // A confirmed prediction keeps the earlier, detected start: detected at 1000 and confirmed at
    // 1200, the session starts at 1000 while event 0 is stamped 1200. If the session ids differ,
    // the next step sets the start to 1200.
    p.startTime = std::min(e.startTime, p.startTime);
    // Without a session of its own the predictor takes this branch even if the user's id is null
    // as well. The user's id also replaces the predicted one in the cache.
    if (isNull(p.sessionId) || p.sessionId != e.sessionId) {
        WP_DEFAULT("User started workout (%{public}ld) that differs from prediction (%{public}ld).",
                   long(e.type), long(p.predictedWorkoutType));
        p.startTime = e.startTime;
        p.sessionId = e.sessionId;
        saveSessionIdInCache(p.sessionId);
    } else {
        WP_DEFAULT("User started workout based on prediction.");
    }
    // A difference is logged and no more; in the events a user location other than 0 wins.
    if (p.detectedLocationType != 0 && p.detectedLocationType != p.userLocationType)
        WP_DEFAULT("{\"msg%{public}.0s\":\"Location type differs\", \"Detected\":%{public}ld, \"User "
                   "specified\":%{public}ld}",
                   "", long(p.detectedLocationType), long(p.userLocationType));
    sendWorkoutEvent(0, p.userWorkoutType, e.startTime);
    fFunnelUserStartedType = e.type;
    notifySessionFunnel();
}

void QJWorkoutPredictor::endUserWorkout(const TimeData& e) {
    auto& p = fCurrentPrediction;
    // Forgets the last detection, so a later motion state can offer it again. shouldEscalate then
    // admits it just if it is later than lastUserEndTime.
    p.lastEscalationTime = kLargest;
    // A detected stop earlier than the user's own end counts as the end. A stop at 1000 and a user
    // end at 1300 give 1000, so a detection at 1100 may open a new session. The event below is
    // still stamped 1300.
    p.endTime = std::min(e.time, p.endTime);
    p.lastUserEndTime = p.endTime;
    sendWorkoutEvent(1, p.userWorkoutType, e.time);
    teardown();
}

void QJWorkoutPredictor::muteStartAlertAndTeardown(const MuteData& e) {
    // Copied before teardown clears the type and the detected location, which shouldMuteStart
    // compares later.
    fMuteStartAlert = fCurrentPrediction;
    fMuteStartAlert.muteTime = e.time;
    fMuteStartAlert.muteInterval = e.interval;
    WP_DEFAULT("Start alerts will be muted for %{public}f seconds for type %{public}ld.", e.interval,
               long(fMuteStartAlert.predictedWorkoutType));
    sendWorkoutEvent(6, fMuteStartAlert.predictedWorkoutType, e.time);
    teardownAndNotifyDeEscalation();
}

void QJWorkoutPredictor::teardownAndNotifyDeEscalation() {
    WP_DEFAULT("Tearing down. Resetting workout prediction. Notifying clients.");
    // Sent before teardown, while the session id and the times are still set.
    sendWorkoutEvent(5, 0, PVAbsoluteTimeGetCurrent());
    teardown();
}

void QJWorkoutPredictor::teardown() {
    WP_DEFAULT("Tearing down. Resetting workout prediction.");
    teardownStopDetector();
    teardownLabeler();
    teardownIndoorOutdoor();
    auto& p = fCurrentPrediction;
    p.sessionId = {};
    clearSessionIdInCache();
    // Not a plain assignment of a new Prediction, because lastEscalationTime and lastUserEndTime
    // have to survive. Without the first, a motion state that still shows the same detection could
    // open the session again; without the second, shouldEscalate could not tell a detection from
    // the workout just ended from a new one.
    const Prediction reset;
    p.userWorkoutType = reset.userWorkoutType;
    p.predictedWorkoutType = reset.predictedWorkoutType;
    p.labelConfidence = reset.labelConfidence;
    p.userLocationType = reset.userLocationType;
    p.detectedLocationType = reset.detectedLocationType;
    p.startTime = reset.startTime;
    p.endTime = reset.endTime;
    p.startReminderDelayEpochs = reset.startReminderDelayEpochs;
    p.epochsSinceEscalation = reset.epochsSinceEscalation;
    p.escalatedWorkoutType = reset.escalatedWorkoutType;
    // Reports a session that ended before the user started it; after a user start the three types
    // are already 0.
    if (fFunnelEscalatedType != 0 || fFunnelRemindedType != 0 || fFunnelUserStartedType != 0)
        notifySessionFunnel();
    notifyDetectionActive();
}

void QJWorkoutPredictor::partialTeardownWhenStopIsDisabled() {
    // Removes the components and leaves the session: id, types and times stay, so pause, resume
    // and the user's end go on working without stop detection.
    WP_DEFAULT("Tearing down for StopDisabled");
    teardownStopDetector();
    teardownLabeler();
    teardownIndoorOutdoor();
    notifyDetectionActive();
}

void QJWorkoutPredictor::retractStopAlert() {
    WP_DEFAULT("Retracting stop alert.");
    // A client's workout start may carry no session id (the subscription leaves it null when the message
    // has none), so a null id here is outside input, not a broken invariant: the stop is taken back under
    // the id the start gave, as every other event of that session.
    if (isNull(fCurrentPrediction.sessionId))
        WP_LOG(kPVLogTypeFault, 0,
               "In order to retract a stop alert we need the sessionId to not have been cleared out, did "
               "something change?");
    sendWorkoutEvent(5, fCurrentPrediction.userWorkoutType, PVAbsoluteTimeGetCurrent());
    WP_DEFAULT("Tearing down StopDetector and IndoorOutdoor detector.");
    // This runs inside a callback of the labeler or of the location detector, so one of the two
    // teardowns retires the caller itself. The ComponentCall further up keeps it alive until its
    // method has returned.
    teardownIndoorOutdoor();
    teardownLabeler();
    bringupStopDetector();
}

void QJWorkoutPredictor::resetMuteStartAlert() {
    WP_DEFAULT("Resetting mute alerts for start");
    fMuteStartAlert = Prediction{};
}

// ---- components ----

QJWorkoutPredictor::ComponentCall::ComponentCall(QJWorkoutPredictor& p) : fPredictor(p) {
    // A count and not a flag, because calls nest: bringupIndoorOutdoor opens one inside a feed.
    ++fPredictor.fComponentDepth;
}

QJWorkoutPredictor::ComponentCall::~ComponentCall() {
    // The outermost call clears the list, when no component method started under it is still
    // running.
    if (--fPredictor.fComponentDepth == 0)
        fPredictor.fRetired.clear();
}

// Both branches leave the caller's pointer null, so the component counts as gone at once and a new
// one can be brought up in the same call. shared_ptr<void> keeps the right deleter for each
// component type, which lets one list hold them all.
template <class T> void QJWorkoutPredictor::retire(std::unique_ptr<T>& component) {
    // A component may be torn down from inside its own callback: keep it until that call has returned.
    if (fComponentDepth > 0)
        fRetired.push_back(std::shared_ptr<void>(std::move(component)));
    else
        component.reset();
}

void QJWorkoutPredictor::bringupStopDetector() {
    // An existing detector is kept and just given the type again below.
    if (!fStopDetector) {
        WP_DEFAULT("Bringing up StopDetector");
        fStopDetector = std::make_unique<QJWorkoutStopDetector>(
            *fInputs, fCharging, [this](QJWorkoutPredictor_Type::Notification n, const Data& d) {
                onComponentNotification(n, d);
            });
    }
    const auto& p = fCurrentPrediction;
    // 0 and 26 mean that the user has not started a workout, so the prediction is used. For a user
    // type the location is derived from the type itself: 16 gives 1, a plain 1 gives 0.
    if (p.userWorkoutType != 0 && p.userWorkoutType != 26) {
        const int32_t location = locationTypeForWorkoutType(p.userWorkoutType);
        WP_DEFAULT("userWorkoutType: fStopDetector->setWorkoutType(%ld,%ld)", long(p.userWorkoutType),
                   long(location));
        fStopDetector->setWorkoutType(p.userWorkoutType, location, QJWorkoutStopModel::StartType(0));
    } else {
        WP_DEFAULT("predictedWorkoutType: fStopDetector->setWorkoutType(%ld,%ld)",
                   long(p.predictedWorkoutType), long(p.detectedLocationType));
        fStopDetector->setWorkoutType(p.predictedWorkoutType, p.detectedLocationType,
                                      QJWorkoutStopModel::StartType(1));
    }
}

void QJWorkoutPredictor::bringupLabeler() {
    // Stands outside the test below, so the classification source is refreshed even when a labeler
    // already exists.
    fInputs->fSources.tier2Classification().refreshActive();
    if (!fLabeler) {
        WP_DEFAULT("Bringing up WorkoutLabeler");
        fLabeler = std::make_unique<QJWorkoutLabeler>(
            [this](QJWorkoutPredictor_Type::Notification n, const Data& d) { onComponentNotification(n, d); },
            *fInputs);
    }
}

void QJWorkoutPredictor::bringupIndoorOutdoor() {
    // Needed even if the caller holds none: a forced type calls back from inside
    // forceLocationType, and that callback retires the detector while its method is still running.
    ComponentCall call(*this);
    fInputs->fSources.turns().refreshActive();
    if (!fIndoorOutdoorDetector) {
        WP_DEFAULT("Bringing up Indoor/Outdoor detector.");
        fIndoorOutdoorDetector = std::make_unique<QJWorkoutIndoorOutdoorDetector>(
            *fInputs, [this](QJWorkoutPredictor_Type::Notification n, const Data& d) {
                onComponentNotification(n, d);
            });
        // Sent once per detector; teardownIndoorOutdoor sends the matching false.
        notifyFlag(QJWorkoutPredictor_Type::kNotificationWifiScans, true);
    }
    // A forced type answers at once, which ends the detector again.
    if (fIndoorOutdoorDetector && fForcedLocationType != 0)
        fIndoorOutdoorDetector->forceLocationType(fForcedLocationType);
    // The pointer is tested again because a forced answer has set it to null by now.
    if (fIndoorOutdoorDetector && fMaxSecondsForLocationTypeDisambiguation != kSmallest)
        fIndoorOutdoorDetector->overrideMaxAllowedSecondsForIndoorOutdoorDetector(
            fMaxSecondsForLocationTypeDisambiguation);
}

void QJWorkoutPredictor::teardownStopDetector() {
    if (!fStopDetector)
        return;
    WP_DEFAULT("Tearing down stop detector");
    retire(fStopDetector);
}

void QJWorkoutPredictor::teardownLabeler() {
    if (!fLabeler)
        return;
    WP_DEFAULT("Tearing down labeler");
    retire(fLabeler);
}

void QJWorkoutPredictor::teardownIndoorOutdoor() {
    // With no detector there is nothing to withdraw, so a second teardown does not repeat the
    // Wi-Fi notification.
    if (!fIndoorOutdoorDetector)
        return;
    WP_DEFAULT("Teardown indoor/outdoor");
    retire(fIndoorOutdoorDetector);
    notifyFlag(QJWorkoutPredictor_Type::kNotificationWifiScans, false);
}

bool QJWorkoutPredictor::onTier2ClassifierActivation(bool activate) {
    // Acts on a change alone: a repeated call with the same value neither rebuilds the classifier,
    // which would lose its state, nor notifies again. The notification follows the pointer change
    // because it is computed from the pointers.
    if (activate && !fTier2Classifier) {
        WP_DEFAULT("Bringing up Tier2 Classifier");
        fTier2Classifier = std::make_unique<QJWorkoutPredictorTier2Classifier>(fDeviceOrientation);
        notifyDeviceMotionNeeded();
    } else if (!activate && fTier2Classifier) {
        WP_DEFAULT("Tear down tier2 classifier");
        fTier2Classifier.reset();
        notifyDeviceMotionNeeded();
    }
    return true;
}

bool QJWorkoutPredictor::onTurnDetectorActivation(bool activate) {
    // Same pattern as onTier2ClassifierActivation. If the classifier still exists when this
    // detector goes, the notification goes on saying that device motion is needed.
    if (activate && !fTurnDetector) {
        WP_DEFAULT("Bringing up TurnDetector");
        fTurnDetector = std::make_unique<QJWorkoutPredictorTurnDetector>();
        notifyDeviceMotionNeeded();
    } else if (!activate && fTurnDetector) {
        WP_DEFAULT("Tear down turn detector");
        fTurnDetector.reset();
        notifyDeviceMotionNeeded();
    }
    return true;
}

// ---- the session id in the daemon cache ----

bool QJWorkoutPredictor::getSessionIdFromCache(Uuid& uuid) const {
    std::string text;
    // The result is false for a missing entry and for text that is not a valid id; in the second
    // case parseUuid leaves uuid as the caller set it.
    if (!QJDaemonCache::instance()->get(kSessionIdKey, text))
        return false;
    WP_DEFAULT("Workout Predictor - Retrieving session id: %s", text.c_str());
    return parseUuid(text, uuid);
}

void QJWorkoutPredictor::saveSessionIdInCache(const Uuid& uuid) const {
    const std::string text = uuidText(uuid);
    WP_DEFAULT("Workout Predictor - Saving session id: %s to daemon cache.", text.c_str());
    QJDaemonCache::instance()->set(kSessionIdKey, text.c_str());
    // store follows set so that the id can outlast the process, which the constructor's check for
    // an open session relies on.
    QJDaemonCache::instance()->store();
}

void QJWorkoutPredictor::clearSessionIdInCache() const {
    WP_DEFAULT("Workout Predictor - Clearing session id from daemon cache.");
    // With the entry gone, the constructor of a later run finds no session to close.
    QJDaemonCache::instance()->clear(kSessionIdKey, -1);
}
